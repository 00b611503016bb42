// The shared state registered at setup: the store connection most commands use, and the slots
// of the two sidecar clients.
#pragma once

#include <memory>

#include "app/application.h"
#include "channels/sidecar.h"
#include "store/open.h"
#include "store/shared_connection.h"
#include "util/guarded.h"

namespace app {

struct AppState {
  AppState(local_state::Openings& openings, local_state::Connection connection)
      : db(openings, std::move(connection)) {}
  local_state::SharedConnection db;
};

// What the shell needs of a sidecar client: killing its process at exit.
class SidecarProcess {
 public:
  virtual ~SidecarProcess() = default;
  virtual void kill() = 0;
};

// A client slot: empty until the client is first started, then the client started last.
template <class Client>
struct ClientSlot {
  explicit ClientSlot(Application& application) : app(application) {}

  // The held client while it is alive; otherwise a new one from `start()`, which takes its place.
  // A held client that is no longer alive (timed out, failed to write, or its program ended) is
  // killed and reaped first, so dead programs never pile up. The slot's lock is held throughout,
  // so two callers never start two programs. A failed start leaves the slot as it was. Errors:
  // "Lock error: {}", or the start's own.
  template <class Start>
  util::Result<std::shared_ptr<Client>> live_or_start(Start&& start) {
    auto slot = client.lock();
    if (!slot) return util::fail(slot.error());
    std::shared_ptr<Client>& held = **slot;
    if (held && held->alive()) return held;
    if (held) held->kill();
    auto started = start();
    if (!started) return util::fail(started.error());
    held = std::move(*started);
    return held;
  }

  util::Guarded<std::shared_ptr<Client>> client;
  Application& app;
};

// The intelligence program's client.
struct SidecarState : ClientSlot<sidecar::SidecarClient> {
  using ClientSlot::ClientSlot;
};

// The WhatsApp bridge's client.
struct WhatsAppState : ClientSlot<SidecarProcess> {
  using ClientSlot::ClientSlot;
};

}  // namespace app
