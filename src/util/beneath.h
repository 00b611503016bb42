// Reading files under a folder through descriptors opened one path component after the other from
// it, none of them following a symbolic link: a link or another folder put in place at any depth,
// even between a look and the read, cannot send a read outside the folder.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "util/result.h"

namespace util::beneath {

// Why an entry is not read: it is missing (nothing to say), or `why` tells: "symbolic link, not
// followed", "not a regular file", "cannot be read: {the system's text}".
struct Refusal {
  bool missing = false;
  std::string why;
};

template <typename T>
using Read = tl::expected<T, Refusal>;

class Folder {
 public:
  // `root` as it is given (links in it followed), then each component of `relative` beneath it
  // without following links.
  static Read<Folder> open(const std::filesystem::path& root,
                           const std::filesystem::path& relative = {});

  Folder(Folder&& other) noexcept;
  Folder& operator=(Folder&& other) noexcept;
  Folder(const Folder&) = delete;
  Folder& operator=(const Folder&) = delete;
  ~Folder();

  // The names of its entries in the order the listing gives ("." and ".." left out).
  // Error: the system's text.
  Result<std::vector<std::string>> names() const;

  // The whole content of the regular file `name` in this folder (a name, not a path).
  Read<std::string> read(const std::string& name) const;

 private:
  explicit Folder(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace util::beneath
