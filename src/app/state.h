// The shared state registered at setup: the store connection most commands use, and the slots
// of the two sidecar clients.
#pragma once

#include <memory>

#include "app/application.h"
#include "store/open.h"
#include "util/guarded.h"

namespace app {

struct AppState {
  explicit AppState(local_state::Connection connection) : db(std::move(connection)) {}
  util::Guarded<local_state::Connection> db;
};

// What the shell needs of a sidecar client: killing its process at exit.
class SidecarProcess {
 public:
  virtual ~SidecarProcess() = default;
  virtual void kill() = 0;
};

// A client slot: empty until the client is first started.
struct ClientSlot {
  explicit ClientSlot(Application& application) : app(application) {}
  util::Guarded<std::shared_ptr<SidecarProcess>> client;
  Application& app;
};

// The intelligence program's client.
struct SidecarState : ClientSlot {
  using ClientSlot::ClientSlot;
};

// The WhatsApp bridge's client.
struct WhatsAppState : ClientSlot {
  using ClientSlot::ClientSlot;
};

}  // namespace app
