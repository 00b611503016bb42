/*
 * Runs the intelligence program once per request and turns its output into a record or an error
 * text. draft, triage and match_person differ in action name, deadline, reader and label, and
 * share one_shot: it writes the input, calls run_action, looks for an error the program reported
 * itself, then reads the record. run_action finds the program through binary_path and words the
 * failures of the process. Nothing is kept between calls.
 */
#include "channels/intelligence.h"

#include <system_error>

#include "channels/sidecar.h"
#include "platform/process.h"
#include "platform/system_folders.h"
#include "util/files.h"
#include "util/log.h"
#include "util/paths.h"
#include "util/text.h"

namespace intelligence {

namespace fs = std::filesystem;

namespace {
constexpr const char* kProgram = "zomet-intelligence";

// Something stands at `path`, and, inside the Zomet folder, it is not another user's file: what
// another user put there is not run.
bool something_at(const fs::path& path) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  if (!util::files::belongs_to_another_user(path)) return true;
  // A refused file makes binary_path go on to its next place, or run_action report the program as
  // not found, so this warning is where the real reason shows.
  util::log::warn("intelligence", "{} belongs to another user; it is not run",
                  util::files::path_text(path));
  return false;
}

// The program's own "error" text, when its output is an object that has one.
std::optional<std::string> reported_error(std::string_view output) {
  // Output that is not JSON gives nullopt, which leaves it to the record reader to word the parse
  // error.
  auto document = util::parse_json(output);
  if (!document) return std::nullopt;
  if (const std::string* error = util::string_member(*document, "error")) return *error;
  return std::nullopt;
}

template <class Output, class Input, class Read>
util::Result<Output> one_shot(std::string_view action, const Input& input,
                              std::chrono::milliseconds deadline, Read read,
                              std::string_view parse_label) {
  auto output = run_action(action, to_input_text(input), deadline);
  if (!output) return util::fail(output.error());
  // Must come before the read: {"error":"no model"} answers "no model" here, while
  // read_draft_output would ignore that key and complain of a missing `conversationId`.
  if (auto error = reported_error(*output)) return util::fail(*error);
  auto record = read(*output);
  if (!record) return util::fail(std::string(parse_label) + record.error());
  return std::move(*record);
}
}  // namespace

fs::path binary_path() {
#ifdef ZOMET_INTELLIGENCE_DEV_DIR
  if (fs::path dev = fs::path(ZOMET_INTELLIGENCE_DEV_DIR) / kProgram; something_at(dev)) return dev;
#endif
  if (auto self = platform::current_executable()) {
    fs::path folder = self->has_parent_path() ? self->parent_path() : *self;
    if (fs::path beside = folder / kProgram; something_at(beside)) return beside;
  }
  return paths::zomet_home() / "bin" / kProgram;
}

bool is_available() {
  return something_at(binary_path());
}

util::Result<std::string> run_action(std::string_view action, std::string_view input,
                                     std::chrono::milliseconds deadline) {
  fs::path path = binary_path();
  std::string shown = util::files::path_text(path);
  if (!something_at(path))
    return util::fail("zomet-intelligence binary not found at " + shown +
                      ". Build the intelligence program and install it there under the name "
                      "\"zomet-intelligence\".");
  // Deadlines given in seconds convert without loss: kDraftDeadline arrives as 30000 ms.
  auto run = platform::run_program({path.string(), std::string(action)}, input, deadline);
  if (!run) {
    if (run.error().code() == util::ErrorCode::timed_out)
      return util::fail("zomet-intelligence timed out after " + sidecar::seconds_text(deadline));
    if (run.error().code() == util::ErrorCode::output_past_limit)
      return util::fail("zomet-intelligence " + run.error());
    return util::fail("Failed to run zomet-intelligence: " + run.error());
  }
  // Judged before standard output is looked at, so an "error" document printed by a failing run is
  // not used; the answer carries standard error instead.
  if (!run->status.success())
    return util::fail("zomet-intelligence exited with " + run->status.text() + ": " +
                      util::text::replace_invalid_utf8(run->err));
  if (auto bad = util::text::first_invalid_utf8(run->out))
    return util::fail("Invalid UTF-8 output: invalid UTF-8 sequence at byte " +
                      std::to_string(*bad));
  // A member is not moved implicitly on return; without std::move the text would be copied.
  return std::move(run->out);
}

util::Result<DraftOutput> draft(const DraftInput& input) {
  return one_shot<DraftOutput>("draft", input, kDraftDeadline, read_draft_output,
                               "Failed to parse draft output: ");
}

// The reply to a triage is a whole briefing, with the triaged conversations as one of its fields.
util::Result<BriefingOutput> triage(const TriageInput& input) {
  return one_shot<BriefingOutput>("triage", input, kTriageDeadline, read_briefing_output,
                                  "Failed to parse triage output: ");
}

util::Result<MatchPersonOutput> match_person(const MatchPersonInput& input) {
  return one_shot<MatchPersonOutput>("match_person", input, kMatchPersonDeadline,
                                     read_match_person_output, "Failed to parse match output: ");
}

}  // namespace intelligence
