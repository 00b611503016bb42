// The host "data" message the benchmarks of the host and of reading JSON share: one browser
// profile's snapshot of 200 conversations with 20 messages each (about 630 KB as text).
#pragma once

#include <string>

#include "util/json.h"

namespace bench_support {

// Builds one large JSON snapshot in memory, messages nested in conversations and those under a
// single platform, and gives each caller a reference to that same read-only object. The text holds
// no clock or random values, so runs parse equal input.
inline constexpr int kConversations = 200;
inline constexpr int kMessages = 20;

inline const util::Json& data_message() {
  // Built on the first call alone, so a benchmark that must not time the building calls this once
  // before its timed loop.
  static const util::Json message = [] {
    util::Json conversations = util::Json::array();
    for (int c = 0; c < kConversations; ++c) {
      util::Json messages = util::Json::array();
      // Ids restart at "m0" in each conversation, so a message is unique only together with its
      // conversationId. Sender and isFromMe cycle separately: in conversation 0, message 4 is from
      // "u0_1" with isFromMe true, message 1 from the same sender with false.
      for (int m = 0; m < kMessages; ++m)
        messages.push_back({{"id", "m" + std::to_string(m)},
                            {"senderId", "u" + std::to_string(c) + "_" + std::to_string(m % 3)},
                            {"senderName", "Person " + std::to_string(m % 3)},
                            {"text", "message number " + std::to_string(m) + " of a benchmark run"},
                            {"timestamp", "2024-01-01T00:00:00Z"},
                            {"isFromMe", m % 2 == 0}});
      // Only senders 1 and 2 are listed as participants; sender 0 appears in messages alone.
      conversations.push_back({{"conversationId", "c" + std::to_string(c)},
                               {"name", "Conversation " + std::to_string(c)},
                               {"participants",
                                {{{"id", "u" + std::to_string(c) + "_1"}, {"name", "Person 1"}},
                                 {{"id", "u" + std::to_string(c) + "_2"}, {"name", "Person 2"}}}},
                               {"lastActivityAt", "2024-01-01T00:00:00Z"},
                               {"messages", messages}});
    }
    return util::Json{{"type", "data"},
                      {"_profile", {{"id", "Default"}, {"name", "Bench"}}},
                      {"platforms", {{"slack", {{"conversations", conversations}}}}}};
  }();
  return message;
}

}  // namespace bench_support
