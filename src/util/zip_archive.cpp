/*
 * Builds a zip archive in a string by giving minizip a set of file callbacks that work on a
 * `MemoryFile` instead of a disk file. `encode` opens the writer, adds each member in bounded
 * chunks and closes the writer, whose last writes complete the archive. The callbacks share the
 * one `MemoryFile` on `encode`'s stack, which must therefore outlive the open archive.
 */
#include "util/zip_archive.h"

#include <minizip/zip.h>

#include <algorithm>
#include <cstring>
#include <new>

namespace util::zip_archive {

namespace {

// The archive's bytes as the zip writer writes them, with the place it writes at: it goes back
// to complete each member's header once the member is written.
struct MemoryFile {
  std::string bytes;
  ZPOS64_T at = 0;
};

// The name is ignored: the opaque pointer, which is the `MemoryFile`, becomes the stream handed to
// the other callbacks.
voidpf ZCALLBACK open_memory(voidpf opaque, const void*, int) {
  return opaque;
}

uLong ZCALLBACK read_memory(voidpf, voidpf stream, void* buffer, uLong size) {
  auto& file = *static_cast<MemoryFile*>(stream);
  // A position at or past the end reads nothing; without this test the subtraction would wrap
  // around.
  const uLong n = file.at >= file.bytes.size()
                      ? 0
                      : static_cast<uLong>(std::min<ZPOS64_T>(size, file.bytes.size() - file.at));
  std::memcpy(buffer, file.bytes.data() + file.at, n);
  file.at += n;
  return n;
}

uLong ZCALLBACK write_memory(voidpf, voidpf stream, const void* buffer, uLong size) {
  auto& file = *static_cast<MemoryFile*>(stream);
  // An exception must not pass through the C library's frames, so running out of memory becomes a
  // count of 0.
  try {
    // Grows only when the write reaches past the end, so going back to fill in a header leaves the
    // later bytes alone.
    if (file.at + size > file.bytes.size()) file.bytes.resize(file.at + size);
  } catch (const std::bad_alloc&) {
    return 0;  // the writer takes a short write as its failure
  }
  std::memcpy(file.bytes.data() + file.at, buffer, size);
  file.at += size;
  return size;
}

ZPOS64_T ZCALLBACK tell_memory(voidpf, voidpf stream) {
  return static_cast<MemoryFile*>(stream)->at;
}

long ZCALLBACK seek_memory(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
  auto& file = *static_cast<MemoryFile*>(stream);
  const ZPOS64_T base = origin == ZLIB_FILEFUNC_SEEK_CUR   ? file.at
                        : origin == ZLIB_FILEFUNC_SEEK_END ? file.bytes.size()
                                                           : 0;
  // The position may land past the end; a later write then grows the string, filling the gap with
  // zero bytes.
  file.at = base + offset;
  return 0;
}

int ZCALLBACK close_memory(voidpf, voidpf) {
  return 0;
}
int ZCALLBACK error_memory(voidpf, voidpf) {
  return 0;
}

// Names are UTF-8 (the general-purpose flag's bit 11).
constexpr uLong kUtf8Names = 1 << 11;

}  // namespace

Result<std::string> encode(const std::vector<Member>& members, const time::CivilTime& dated) {
  MemoryFile file;
  zlib_filefunc64_def io{open_memory, read_memory,  write_memory, tell_memory,
                         seek_memory, close_memory, error_memory, &file};
  zipFile archive = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &io);
  if (!archive) return fail("zip error: the archive cannot be begun");
  // Closing here releases the writer's own memory. Its result is dropped, so the first error is
  // the one reported.
  auto failed = [&archive](int code) {
    zipClose(archive, nullptr);
    return fail("zip error " + std::to_string(code));
  };
  zip_fileinfo info{};
  // The writer counts months from 0.
  info.tmz_date = {dated.seconds, dated.minutes,   dated.hours,
                   dated.day,     dated.month - 1, static_cast<uInt>(dated.year)};
  for (const Member& member : members) {
    // Sizes from 0xffffffff up do not fit the plain 32-bit size fields, so such a member needs the
    // zip64 form.
    const bool large = member.content.size() >= 0xffffffffu;
    // Negative window bits ask zlib for raw deflate data, without its header and checksum, as zip
    // members hold it.
    int code = zipOpenNewFileInZip4_64(archive, member.name.c_str(), &info, nullptr, 0, nullptr, 0,
                                       nullptr, Z_DEFLATED, Z_DEFAULT_COMPRESSION, 0, -MAX_WBITS,
                                       DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0, kUtf8Names,
                                       large ? 1 : 0);
    if (code != ZIP_OK) return failed(code);
    // The writer takes at most 4 GiB in one call.
    for (size_t at = 0; at < member.content.size();) {
      // Steps of 1 GiB: 2.5 GiB of content goes in three calls. Empty content makes no call and
      // still yields a member.
      const size_t n = std::min<size_t>(member.content.size() - at, 1u << 30);
      code = zipWriteInFileInZip(archive, member.content.data() + at, static_cast<unsigned>(n));
      if (code != ZIP_OK) return failed(code);
      at += n;
    }
    if (code = zipCloseFileInZip(archive); code != ZIP_OK) return failed(code);
  }
  // Closing writes the central directory, so the bytes are complete only after it succeeds. The
  // handle is gone even on failure, hence no `failed` here.
  if (int code = zipClose(archive, nullptr); code != ZIP_OK)
    return fail("zip error " + std::to_string(code));
  return std::move(file.bytes);
}

}  // namespace util::zip_archive
