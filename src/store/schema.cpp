/*
 * Holds the store's SQL as two pieces of data: one script that creates the tables and indexes, and
 * a list of single statements that bring an existing database up to the same shape. The script has
 * to run first, since the migrations alter tables it creates. Some columns and two indexes exist
 * only through the migrations, so even a new database needs both. A column added to the script
 * alone never reaches a database that already has the table; it needs a migration too.
 */
#include "store/schema.h"

namespace local_state::schema {

// Many statements in one text, so it needs an exec-style call: preparing it compiles only the
// first. IF NOT EXISTS makes a rerun harmless but also keeps an old definition as it is. No table
// declares a foreign key, so deleting a conversation or person leaves its dependent rows unless
// the caller deletes them. The identity index lets several connections of a platform lack an
// external_id, but allows each known one once. The iMessage index serves only queries with the
// same platform condition and CAST; the cast puts 9 before 10, which text order would reverse.
const char* const kTables = R"sql(
CREATE TABLE IF NOT EXISTS conversation_status (
  platform TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  account_id TEXT,
  status TEXT NOT NULL DEFAULT 'inbox',
  snoozed_until TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (platform, conversation_id)
);

-- connection_id and kind are added by migrations.
CREATE TABLE IF NOT EXISTS conversations (
  platform TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  account_id TEXT,
  conversation_type TEXT,
  name TEXT,
  last_activity_at TEXT,
  unread_count INTEGER NOT NULL DEFAULT 0,
  has_replied INTEGER,
  last_message_text TEXT,
  last_message_at TEXT,
  participants_json TEXT,
  platform_meta_json TEXT,
  subject TEXT,
  avatar_url TEXT,
  owner_id TEXT,
  is_active INTEGER,
  created_at_platform TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (platform, conversation_id)
);

-- connection_id is added by a migration.
CREATE TABLE IF NOT EXISTS messages (
  platform TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  account_id TEXT,
  sender_id TEXT,
  sender_name TEXT,
  text TEXT,
  timestamp TEXT,
  type TEXT,
  thread_id TEXT,
  reply_to_id TEXT,
  is_from_me INTEGER,
  edited_at TEXT,
  deleted_at TEXT,
  delivery_status TEXT,
  attachments_json TEXT,
  reactions_json TEXT,
  mentions_json TEXT,
  platform_meta_json TEXT,
  PRIMARY KEY (platform, conversation_id, message_id)
);

-- The message as its source delivered it, kept apart so that messages stays small.
CREATE TABLE IF NOT EXISTS message_raw (
  platform TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  message_id TEXT NOT NULL,
  raw_json TEXT,
  captured_at TEXT NOT NULL DEFAULT (datetime('now')),
  PRIMARY KEY (platform, conversation_id, message_id)
);

-- designation is added by a migration.
CREATE TABLE IF NOT EXISTS people (
  id TEXT PRIMARY KEY,
  display_name TEXT,
  notes TEXT,
  contact_record_id INTEGER,
  contact_source_index INTEGER,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE TABLE IF NOT EXISTS person_handles (
  id TEXT PRIMARY KEY,
  person_id TEXT NOT NULL,
  platform TEXT NOT NULL,
  account_id TEXT,
  platform_user_id TEXT,
  username TEXT,
  display_name TEXT,
  avatar_url TEXT,
  profile_url TEXT,
  email TEXT,
  phone TEXT,
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- An e-mail address or phone key resolves to exactly one person.
CREATE TABLE IF NOT EXISTS person_identifiers (
  kind TEXT NOT NULL,
  value TEXT NOT NULL,
  person_id TEXT NOT NULL,
  PRIMARY KEY (kind, value)
);

-- Keyed by handle id, which never changes, so merges and re-links need no upkeep here.
CREATE TABLE IF NOT EXISTS conversation_participants (
  platform TEXT NOT NULL,
  conversation_id TEXT NOT NULL,
  handle_id TEXT NOT NULL,
  PRIMARY KEY (platform, conversation_id, handle_id)
);

CREATE TABLE IF NOT EXISTS settings (
  key TEXT PRIMARY KEY,
  value TEXT
);

-- One of the user's own accounts, keyed by its real platform identity once known.
CREATE TABLE IF NOT EXISTS connections (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  external_id TEXT,
  workspace_hint TEXT,
  label TEXT,
  category TEXT,
  status TEXT NOT NULL DEFAULT 'pending',
  method TEXT NOT NULL DEFAULT 'extension',
  handle TEXT,
  display_name TEXT,
  profile_url TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Which browser profiles (or "local", this machine) can fulfil a connection.
CREATE TABLE IF NOT EXISTS connection_sources (
  connection_id TEXT NOT NULL,
  chrome_profile_id TEXT,
  account_id TEXT,
  is_primary INTEGER NOT NULL DEFAULT 0,
  last_fetched TEXT,
  PRIMARY KEY (connection_id, chrome_profile_id)
);

CREATE TABLE IF NOT EXISTS endpoints (
  id TEXT PRIMARY KEY,
  name TEXT NOT NULL,
  platform TEXT NOT NULL,
  conversation_id TEXT,
  account_id TEXT,
  kind TEXT NOT NULL DEFAULT 'bot',
  capabilities TEXT,
  enabled INTEGER NOT NULL DEFAULT 1,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- The action ledger shared with the outside agent program.
CREATE TABLE IF NOT EXISTS actions (
  id TEXT PRIMARY KEY,
  created_by TEXT NOT NULL DEFAULT 'kavor',
  type TEXT NOT NULL,
  source_platform TEXT,
  source_conversation_id TEXT,
  source_message_id TEXT,
  from_connection_id TEXT,
  target_kind TEXT,
  target_ref TEXT,
  payload TEXT,
  status TEXT NOT NULL DEFAULT 'proposed',
  result TEXT,
  error TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- Every hand-off of an action to a channel, with the moments it passed; the newest of an
-- action is the one under way.
CREATE TABLE IF NOT EXISTS action_attempts (
  id TEXT PRIMARY KEY,
  action_id TEXT NOT NULL,
  channel TEXT NOT NULL,
  profile_id TEXT,
  state TEXT NOT NULL,
  outcome TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  queued_at TEXT,
  handed_at TEXT,
  relayed_at TEXT,
  ended_at TEXT
);

-- The identity-curation queue.
CREATE TABLE IF NOT EXISTS suggestions (
  id TEXT PRIMARY KEY,
  type TEXT NOT NULL,
  subject_kind TEXT,
  subject_ref TEXT,
  proposed_json TEXT,
  rationale TEXT,
  confidence REAL,
  source TEXT NOT NULL DEFAULT 'ai',
  status TEXT NOT NULL DEFAULT 'pending',
  result_ref TEXT,
  created_at TEXT NOT NULL DEFAULT (datetime('now')),
  updated_at TEXT NOT NULL DEFAULT (datetime('now'))
);

-- A rolling cache of the notification centre's feed.
CREATE TABLE IF NOT EXISTS notifications (
  id TEXT PRIMARY KEY,
  bundle_id TEXT NOT NULL,
  app_name TEXT,
  source TEXT NOT NULL,
  title TEXT,
  subtitle TEXT,
  body TEXT,
  delivered_at TEXT NOT NULL,
  platform TEXT,
  person_hint TEXT,
  kind TEXT,
  actionable INTEGER,
  enriched INTEGER NOT NULL DEFAULT 0,
  handled INTEGER NOT NULL DEFAULT 0,
  created_at TEXT NOT NULL DEFAULT (datetime('now'))
);

CREATE INDEX IF NOT EXISTS idx_messages_convo ON messages (platform, conversation_id);
CREATE INDEX IF NOT EXISTS idx_messages_reply ON messages (platform, conversation_id, reply_to_id);
-- The newest stored Messages row of a chat, found without reading the chat's other rows.
CREATE INDEX IF NOT EXISTS idx_messages_imessage_row
  ON messages (conversation_id, CAST(message_id AS INTEGER)) WHERE platform = 'imessage';
CREATE INDEX IF NOT EXISTS idx_conversations_activity ON conversations (last_activity_at DESC);
CREATE INDEX IF NOT EXISTS idx_person_handles_person ON person_handles (person_id);
CREATE INDEX IF NOT EXISTS idx_cp_handle ON conversation_participants (handle_id);
CREATE UNIQUE INDEX IF NOT EXISTS idx_connections_identity
  ON connections (platform, external_id) WHERE external_id IS NOT NULL;
CREATE INDEX IF NOT EXISTS idx_connection_sources_conn ON connection_sources (connection_id);
CREATE INDEX IF NOT EXISTS idx_actions_status ON actions (status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_action_attempts_action ON action_attempts (action_id);
CREATE INDEX IF NOT EXISTS idx_action_attempts_state ON action_attempts (state);
CREATE INDEX IF NOT EXISTS idx_suggestions_status ON suggestions (status, created_at DESC);
CREATE INDEX IF NOT EXISTS idx_notifications_delivered ON notifications (delivered_at DESC);
CREATE INDEX IF NOT EXISTS idx_notifications_bundle ON notifications (bundle_id);
CREATE INDEX IF NOT EXISTS idx_notifications_enriched ON notifications (enriched, delivered_at DESC);
)sql";

// Order matters: both unlinked indexes need the connection_id columns added above them. SQLite has
// no IF NOT EXISTS for ADD COLUMN, so where the script already made the column, as with method,
// the statement fails with a duplicate-column error, as do all ten on a second pass; the runner
// has to expect that. A NOT NULL column needs a non-null default, which existing rows then show.
// Changing an index takes a new name, because IF NOT EXISTS would keep the old form. A row leaves
// a partial index once its connection_id is set. A size above the number of entries leaves null
// pointers at the end.
const std::array<const char*, 15> kMigrations = {
    "ALTER TABLE people ADD COLUMN contact_record_id INTEGER",
    "ALTER TABLE people ADD COLUMN contact_source_index INTEGER",
    "ALTER TABLE conversations ADD COLUMN connection_id TEXT",
    "ALTER TABLE messages ADD COLUMN connection_id TEXT",
    "ALTER TABLE connections ADD COLUMN method TEXT NOT NULL DEFAULT 'extension'",
    "ALTER TABLE conversations ADD COLUMN kind TEXT",
    "ALTER TABLE people ADD COLUMN designation TEXT",
    "ALTER TABLE connections ADD COLUMN workspace_hint TEXT",
    // Identity lives in connections and connection_sources now; nothing reads "accounts".
    "DROP TABLE IF EXISTS accounts",
    "ALTER TABLE actions ADD COLUMN from_connection_id TEXT",
    "ALTER TABLE suggestions ADD COLUMN result_ref TEXT",
    // The rows the connection-id backfill can still fill, found without reading every row: by
    // account, and those without one by platform, so rows of a platform with no connection here
    // are not read at every pass.
    "DROP INDEX IF EXISTS idx_conversations_unlinked",
    "DROP INDEX IF EXISTS idx_messages_unlinked",
    "CREATE INDEX IF NOT EXISTS idx_conversations_unlinked_by ON conversations "
    "(account_id, platform) WHERE connection_id IS NULL",
    "CREATE INDEX IF NOT EXISTS idx_messages_unlinked_by ON messages (account_id, platform) "
    "WHERE connection_id IS NULL",
};

}  // namespace local_state::schema
