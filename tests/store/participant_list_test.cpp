/*
 * Puts each JSON text through participant_list_handle_ids and through a reference that parses the
 * whole document before applying participant_handle_id, and requires equal results. The cases
 * cover key fallbacks, values of the wrong type, nested ids, duplicate keys, roots that are not
 * arrays and broken text.
 */
#include "store/participant_list.h"

#include <gtest/gtest.h>

#include "store/identity.h"

namespace {

// The streaming reader must give exactly what the per-participant rule gives on a parsed list.
std::optional<std::vector<std::string>> by_document(const std::string& text) {
  auto document = util::parse_json(text);
  // Broken text and a valid root that is not an array both give nullopt, while [] gives an empty
  // list, so the comparison keeps rejection apart from having no handles.
  if (!document || !document->is_array()) return std::nullopt;
  std::vector<std::string> handles;
  for (const auto& participant : *document)
    if (auto handle = local_state::participant_handle_id("wa", participant))
      handles.push_back(*handle);
  return handles;
}

TEST(ParticipantList, streaming_reader_matches_the_rule_on_parsed_documents) {
  const char* cases[] = {
      R"([])",
      R"([{"id":"A"},{"username":"b"},{"email":" C@X.org "},{"name":"none"}])",
      R"([{"id":"","username":"","email":"e@x.org"}])",
      R"([{"id":1,"email":"E@x.org"},{"id":null,"username":null,"email":"f@x.org"}])",
      R"([{"id":{"id":"inner"},"username":"outer"}])",
      R"([{"id":["A"],"username":{"x":[1,{"id":"deep"}]},"email":"g@x.org"}])",
      R"([{"id":"first","id":"second"}])",         // a later duplicate replaces the earlier one
      R"([{"id":"kept","id":5,"username":"u"}])",  // ... also by another type
      R"(["A", 7, null, [{"id":"nested"}], {"id":"B"}])",
      R"([{"meta":{"id":"not mine"},"username":"mine"}])",
      R"({"id":"A"})",
      R"("A")",
      R"(7)",
      R"(null)",
      R"([{"id":"A"})",
      R"([{"id":"A"}] trailing)",
      R"(not json)",
      "",
  };
  for (const char* text : cases)
    EXPECT_EQ(local_state::participant_list_handle_ids("wa", text), by_document(text)) << text;
}

}  // namespace
