// The files through which the host processes and the application meet besides the store and the
// outbox: one instance record per browser profile, the activity and trace logs, and the rule that
// turns profile and platform ids into file names. The change signal is util/data_event.h.
#pragma once
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"
#include "util/result.h"

namespace native_messaging {
namespace fs = std::filesystem;

// How many lines each log keeps: the window its readers see.
inline constexpr size_t kActivityLines = 400;
inline constexpr size_t kTraceLines = 200;
// The longest line a log takes: a record whose compact JSON is longer is left out (with a log
// line), never cut, so every line stays one whole JSON value. Records of the extension are a few
// hundred bytes; this is far above them and bounds a log at its window's lines of this size.
inline constexpr size_t kMaxLogLine = 64 * 1024;
// Appends go in place; a log is cut back to its window when an append carries it past a multiple
// of this many bytes, so a log holds at most its window plus this much, plus one line.
inline constexpr std::uint64_t kTrimStep = 256 * 1024;
// A record whose lastSeen is this many seconds old or more is listed offline.
inline constexpr long long kOfflineAfterSeconds = 46;

// Keeps letters and digits of any script, "-" and "_"; an empty result becomes "default". The
// rule for platform ids in file names, and for the names older bridges gave their files.
std::string sanitize_profile(std::string_view id);

// The longest browser profile id served, in bytes.
inline constexpr size_t kMaxProfileIdBytes = 1024;
// Succeeds for an id this system can serve: not empty, at most kMaxProfileIdBytes. Errors:
// "The browser profile id is empty", "The browser profile id is longer than 1024 bytes".
util::Status check_profile_id(std::string_view id);

// The name a browser profile's files carry (its instance record, outbox files and queue): the id
// itself when it is 1 to 64 of the letters A-Z and a-z, the digits, "-" and "_"; otherwise up to
// 48 bytes of its sanitize_profile form, "~" and the 16 hexadecimal digits of its SipHash. No
// plain name holds "~", so distinct ids never share a name (but for a 64-bit hash collision),
// and every name stays far below the file system's limit. The id itself is kept inside the files.
std::string profile_file_name(std::string_view id);

// Folders and files of the Zomet folder; nothing is created.
fs::path instances_dir();
fs::path requests_dir();
// The instance record of a profile id.
fs::path instance_path(std::string_view profile_id);
fs::path activity_log_path();
fs::path trace_log_path();

// Rewrites the profile's instance record (see the member rules in host_files.cpp) when it would
// change: a member other than lastSeen differs, or lastSeen is kRefreshSeenAfter old, which keeps
// a record fresh for list_instances long before it counts as offline. Failures are dropped.
inline constexpr long long kRefreshSeenAfterSeconds = 10;
void touch_instance(const std::string& profile_id, const std::optional<std::string>& name,
                    const std::optional<std::string>& version, bool online);

// Every readable "*.json" record of the "instances" folder, in listing order, each as
// instance_record gives it; an entry that is not a regular file (a link, a FIFO) is left out with
// a log line. Never fails.
std::vector<util::Json> list_instances();

// The record of an instance file's text, with `online` set to false where lastSeen is missing,
// unreadable or 46 s old or more; nothing when the text is not JSON.
std::optional<util::Json> instance_record(const std::string& text);

// The command "list_extension_instances": list_instances as one JSON array. Never fails.
util::Json list_extension_instances();

// Appends `value` as one compact line in place, under the lock file ".{name}.lock" beside the log,
// and keeps the last `keep` lines (see kTrimStep); a record longer than kMaxLogLine is left out.
// Failures are dropped.
void append_jsonl(const fs::path& path, const util::Json& value, size_t keep);

// append_jsonl to "activity.jsonl", keeping 400 lines.
void append_activity(const util::Json& value);

// The file's JSON value; nothing when it is missing, unreadable or not JSON.
std::optional<util::Json> read_json_file(const fs::path& path);

// The end of `text` that holds its last `keep` lines (a final line feed starts no line).
std::string_view newest_lines(std::string_view text, size_t keep);

// The lines of a log file's newest part (util::files::read_log_end): split at line feeds, a
// carriage return before one removed, no empty last line after a final line feed. A missing or
// unreadable file has no lines.
std::vector<std::string> read_lines(const fs::path& path);

// The newest `limit` activity entries that parse, newest first, from the log's window of 400
// lines. Never fails.
util::Json recent_activity(std::optional<size_t> limit);

}  // namespace native_messaging
