// The on-device intelligence program "zomet-intelligence": where it is looked for, and its
// one-shot form (the action's name as the single argument, one JSON document on standard input,
// one on standard output). The long-lived form ("serve") is the line client's (sidecar.h).
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

#include "channels/intelligence_records.h"
#include "util/result.h"

namespace intelligence {

// How long each one-shot action may run before the program is killed.
inline constexpr std::chrono::seconds kDraftDeadline{30};
inline constexpr std::chrono::seconds kTriageDeadline{120};
inline constexpr std::chrono::seconds kMatchPersonDeadline{30};

// First match wins: the development folder (only in builds configured with one), beside the
// running executable, else the Zomet folder's "bin" (returned whether or not anything is there).
// Looked up anew at every call.
std::filesystem::path binary_path();

// Whether anything (a folder too, links followed) exists at binary_path(). Never fails.
bool is_available();

// Runs the program once with `action` as its single argument and `input` on standard input; the
// standard output as text. Errors: "zomet-intelligence binary not found at {path}. …",
// "Failed to run zomet-intelligence: {cause}", "zomet-intelligence timed out after {deadline}"
// (the program is killed and reaped), "zomet-intelligence exited with {status}: {stderr}",
// "Invalid UTF-8 output: {where}".
util::Result<std::string> run_action(std::string_view action, std::string_view input,
                                     std::chrono::milliseconds deadline);

// The three one-shot actions. Errors: run_action's; the program's own "error" text when its
// output is an object with a text there; "Failed to parse draft output: {}" (and "triage",
// "match") with the reader's text.
util::Result<DraftOutput> draft(const DraftInput& input);
util::Result<BriefingOutput> triage(const TriageInput& input);
util::Result<MatchPersonOutput> match_person(const MatchPersonInput& input);

}  // namespace intelligence
