// A set of texts numbered in the order they were added (0, 1, …), found again by their text. The
// texts are kept end to end in one buffer and found through an open-addressing table, so adding
// one allocates nothing of its own and a lookup reads the table, one offset and the bytes: for
// the tens of thousands of ids a listing joins in memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace util {

class TextIndex {
 public:
  // Room for `count` texts before the table grows.
  void reserve(size_t count);
  // The number of `text`: the one it was given when first added, or the next one now.
  size_t add(std::string_view text);
  std::optional<size_t> find(std::string_view text) const;
  std::string_view text(size_t number) const {
    return std::string_view(bytes_).substr(starts_[number], starts_[number + 1] - starts_[number]);
  }
  size_t size() const { return starts_.size() - 1; }

 private:
  // A slot holds a text's hash in its high half and its number + 1 in its low half; 0 is empty.
  static constexpr uint64_t kEmpty = 0;

  size_t slot_of(std::string_view text, uint32_t hash) const;
  void grow();

  std::string bytes_;
  std::vector<size_t> starts_ = {0};  // text n is bytes_[starts_[n], starts_[n + 1])
  std::vector<uint64_t> slots_ = std::vector<uint64_t>(16, kEmpty);
};

}  // namespace util
