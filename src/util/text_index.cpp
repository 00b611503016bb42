/*
 * Numbers distinct texts from their order of adding and finds a number again through a hash table
 * with linear probing. Each used slot packs the hash with the number plus one, while the bytes lie
 * end to end in one string. Adding and finding share one probe, which relies on a free slot always
 * remaining.
 */
#include "util/text_index.h"

#include <functional>

namespace util {
namespace {

uint32_t hash_of(std::string_view text) {
  const size_t full = std::hash<std::string_view>{}(text);
  return static_cast<uint32_t>(full ^ (full >> 32));
}

// Hash 7 and number 0 give 0x0000000700000001; readers subtract the one again.
uint64_t slot_value(uint32_t hash, size_t number) {
  return (uint64_t{hash} << 32) | static_cast<uint32_t>(number + 1);
}

}  // namespace

void TextIndex::reserve(size_t count) {
  starts_.reserve(count + 1);
  while (slots_.size() < 2 * count) grow();
}

// The slot that holds `text`, or the empty slot where it would go.
size_t TextIndex::slot_of(std::string_view text, uint32_t hash) const {
  // Masking replaces a modulo only for a power of two, which doubling preserves.
  const size_t mask = slots_.size() - 1;
  for (size_t at = hash & mask;; at = (at + 1) & mask) {
    const uint64_t slot = slots_[at];
    if (slot == kEmpty) return at;
    if (static_cast<uint32_t>(slot >> 32) == hash &&
        this->text(static_cast<uint32_t>(slot) - 1) == text)
      return at;
  }
}

void TextIndex::grow() {
  std::vector<uint64_t> old = std::move(slots_);
  slots_.assign(old.size() * 2, kEmpty);
  const size_t mask = slots_.size() - 1;
  for (uint64_t slot : old) {
    if (slot == kEmpty) continue;
    // The stored hash places the entry again without reading its text.
    size_t at = static_cast<uint32_t>(slot >> 32) & mask;
    while (slots_[at] != kEmpty) at = (at + 1) & mask;
    slots_[at] = slot;
  }
}

size_t TextIndex::add(std::string_view text) {
  const uint32_t hash = hash_of(text);
  size_t at = slot_of(text, hash);
  if (slots_[at] != kEmpty) return static_cast<uint32_t>(slots_[at]) - 1;
  // At most half full, so a probe stays short and always ends at an empty slot.
  if (2 * (size() + 1) > slots_.size()) {
    grow();
    // Growing moves the entries, so the slot found before is stale.
    at = slot_of(text, hash);
  }
  const size_t number = size();
  bytes_.append(text);
  starts_.push_back(bytes_.size());
  slots_[at] = slot_value(hash, number);
  return number;
}

std::optional<size_t> TextIndex::find(std::string_view text) const {
  const uint64_t slot = slots_[slot_of(text, hash_of(text))];
  if (slot == kEmpty) return std::nullopt;
  return static_cast<uint32_t>(slot) - 1;
}

}  // namespace util
