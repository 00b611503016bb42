// The conversations document: the one JSON text through which the interface sees the inbox. Every
// platform with its accounts (from the connections and their browser sources) and its most
// recently active conversations, each with its participants, its newest messages, its last
// message and its status. db_zomet_data_json builds it afresh on every call; a DocumentCache
// keeps the one it built last, for as long as no connection commits to the store, and after
// commits reads again only the conversations they wrote.
//
// Compact JSON, keys sorted at every depth (JSON parsed from stored columns included), exactly
// "_loadedAt", "_source" and "platforms" at the top. At most 1000 conversations in all, each with
// its 500 newest messages, oldest first.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "store/change_marks.h"
#include "store/open.h"
#include "store/store_watch.h"
#include "store/upkeep.h"
#include "util/json.h"
#include "util/result.h"

namespace local_state {

// The document as compact JSON text. Errors: the first failing read's text, unchanged; no partial
// document is produced.
util::Result<std::string> db_zomet_data_json(Connection& db);

// The same document as a JSON value, read from that text. Errors: db_zomet_data_json's.
util::Result<util::Json> db_zomet_data_value(Connection& db);

// One listed conversation's object as the document writes it, and the status it shows. Documents
// built one after another share the text of an object that did not change.
struct DocumentPart {
  std::shared_ptr<const std::string> text;
  std::optional<std::string> status;
};

// What a document holds: each platform (in key order) with its "accounts" as compact JSON text,
// its "lastFetched" and the ids of the conversations it lists, in their order; and each listed
// conversation's object.
struct DocumentLayout {
  struct Platform {
    std::string name;
    std::string accounts;
    std::optional<std::string> last_fetched;
    std::vector<std::string> conversation_ids;
  };
  std::string loaded_at;
  std::vector<Platform> platforms;
  std::map<ConversationKey, DocumentPart> parts;
};

// A document, and the point of the store's history it shows. Its whole text is written from its
// layout only when it is asked for: what changed from one document to the next is told from the
// parts alone.
class Document {
 public:
  Document() = default;
  explicit Document(std::shared_ptr<const DocumentLayout> layout);

  std::shared_ptr<const DocumentLayout> layout;
  // Nothing when a connection committed while it was built: it may show rows of before and after
  // that commit, so it stands for no point.
  std::optional<StorePoint> point;
  // How many conversations' objects its build read from their rows; the others it took from the
  // document built before it.
  size_t conversations_read = 0;

  // The whole text: written at the first call, on any copy of this document, and kept for all of
  // them. Nothing for a document with no layout.
  std::shared_ptr<const std::string> text() const;

 private:
  struct Text {
    std::once_flag once;
    std::shared_ptr<const std::string> text;
  };
  std::shared_ptr<Text> text_ = std::make_shared<Text>();
};

// The document built last, kept while the store stands where it stood then; one per process that
// shows the store (the application's feed to its page), owned by it. It holds one document and
// its layout, never more: a new one replaces it.
class DocumentCache {
 public:
  // The document of the store as it stands: the one built last, when the store is still where it
  // stood then (no connection has committed since), else one built now on `db`. The new one
  // takes the objects of the conversations that no connection wrote since the last one was
  // built (store/change_marks.h) from the last one as they are, and reads the rows of those
  // conversations only; the statuses, the accounts and which conversations are listed in what
  // order are read anew. When what was
  // written cannot be told (no document yet, the schema changed, another file), every object is
  // read. Either way it is the text that db_zomet_data_json gives. One build runs at a time; a
  // caller that comes while one runs waits for it, and takes it when the store has not moved
  // meanwhile. A build that fails leaves the last one kept. Errors: db_zomet_data_json's.
  util::Result<Document> current(Connection& db);

  // For a first screen: the document current() gives, when one was built already; else one of
  // the `count` most recently active conversations alone (under the platforms of their own and of
  // the accounts), built now and not kept: it stands for no point of the store's history, and it
  // costs a fraction of a first build of the whole. Errors: current()'s.
  util::Result<Document> current_or_newest(Connection& db, int64_t count);

 private:
  util::Result<Document> current_locked(Connection& db);

  std::mutex building_;
  Document document_;  // no layout before the first build
  // The change mark read before document_ was built (what was written after it may not show),
  // and the epoch of the watch then: a mark says nothing of another file put at the path.
  std::optional<ChangeMark> mark_;
  std::optional<uint64_t> mark_epoch_;
  StoreWatch watch_;
};

}  // namespace local_state
