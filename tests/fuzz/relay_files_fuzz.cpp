// A host's relay meeting whatever stands in its profile's outbox files: the bytes are the command
// and the plan waiting for it. Whatever they hold, the relay writes, drops or sets aside each and
// never crashes; the store's one waiting send is put back where it stood after each input.
#include <fcntl.h>
#include <unistd.h>

#include <cstdlib>

#include "bridge/outbox.h"
#include "bridge/relay.h"
#include "fuzz_support.h"
#include "store/open.h"
#include "util/files.h"

namespace {

using native_messaging::Relay;

int sink() {
  static int fd = [] {
    int opened = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (opened < 0) std::abort();
    return opened;
  }();
  return fd;
}

local_state::Connection& store() {
  static auto* db = [] {
    fuzzing::use_temporary_home();
    local_state::Openings openings;
    auto opened = local_state::init(openings);
    if (!opened) std::abort();
    auto* connection = new local_state::Connection(std::move(*opened));
    if (!connection->exec(
            "INSERT INTO actions (id, type, status, source_platform) VALUES "
            "('act_1', 'send', 'executing', 'slack'), ('act_2', 'follow', 'done', 'instagram');"
            "INSERT INTO action_attempts (id, action_id, channel, state) VALUES "
            "('att_1', 'act_1', 'browser', 'queued'), ('att_2', 'act_2', 'browser', 'done')"))
      std::abort();
    return connection;
  }();
  return *db;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto& db = store();
  const std::string_view text = fuzzing::text_of(data, size);
  if (!util::files::create_dirs(native_messaging::outbox::outbox_dir()) ||
      !util::files::write_atomic(native_messaging::outbox::command_path("p"), text) ||
      !util::files::write_atomic(native_messaging::outbox::plan_path("p"), text))
    std::abort();
  {
    auto relay = Relay::start("p");
    if (!relay) std::abort();
    native_messaging::Output output;
    native_messaging::SendJournal journal;
    const Relay::StoreAccess access = [&db]() -> util::Result<local_state::Connection*> {
      return &db;
    };
    const auto now = Relay::Clock::now();
    relay->relay(output, access, journal, now);
    while (!output.empty()) {
      auto progress = output.write_some(sink());
      if (!progress) std::abort();
      relay->progress(*progress, journal, now);
      relay->relay(output, access, journal, now);
    }
    relay->end(journal);
    (void)journal.apply(db);
  }
  (void)db.exec("UPDATE action_attempts SET state = 'queued' WHERE id = 'att_1'");
  (void)db.exec("UPDATE actions SET status = 'executing' WHERE id = 'act_1'");
  // What was set aside or left would pile up over a long run.
  for (const auto& folder :
       {native_messaging::outbox::outbox_dir(), native_messaging::outbox::queue_root()}) {
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator(folder, ignored))
      std::filesystem::remove_all(entry.path(), ignored);
  }
  return 0;
}
