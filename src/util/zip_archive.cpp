#include "util/zip_archive.h"

#include <zip.h>

namespace util::zip_archive {

Status write(const std::filesystem::path& path, const std::vector<Member>& members) {
  int code = 0;
  zip_t* archive = zip_open(path.c_str(), ZIP_CREATE, &code);
  if (!archive) {
    zip_error_t error;
    zip_error_init_with_code(&error, code);
    std::string text = zip_error_strerror(&error);
    zip_error_fini(&error);
    return fail(text);
  }
  for (const Member& member : members) {
    // The library reads the buffer only when the archive is closed below, while `members` lives.
    zip_source_t* source =
        zip_source_buffer(archive, member.content.data(), member.content.size(), 0);
    if (!source || zip_file_add(archive, member.name.c_str(), source,
                                ZIP_FL_OVERWRITE | ZIP_FL_ENC_UTF_8) < 0) {
      if (source) zip_source_free(source);
      std::string text = zip_strerror(archive);
      zip_discard(archive);
      return fail(text);
    }
  }
  if (zip_close(archive) != 0) {
    std::string text = zip_strerror(archive);
    zip_discard(archive);
    return fail(text);
  }
  return {};
}

}  // namespace util::zip_archive
