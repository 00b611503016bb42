// How large each kind of file in the Zomet folder may be, in one table. A reader names the kind
// of what it reads and never takes more than its bound: a file past it is set aside (a log is
// read from its end and trimmed instead), so no file planted or grown there can hold a reader up
// or fill the memory.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <string_view>

namespace util::files {

enum class FileKind { record, command, document, extension_id, log };

struct FileBound {
  FileKind kind;
  std::string_view name;  // as log lines name it
  std::uint64_t max_bytes;
};

inline constexpr std::uint64_t kKiB = 1024;
inline constexpr std::uint64_t kMiB = 1024 * kKiB;

inline constexpr FileBound kFileBounds[] = {
    // What a process keeps for another: an instance's record, a send's result, a store of
    // records handed over.
    {FileKind::record, "record", 256 * kKiB},
    // What is asked of a process: a declare request, a waiting send, a plan, a queue. None that
    // the browser can take is longer than 1 MiB; a longer one is still read, up to this bound, so
    // that its action fails with the reason rather than waiting for the clock.
    {FileKind::command, "command", 4 * kMiB},
    // A data document the extension left for the application: what one data frame may carry.
    {FileKind::document, "document", 64 * kMiB},
    // The id of the browser extension: 32 letters, with room for white space around them.
    {FileKind::extension_id, "extension id", 256},
    // A log is read from its end: its newest part up to this bound, and trimmed to it.
    {FileKind::log, "log", 4 * kMiB},
};

constexpr const FileBound& bound_of(FileKind kind) {
  return kFileBounds[static_cast<std::size_t>(kind)];
}

constexpr bool table_in_kind_order() {
  for (std::size_t i = 0; i < std::size(kFileBounds); ++i)
    if (static_cast<std::size_t>(kFileBounds[i].kind) != i) return false;
  return true;
}
static_assert(table_in_kind_order(), "kFileBounds lists the kinds in their order");

}  // namespace util::files
