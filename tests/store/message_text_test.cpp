/*
 * Checks that writing a stored message straight from its row to JSON text gives the same bytes as
 * the longer way through a Message, a JSON value and a dump. The tests fill the messages table
 * with unusual rows, and one helper runs both ways on the same statement row and compares texts
 * and errors. The longer way is the reference, so a change to it must be matched in the direct
 * writer. Rows that cannot be read must fail alike in both and leave the output as it was.
 */
#include "store/message_text.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "store/queries.h"
#include "support/temp_home.h"

namespace local_state {
namespace {

using testing_support::exec;
using testing_support::open_store;
using testing_support::TempHome;
using namespace std::string_literals;

// A row of the messages table; is_from_me as it is stored, so that 2 and NULL can be written.
struct Row {
  // The id doubles as the label of the shape being tried and appears in failure messages. Fields
  // left unset are stored as NULL.
  std::string message_id;
  std::optional<std::string> sender_id, sender_name, text, timestamp, type, reply_to_id;
  std::optional<int64_t> is_from_me;
  std::optional<std::string> edited_at, deleted_at, delivery_status;
  std::optional<std::string> attachments_json, reactions_json, mentions_json, platform_meta_json;
};

void insert(Connection& db, const Row& r) {
  // The column list is the readers' own, cut from message_id onwards, with platform and
  // conversation_id given as constants. The remaining 15 columns must stay in the order of the
  // bind call below, or values land in the wrong columns.
  auto statement = db.prepare(
      "INSERT INTO messages (platform, conversation_id, " +
      std::string(kMessageColumns.substr(kMessageColumns.find("message_id"))) +
      ") VALUES ('x', 'c', ?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, ?15)");
  ASSERT_TRUE(statement) << statement.error();
  auto bound =
      statement->bind(r.message_id, r.sender_id, r.sender_name, r.text, r.timestamp, r.type,
                      r.reply_to_id, r.is_from_me, r.edited_at, r.deleted_at, r.delivery_status,
                      r.attachments_json, r.reactions_json, r.mentions_json, r.platform_meta_json);
  ASSERT_TRUE(bound) << bound.error();
  auto ran = statement->run();
  ASSERT_TRUE(ran) << ran.error() << " for " << r.message_id;
}

// Each stored row written by the writer beside the same row made a Message and a JSON value and
// dumped; answers how many rows were compared.
size_t expect_rows_written_as_dumped(Connection& db) {
  auto statement =
      db.prepare("SELECT " + std::string(kMessageColumns) + " FROM messages ORDER BY rowid");
  EXPECT_TRUE(statement) << statement.error();
  size_t rows = 0;
  while (*statement->step()) {
    auto message = map_message(*statement);
    // The text starts with a bracket so that the comparison also shows that the writer appends to
    // what is there and does not replace it.
    std::string written = "[";
    // Both readers work on the row the statement stands on, so neither may step it.
    auto appended = append_message_text(written, *statement);
    EXPECT_EQ(appended.has_value(), message.has_value());
    if (!message) {
      EXPECT_EQ(appended.error(), message.error());
      EXPECT_EQ(written, "[") << "nothing is written for a row that cannot be read";
      continue;
    }
    EXPECT_EQ(written, "[" + util::dump_compact(db_message_json(*message)))
        << "message " << message->message_id;
    // Rows that failed alike are not counted, which lets a caller tell by the number how many were
    // readable.
    ++rows;
  }
  return rows;
}

TEST(MessageText, every_shape_of_message_is_written_as_its_value_dumps) {
  TempHome home;
  auto db = open_store();

  std::vector<Row> rows;
  // The reference into the vector holds only until the next row is added, so the row is filled at
  // once.
  auto add = [&rows](std::string id, const std::function<void(Row&)>& fill) {
    Row& row = rows.emplace_back();
    row.message_id = std::move(id);
    fill(row);
  };
  add("none set", [](Row&) {});
  add("all set", [](Row& r) {
    r.sender_id = "u1";
    r.sender_name = "Ann Lee";
    r.text = "Hello there";
    r.timestamp = "2024-05-01T10:00:00Z";
    r.type = "text";
    r.reply_to_id = "m0";
    r.is_from_me = 1;
    r.edited_at = "2024-05-01T10:01:00Z";
    r.deleted_at = "2024-05-01T10:02:00Z";
    r.delivery_status = "read";
    r.attachments_json = R"([{"url":"a.png","size":3}])";
    r.reactions_json = R"([{"emoji":"+1","by":"u2"}])";
    r.mentions_json = R"([{"id":"u2"}])";
    r.platform_meta_json = R"({"thread":{"z":1,"a":[true,null]},"b":2})";
  });
  // Empty strings are stored as such and not as NULL, so this row and the first one may give
  // different JSON.
  add("empty strings", [](Row& r) {
    r.sender_id = r.sender_name = r.text = r.timestamp = r.type = r.reply_to_id = "";
    r.edited_at = r.deleted_at = r.delivery_status = "";
    r.is_from_me = 0;
  });
  add("", [](Row& r) {
    r.text = "an empty message id is still written";
    r.is_from_me = 2;
  });
  add("unicode \u00e9\u65e5\U0001F600", [](Row& r) {
    r.sender_name = "Jos\u00e9 \u674e";
    r.text = "caf\u00e9 \u2014 \U0001F44D";
    r.reply_to_id = "\u65e5";
  });
  // The bytes cover an overlong form, sequences cut short, a lone continuation byte, an encoded
  // surrogate and a byte that UTF-8 never uses. Both ways have to treat each of them alike.
  add("invalid \xff UTF-8", [](Row& r) {
    r.sender_id = "\xc0\xaf";
    r.sender_name = "cut \xe6\x97";
    r.text = "lone \x80 and \xed\xa0\x80 surrogate, end \xf0\x9f\x98";
    r.reply_to_id = "\xfe";
  });
  add("escapes \"q\" \\", [](Row& r) {
    r.sender_name = "tab\there";
    // The s suffix keeps the length of the literal; as a plain C string the text would end at its
    // NUL after "nul ".
    r.text = "nul \0 bell \x07 del \x7f line\nfeed\f cr\r back\b slash /"s;
    r.type = "\"quoted\"";
    r.reply_to_id = "a\\b\"c";
  });

  // Each stored JSON text in every JSON column at once.
  const std::string deep(600, '[');
  // The texts mix valid arrays with values of other kinds, malformed input, a repeated key, a
  // number too large for a signed 64-bit integer and 600 nested arrays. Whitespace and number
  // spelling matter too, since copying " [ 1 , 2 ] " as stored could differ from dumping its
  // value.
  const std::vector<std::string> stored_json = {
      "[]",
      "",
      "not json",
      R"({"a":1})",
      "7",
      "null",
      R"("text")",
      R"([{"z":1,"a":{"y":[3,2,1],"b":"c"}},[]])",
      " [ 1 , 2 ] ",
      "[1.0,1e2,-0,0.1,12345678901234567890,-9223372036854775808]",
      R"(["\u00e9\/\ud83d\ude00","\u0001"])",
      R"([{"k":1,"k":2}])",
      "[\"bad \xff inside\"]",
      "[\"caf\u00e9\"]",
      "[1,]",
      "[1] trailing",
      deep + std::string(600, ']'),
      "[[[[1]]]]",
      R"({"meta":[{"b":1,"a":2}]})",
  };
  for (size_t i = 0; i < stored_json.size(); ++i) {
    const std::string& json = stored_json[i];
    add("json " + std::to_string(i), [&json](Row& r) {
      r.attachments_json = r.reactions_json = r.mentions_json = r.platform_meta_json = json;
    });
  }
  for (const Row& row : rows) insert(db, row);

  // The count equals the rows inserted, so JSON that does not parse never makes a message
  // unreadable.
  EXPECT_EQ(expect_rows_written_as_dumped(db), rows.size());
}

// A cell of another storage class fails the row with the error of the first such column, as the
// rows read into a Message do, and nothing of the row is written.
TEST(MessageText, a_cell_of_another_storage_class_fails_as_the_row_read_would) {
  // The values after the two constants are message_id, is_from_me, text and platform_meta_json.
  // SQLite converts by column affinity: 12 in a text column is stored as '12' and reads fine,
  // while blobs, 0.5 and 'yes' keep their class and fail. The fourth row has two bad cells, to
  // check which error is reported.
  const char* rows[] = {
      "('x', 'c', 'real flag', 0.5, NULL, NULL)",
      "('x', 'c', 'blob text', NULL, X'6869', NULL)",
      "('x', 'c', 'blob meta', NULL, NULL, X'5B5D')",
      "('x', 'c', 'text flag after blob text', 'yes', X'6869', NULL)",
      "('x', 'c', X'6D', NULL, NULL, NULL)",
      "('x', 'c', 'integer text', NULL, 12, NULL)",
  };
  for (const char* values : rows) {
    TempHome home;
    auto db = open_store();
    exec(db, std::string("INSERT INTO messages (platform, conversation_id, message_id, is_from_me, "
                         "text, platform_meta_json) VALUES ") +
                 values);
    auto statement = db.prepare("SELECT " + std::string(kMessageColumns) + " FROM messages");
    ASSERT_TRUE(statement);
    // This statement only finds out whether the row is readable; the helper below prepares its own
    // and starts from the first row.
    ASSERT_TRUE(*statement->step());
    const bool readable = map_message(*statement).has_value();
    EXPECT_EQ(expect_rows_written_as_dumped(db), readable ? 1u : 0u) << values;
    // Of the six rows, the integer one alone is expected to be readable. Without this check, two
    // readers that both refused everything would pass.
    EXPECT_EQ(readable, std::string(values).find("integer text") != std::string::npos) << values;
  }
}

}  // namespace
}  // namespace local_state
