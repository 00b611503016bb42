// Connection plans (which connections a browser profile must fulfil) and the removal of a browser
// profile with the connections that only it served.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "store/open.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// One connection in a profile's plan.
struct PlanEntry {
  std::string platform;
  std::optional<std::string> label;
  std::optional<std::string> category;
  std::string status;
  std::string method;
  std::string connection_id;
  bool is_primary_here = false;
  std::optional<std::string> display_name;
  std::optional<std::string> handle;
  int64_t conversation_count = 0;
  std::optional<std::string> workspace_hint;
};

// Sorted keys; every optional field written, as null when absent.
util::Json to_json(const PlanEntry& entry);

// The extension connections the profile serves (unless disconnected) and every pending or
// needs_session extension connection. Errors: "prepare plan query: {}", "query plan: {}",
// "collect plan: {}".
util::Result<std::vector<PlanEntry>> connection_plan_for_profile(Connection& db,
                                                                 std::string_view profile_id);

struct BrowserRemoval {
  uint64_t connections_removed = 0;
  uint64_t conversations_removed = 0;
};

// {"connectionsRemoved": n, "conversationsRemoved": n}
util::Json to_json(const BrowserRemoval& removal);

// Deletes the connections only this profile served, with their conversations, messages, raw
// messages and statuses; drops the profile's other sources and re-elects primaries. All of it in
// one write transaction: on an error nothing is changed. Errors: see plans.cpp.
util::Result<BrowserRemoval> remove_browser_and_connections(Connection& db,
                                                            std::string_view profile_id);

}  // namespace local_state
