// The files through which the host processes and the application meet besides the store and the
// outbox: one instance record per browser profile, the activity and trace logs, and the rule that
// turns profile and platform ids into file names. The change signal is util/data_event.h.
#pragma once
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace native_messaging {
namespace fs = std::filesystem;

// How many lines each log keeps.
inline constexpr size_t kActivityLines = 400;
inline constexpr size_t kTraceLines = 200;
// A record whose lastSeen is this many seconds old or more is listed offline.
inline constexpr long long kOfflineAfterSeconds = 46;

// Keeps letters and digits of any script, "-" and "_"; an empty result becomes "default".
std::string sanitize_profile(std::string_view id);

// Folders and files of the Zomet folder; nothing is created.
fs::path instances_dir();
fs::path requests_dir();
fs::path instance_path(std::string_view safe_profile);
fs::path activity_log_path();
fs::path trace_log_path();

// Rewrites the profile's instance record (see the member rules in host_files.cpp). The profile is
// already file-name safe. Failures are dropped.
void touch_instance(const std::string& safe_profile, const std::optional<std::string>& name,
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

// Appends `value` as one compact line and keeps the last `keep` lines. Failures are dropped.
void append_jsonl(const fs::path& path, const util::Json& value, size_t keep);

// append_jsonl to "activity.jsonl", keeping 400 lines.
void append_activity(const util::Json& value);

// The file's JSON value; nothing when it is missing, unreadable or not JSON.
std::optional<util::Json> read_json_file(const fs::path& path);

// The lines of a log file: split at line feeds, a carriage return before one removed, no empty
// last line after a final line feed. A missing or unreadable file has no lines.
std::vector<std::string> read_lines(const fs::path& path);

// The newest `limit` activity entries that parse, newest first. Never fails.
util::Json recent_activity(std::optional<size_t> limit);

}  // namespace native_messaging
