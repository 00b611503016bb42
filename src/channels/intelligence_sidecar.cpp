/*
 * Starts a helper program and splits its output in two. Token lines go to the page as they arrive,
 * on the reader thread, and every other line returns to the line client, which matches it by id to
 * a waiting request.
 */
#include "channels/intelligence_sidecar.h"

#include <system_error>

#include "channels/intelligence.h"
#include "util/files.h"
#include "util/log.h"

namespace sidecar {

namespace {
constexpr const char* kLog = "sidecar";

// An absent value becomes empty text, so the page's event has both keys whatever the line lacked.
std::string text_or_empty(const util::Json& line, const char* key) {
  const std::string* value = util::string_member(line, key);
  return value ? *value : std::string();
}

const ClientTexts& intelligence_texts() {
  static const ClientTexts texts = {"Failed to spawn intelligence sidecar: {}",
                                    "intelligence sidecar is not running",
                                    "Failed to write to sidecar: {}",
                                    "intelligence sidecar timed out after {}",
                                    "intelligence sidecar disconnected",
                                    "intelligence sidecar exited",
                                    "sidecar error"};
  return texts;
}
}  // namespace

util::Result<std::shared_ptr<SidecarClient>> spawn_intelligence(platform::Shell& shell) {
  auto path = intelligence::binary_path();
  std::error_code ec;
  if (!std::filesystem::exists(path, ec))
    return util::fail("zomet-intelligence binary not found at " + util::files::path_text(path));
  ClientSpec spec;
  spec.argv = {path.string(), "serve"};
  spec.texts = intelligence_texts();
  // The handler keeps a reference to the shell, which must therefore outlive the client.
  spec.on_line = [&shell](const util::Json& line) {
    const std::string* type = util::string_member(line, "type");
    if (!type || *type != "token") return false;
    util::Json event = {{"streamId", text_or_empty(line, "streamId")},
                        {"value", text_or_empty(line, "value")}};
    if (auto sent = shell.emit("draft-token", event); !sent)
      util::log::debug(kLog, "draft-token not delivered: {}", sent.error());
    // Taken even when the page was not reached: handed back, a token line with an id would be read
    // as a reply without "ok" and fail that request.
    return true;
  };
  spec.on_error_line = [](std::string_view line) {
    util::log::debug(kLog, "[intelligence] {}", line);
  };
  return SidecarClient::spawn(std::move(spec));
}

}  // namespace sidecar
