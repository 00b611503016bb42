#include "app/commands.h"

#include "app/lifecycle.h"
#include "store/settings.h"
#include "util/paths.h"

namespace app {

namespace {
using namespace args;

util::Status restart_app(Application& application) {
  // The sidecar processes end first, so a new instance never shares the WhatsApp bridge's
  // credentials folder with the old one's bridge.
  exit_step(application);
  application.shell().restart();
  return {};
}
}  // namespace

std::vector<Command> command_table() {
  return {
      command("get_data_paths", [] { return util::Result<util::Json>(paths::get_data_paths()); }),
      command("get_setting",
              [](AppState& state, const std::string& key) {
                return with_store(state, [&](auto& db) { return local_state::get_setting(db, key); });
              },
              State<AppState>{"AppState"}, Text{"key"}),
      command("list_source_labels",
              [](AppState& state) {
                return with_store(state, [](auto& db) { return local_state::list_source_labels(db); });
              },
              State<AppState>{"AppState"}),
      command("read_file", [](const std::string& path) { return paths::read_file(path); },
              Text{"path"}),
      command("restart_app", restart_app, App{}),
      command("set_setting",
              [](AppState& state, const std::string& key, const std::string& value) {
                return with_store(state,
                                  [&](auto& db) { return local_state::set_setting(db, key, value); });
              },
              State<AppState>{"AppState"}, Text{"key"}, Text{"value"}),
      command("set_source_label",
              [](AppState& state, const std::string& profile_id, const std::string& label) {
                return with_store(state, [&](auto& db) {
                  return local_state::set_source_label(db, profile_id, label);
                });
              },
              State<AppState>{"AppState"}, Text{"profileId"}, Text{"label"}),
  };
}

}  // namespace app
