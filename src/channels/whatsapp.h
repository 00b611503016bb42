// The WhatsApp bridge client: the bridge is a program of the user's that holds the logged-in
// account, prints what happens as frames and carries out requests over the line protocol. This
// finds and starts it, turns its frames into the conversation store and "whatsapp-status"
// events, logs its error output, and runs the store's flusher while the bridge lives.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "channels/sidecar.h"
#include "channels/whatsapp_store.h"
#include "platform/shell.h"
#include "util/json.h"
#include "util/result.h"

namespace whatsapp {

namespace fs = std::filesystem;

// Where the bridge is looked for, in this order: "zomet-whatsapp" in the executable's folder,
// "zomet-whatsapp" in the Zomet folder's "bin", then `node` with the development script (only
// in development builds), then `node` with "whatsapp/serve.js" in the Zomet folder's "bin".
struct BridgeLookup {
  std::optional<fs::path> executable_dir;
  fs::path zomet_home;
  std::optional<fs::path> development_script;
};

// The lookup of this program: its own folder, the Zomet folder, and in a development build the
// script in the project's source tree.
BridgeLookup default_lookup();

// The argument vector of the first candidate at which the file system reports an entry, or
// nothing when there is none.
std::optional<std::vector<std::string>> find_bridge(const BridgeLookup& lookup);

// The bridge's state folder, "whatsapp" in the Zomet folder, given to it as ZOMET_WA_DIR.
fs::path state_dir();

// "whatsapp sidecar not built - …": the start error when no candidate exists.
std::string not_built_text(const BridgeLookup& lookup);

// How long a stopping bridge gets between SIGTERM and SIGKILL.
inline constexpr std::chrono::milliseconds kStopGrace{2000};

struct BridgeOptions {
  BridgeLookup lookup = default_lookup();
  std::chrono::milliseconds flush_tick = kFlushTick;
};

// One line of the bridge's output, on the reader thread. A line whose "id" is a non-negative
// integer is a reply and is left to the line client (false). Frames: "ready" (its selfId's own
// number goes into the store), "qr", "connection" and "relink_required" are emitted whole as
// "whatsapp-status"; "message" and "conversation" are merged into the store, which takes the
// values of their "data" out of the line.
bool handle_bridge_line(platform::Shell& shell, SharedStore& store, util::Json& line);

class WhatsAppClient {
 public:
  // Finds and starts the bridge with ZOMET_WA_DIR set, its reader (which also logs its error
  // output, and skips with a log line a line that is not UTF-8 or not a JSON object) and its
  // flusher. Once the client is dead for any reason the bridge is ended (SIGTERM, SIGKILL after
  // kStopGrace) and reaped. Errors: not_built_text, "Failed to spawn whatsapp sidecar ({}). Is
  // `node` on PATH?".
  // The flusher opens the store with `openings`, which outlives the client.
  static util::Result<std::shared_ptr<WhatsAppClient>> spawn(platform::Shell& shell,
                                                             local_state::Openings& openings,
                                                             const BridgeOptions& options = {});

  WhatsAppClient(const WhatsAppClient&) = delete;
  WhatsAppClient& operator=(const WhatsAppClient&) = delete;
  // Ends the bridge if it still runs, waits (up to kLastFlushBound) until its output was read to
  // the end, then stops the flusher after its last flush.
  ~WhatsAppClient();

  // One request ("send", "logout", "fetch_history"); never with a stream id. Errors: "whatsapp
  // sidecar is not running", "Failed to write to whatsapp sidecar: {}", "whatsapp sidecar timed
  // out after {}", "whatsapp sidecar disconnected", "whatsapp sidecar exited", the bridge's own
  // error or "whatsapp sidecar error".
  util::Result<util::Json> request(std::string_view action, const util::Json& payload,
                                   std::chrono::milliseconds timeout);

  // Clears the alive flag (new requests fail at once), then ends the bridge: SIGTERM, SIGKILL
  // after the grace, and reaps it. The reader takes what the bridge printed up to its end, and
  // the flusher writes it in a last flush once the output has ended.
  void kill();
  // As kill(), but first throws away the store (after a write under way has ended), so nothing
  // merged before, or printed after, reaches the database: for a store that is being emptied.
  void discard_and_kill();

  bool alive() const;
  int pid() const;

 private:
  WhatsAppClient(std::shared_ptr<sidecar::SidecarClient> line, std::shared_ptr<SharedStore> store);

  std::shared_ptr<sidecar::SidecarClient> line_;
  std::shared_ptr<SharedStore> store_;
  std::jthread flusher_;
};

}  // namespace whatsapp
