/*
 * Sorts the paths it is given into those below the Zomet folder and plain ones, by comparing
 * spellings, and hands the work to a Folder with the matching link rule. Single-path calls mostly
 * go through place_of, which pairs that Folder with the path to use in it; the two renames sort
 * both ends themselves, and read_file opens the folder under a link rule of its own. The Zomet
 * folder is opened afresh for a call, so calls share no descriptor. Text reads end in utf8_text,
 * and an oversized file met by read_text leaves through set_aside.
 */
#include "util/files.h"

#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace util::files {

namespace {

using folder::Folder;
using folder::Links;

// `path` absolute, without "." and "..", and without a final "/". Error: the system's message
// (the working folder is gone, say).
Result<fs::path> lexical_absolute(const fs::path& path) {
  std::error_code ec;
  // `lexically_normal` works on the spelling alone: no link is resolved, and the path need not
  // exist.
  fs::path absolute = fs::absolute(path, ec).lexically_normal();
  if (ec) return fail(ec.message());
  // "/z/events/" becomes "/z/events", so that the last component is a name. "/" has no relative
  // part and stays as it is.
  if (!absolute.has_filename() && absolute.has_relative_path()) absolute = absolute.parent_path();
  return absolute;
}

// Where a path is handled: the Zomet folder and the path below it when it names something
// inside the folder, else the path as it is.
struct Place {
  Folder folder;
  // Under Folder::anywhere() this is the caller's path unchanged, which may be absolute.
  fs::path relative;
};

// The part of `path` below the Zomet folder, when it names something below it.
std::optional<fs::path> below_zomet_folder(const fs::path& path) {
  auto home = paths::known_zomet_home();
  if (!home) return std::nullopt;
  auto root = lexical_absolute(*home);
  auto target = lexical_absolute(path);
  if (!root || !target) return std::nullopt;
  fs::path relative = target->lexically_relative(*root);
  // With the root "/z", "/z/events/a" gives "events/a" and is inside; "/z" gives "." and "/other"
  // gives "../other", which are not. The whole first component is compared, so an entry named
  // "..a" still counts as inside.
  if (relative.empty() || relative == "." || *relative.begin() == "..") return std::nullopt;
  return relative;
}

// Once a path counts as inside, failing to open the Zomet folder is an error. Falling back to
// Folder::anywhere() would follow links below the folder.
Result<Place> place_of(const fs::path& path) {
  auto relative = below_zomet_folder(path);
  if (!relative) return Place{Folder::anywhere(), path};
  auto zomet = zomet_folder();
  if (!zomet) return fail(zomet.error());
  return Place{std::move(*zomet), std::move(*relative)};
}

// An error that comes in is passed on as it is, code included; read_file still compares the code
// afterwards.
Result<std::string> utf8_text(Result<std::string> bytes) {
  if (bytes && text::first_invalid_utf8(*bytes)) return fail("stream did not contain valid UTF-8");
  return bytes;
}

}  // namespace

Result<Folder> zomet_folder() {
  return Folder::open(paths::zomet_home(), Links::refused);
}

Status create_dirs(const fs::path& folder) {
  auto relative = below_zomet_folder(folder);
  // The Zomet folder's own path comes this way too, since below_zomet_folder gives nothing for it.
  if (!relative) {
    auto made = Folder::anywhere().make_folders(folder);
    return made ? Status{} : fail(made.error());
  }
  // The Zomet folder itself is made as its path says; what lies below it, beneath it.
  if (auto root = Folder::anywhere().make_folders(paths::zomet_home()); !root)
    return fail(root.error());
  // The folder made above was reached under Links::followed. Opening it again under Links::refused
  // makes the components below it obey the stricter rule.
  auto zomet = zomet_folder();
  if (!zomet) return fail(zomet.error());
  auto made = zomet->make_folders(*relative);
  return made ? Status{} : fail(made.error());
}

// Makes, opens and narrows the folder in that order, turning a failure of any step into one full
// sentence for the user. Call it before the process holds locks in the folder, because
// close_to_others drops them.
Status make_zomet_folder_private() {
  const fs::path home = paths::zomet_home();
  auto refused = [&home](std::string_view why) {
    return fail(
        fmt::format("The Zomet folder {} {}; Zomet does not use it. Set ZOMET_HOME to a "
                    "folder of your own that no one else can write.",
                    path_text(home), why));
  };
  if (auto made = Folder::anywhere().make_folders(home); !made)
    return refused("cannot be made: " + made.error());
  auto zomet = zomet_folder();
  if (!zomet) return refused("cannot be opened: " + zomet.error());
  auto narrowed = zomet->close_to_others();
  if (!narrowed) {
    // The owner case is told apart by its code and uses the fixed text, which completes "The Zomet
    // folder {path} ..." without a further cause.
    if (narrowed.error().code() == ErrorCode::foreign_owner) return refused(folder::kForeignOwner);
    return refused("is open to other users and cannot be closed to them: " + narrowed.error());
  }
  if (*narrowed > 0)
    log::warn("files", "{} entries of the Zomet folder {} were open to other users: closed to them",
              *narrowed, path_text(home));
  return {};
}

Result<std::string> read_text(const fs::path& path, FileKind kind) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  const FileBound& bound = bound_of(kind);
  auto text = place->folder.read(place->relative, bound.max_bytes);
  if (!text && text.error().code() == ErrorCode::past_bound) {
    // The text is built before the file is moved, while its size can still be asked under the old
    // name; if that second look fails, the size reads 0. A command of 5 MiB gives "5242880 bytes,
    // more than a command may be (4194304)", while one of exactly 4194304 bytes is read.
    const std::string why =
        fmt::format("{} is {} bytes, more than a {} may be ({})", path_text(path),
                    place->folder.size(place->relative).value_or(0), bound.name, bound.max_bytes);
    set_aside(path, why);
    return fail(why);
  }
  return utf8_text(std::move(text));
}

Result<std::uint64_t> file_size(const fs::path& path) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  return place->folder.size(place->relative);
}

// Any other error also answers false, a missing file or a refused link for instance, so false does
// not mean that the file can be read.
bool belongs_to_another_user(const fs::path& path) {
  auto size = files::file_size(path);
  return !size && size.error().code() == ErrorCode::foreign_owner;
}

Result<std::string> read_log_end(const fs::path& path) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  // The bound may fall inside a multi-byte character. As read_end leaves out a first line that was
  // cut, the cut itself does not fail the UTF-8 check.
  return utf8_text(place->folder.read_end(place->relative, bound_of(FileKind::log).max_bytes));
}

namespace {

// read_text of `relative` inside `folder` (at most `max_bytes`), resolved without ever leaving the
// folder: a ".." above it, an absolute link or a link that points out of it fails with
// kLeavesFolder; links that stay inside are followed.
Result<std::string> read_text_beneath(const fs::path& folder, const fs::path& relative,
                                      std::uint64_t max_bytes) {
  auto opened = Folder::open(folder, Links::kept_inside);
  if (!opened) return fail(opened.error());
  return utf8_text(opened->read(relative, max_bytes));
}

}  // namespace

Result<std::string> read_file(const std::string& path) {
  auto failed = [&path](std::string_view cause) {
    return fail("Failed to read " + path + ": " + std::string(cause));
  };
  constexpr std::string_view kOutside = "outside the Zomet folder";
  auto folder = lexical_absolute(paths::zomet_home());
  if (!folder) return failed(folder.error());
  auto target = lexical_absolute(path);
  if (!target) return failed(target.error());
  const fs::path relative = target->lexically_relative(*folder);
  // The folder itself gives "." and passes here, unlike in below_zomet_folder; the read then
  // refuses it for being a folder.
  if (relative.empty() || *relative.begin() == "..") return failed(kOutside);
  // A file over the document bound of 64 MiB fails but stays in place, whereas read_text would set
  // it aside.
  auto contents = read_text_beneath(*folder, relative, bound_of(FileKind::document).max_bytes);
  if (!contents)
    return failed(contents.error().code() == ErrorCode::leaves_folder
                      ? kOutside
                      : std::string_view(contents.error()));
  return contents;
}

Status write_atomic(const fs::path& path, std::string_view contents,
                    std::optional<fs::perms> mode) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  return place->folder.write_atomic(place->relative, contents, mode);
}

Status create_exclusive(const fs::path& path, std::string_view contents) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  return place->folder.create_exclusive(place->relative, contents);
}

Result<std::uint64_t> append_line(const fs::path& path, std::string_view line) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  return place->folder.append_line(place->relative, line);
}

Result<folder::FileLock> lock(const fs::path& path, LockMode mode, LockWait wait,
                              folder::IfMissing if_missing) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  // The folder's descriptor closes when this returns; the lock lives on in the FileLock, which has
  // a descriptor of its own.
  return place->folder.lock(place->relative, mode, wait, if_missing);
}

Status rename_unless_taken(const fs::path& from, const fs::path& to) {
  auto source = below_zomet_folder(from);
  auto target = below_zomet_folder(to);
  // One Folder resolves both names, so both must lie below the Zomet folder to be handled beneath
  // it. If either does not, the two original paths are taken as plain ones.
  if (!source || !target) return Folder::anywhere().rename_unless_taken(from, to);
  auto zomet = zomet_folder();
  if (!zomet) return fail(zomet.error());
  return zomet->rename_unless_taken(*source, *target);
}

Status remove_file(const fs::path& path) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  return place->folder.remove(place->relative);
}

// The Zomet folder's own path counts as a plain path here, so passing it removes the folder with
// its contents, or just the link if the path is one.
Status remove_all(const fs::path& path) {
  auto place = place_of(path);
  if (!place) return fail(place.error());
  return place->folder.remove_all(place->relative);
}

Status rename(const fs::path& from, const fs::path& to) {
  auto source = below_zomet_folder(from);
  auto target = below_zomet_folder(to);
  // Sorted as in rename_unless_taken: a single end outside makes both plain paths.
  if (!source || !target) return Folder::anywhere().rename(from, to);
  auto zomet = zomet_folder();
  if (!zomet) return fail(zomet.error());
  return zomet->rename(*source, *target);
}

std::string safe_file_id(std::string_view id) {
  std::string out;
  text::for_each_code_point(id, [&](const text::CodePoint& c) {
    // The original bytes are copied, not re-encoded. "../a b" becomes "ab" and "//" becomes
    // "default"; different ids can share a result, as "a.b" and "ab" do.
    if (c.value == '-' || c.value == '_' || (c.well_formed && text::is_alphanumeric(c.value)))
      out.append(id.substr(c.start, c.size));
  });
  return out.empty() ? "default" : out;
}

bool has_json_extension(std::string_view name) {
  return fs::path(name).extension() == ".json";
}

bool name_matches(std::string_view name, std::string_view prefix, std::string_view suffix) {
  // The length test keeps prefix and suffix from sharing characters: "aba" starts with "ab" and
  // ends with "ba", but its 3 characters are fewer than the 4 needed.
  return name.size() >= prefix.size() + suffix.size() && name.starts_with(prefix) &&
         name.ends_with(suffix);
}

Result<std::vector<folder::Entry>> entries(const fs::path& folder) {
  auto place = place_of(folder);
  if (!place) return fail(place.error());
  return place->folder.entries(place->relative);
}

std::vector<fs::path> folder_entries(const fs::path& folder) {
  std::vector<fs::path> found;
  // `value_or` answers a vector by value, which the loop keeps alive; an error becomes an empty
  // one.
  for (const folder::Entry& entry : entries(folder).value_or(std::vector<folder::Entry>{}))
    found.push_back(folder / entry.name);
  return found;
}

std::vector<fs::path> regular_files(const fs::path& folder,
                                    const std::function<bool(std::string_view name)>& wanted) {
  std::vector<fs::path> found;
  for (const folder::Entry& entry : entries(folder).value_or(std::vector<folder::Entry>{})) {
    // The name is asked about before the kind, so entries nobody wanted are passed over without a
    // log line.
    if (!wanted(entry.name)) continue;
    if (entry.kind == folder::EntryKind::regular)
      found.push_back(folder / entry.name);
    else
      log::warn("files", "{} is not a regular file; it is left alone",
                path_text(folder / entry.name));
  }
  return found;
}

void set_aside(const fs::path& file, std::string_view why) {
  constexpr std::string_view kSuffix = ".unreadable";
  constexpr int kNames = 100;
  for (int attempt = 0; attempt < kNames; ++attempt) {
    fs::path aside = file;
    // For "a.json" the names run from "a.json.unreadable" through "a.json.1.unreadable" to
    // "a.json.99.unreadable", 100 in all.
    aside += (attempt ? "." + std::to_string(attempt) : std::string()) + std::string(kSuffix);
    auto moved = rename_unless_taken(file, aside);
    // The rename itself reports a taken name, so there is no gap between looking and moving. Only
    // that error leads to another name; any other one ends the attempts with a log line.
    if (!moved && moved.error().code() == ErrorCode::name_taken) continue;
    if (moved)
      log::warn("files", "{}; set aside as {}", why, path_text(aside));
    else
      log::warn("files", "{}; it stays, as it cannot be set aside: {}", why, moved.error());
    return;
  }
  log::warn("files", "{}; it stays, as every set-aside name for {} is taken", why, path_text(file));
}

int remove_matching(const fs::path& folder, std::string_view prefix, std::string_view suffix) {
  auto place = place_of(folder);
  if (!place) return 0;
  auto entries = place->folder.entries(place->relative);
  if (!entries) return 0;
  int removed = 0;
  // Counts successful removals only: a matching folder, or a file that cannot be removed, is
  // passed over silently and the loop goes on.
  for (const folder::Entry& entry : *entries)
    if (name_matches(entry.name, prefix, suffix) &&
        place->folder.remove(place->relative / entry.name))
      ++removed;
  return removed;
}

// Meant for messages: once a byte has been replaced, the text no longer names the file.
std::string path_text(const fs::path& path) {
  return text::replace_invalid_utf8(path.native());
}

}  // namespace util::files
