// A store the size of a long-used one, shared by the benchmarks: conversations with named
// participants and messages from named senders, written through the snapshot ingest as the
// browser extension's host writes them, then checkpointed.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <stdexcept>
#include <string>

#include "fixtures/store_openings.h"
#include "store/ingest.h"
#include "store/open.h"
#include "util/json.h"

namespace bench_support {

struct StoreShape {
  int conversations = 10'000;
  int messages_each = 10;
  int participants_each = 5;
};

// A new temporary Zomet folder, made the process's ZOMET_HOME.
inline std::filesystem::path make_zomet_home() {
  std::string pattern = (std::filesystem::temp_directory_path() / "zomet-bench-XXXXXX").string();
  if (!mkdtemp(pattern.data())) throw std::runtime_error("mkdtemp failed");
  setenv("ZOMET_HOME", pattern.c_str(), 1);
  return pattern;
}

// One snapshot document of conversations [first, first + count) of the shape.
inline util::Json snapshot(const StoreShape& shape, int first, int count) {
  util::Json conversations = util::Json::array();
  for (int c = first; c < first + count; ++c) {
    const std::string cid = "C" + std::to_string(c);
    util::Json participants = util::Json::array();
    for (int p = 0; p < shape.participants_each; ++p) {
      const std::string id = "U" + std::to_string(c * shape.participants_each + p);
      participants.push_back({{"id", id}, {"name", "Person " + id}});
    }
    util::Json messages = util::Json::array();
    for (int m = 0; m < shape.messages_each; ++m) {
      const std::string sender =
          "U" + std::to_string(c * shape.participants_each + m % shape.participants_each);
      messages.push_back({{"id", cid + "-" + std::to_string(m)},
                          {"senderId", sender},
                          {"senderName", "Person " + sender},
                          {"text", "message text " + std::to_string(m)},
                          {"timestamp", "2024-01-01T00:00:" + std::to_string(10 + m % 50) + "Z"},
                          {"isFromMe", m % 4 == 0}});
    }
    conversations.push_back({{"conversationId", cid},
                             {"name", "Conversation " + cid},
                             {"participants", participants},
                             {"lastActivityAt", "2024-01-01T00:00:00Z"},
                             {"messages", messages}});
  }
  return util::Json{{"platforms", {{"slack", {{"conversations", conversations}}}}}};
}

// Fills the store of the current ZOMET_HOME and checkpoints it, as a running application's store
// is most of the time.
inline void fill_store(const StoreShape& shape) {
  auto db = local_state::init(fixtures::process_openings());
  if (!db) throw std::runtime_error(db.error());
  constexpr int kPerDocument = 500;
  for (int first = 0; first < shape.conversations; first += kPerDocument) {
    int count = std::min(kPerDocument, shape.conversations - first);
    if (auto ingested = local_state::ingest_zomet_json(*db, snapshot(shape, first, count));
        !ingested)
      throw std::runtime_error(ingested.error());
  }
  (void)db->exec("PRAGMA wal_checkpoint(TRUNCATE)");
}

}  // namespace bench_support
