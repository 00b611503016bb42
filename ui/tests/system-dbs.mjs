// The macOS databases the local sources read, written under the test shell's home folder with the
// tables and columns the readers name (as tests/fixtures builds them for the C++ tests), through
// the sqlite3 program: the Messages history, an address-book source and the notification centre.
import { execFileSync } from "node:child_process";
import { mkdirSync } from "node:fs";
import { join } from "node:path";

const sqlite = (path, script) => execFileSync("sqlite3", [path], { input: script });
const quoted = (text) => `'${String(text).replaceAll("'", "''")}'`;

// Nanoseconds since 2001-01-01 UTC, the Messages database's time, of a time so many minutes ago.
const appleNanos = (minutesAgo) => (BigInt(Date.now() - minutesAgo * 60_000) - 978_307_200_000n) * 1_000_000n;

// "Library/Messages/chat.db" with one direct chat per entry of `chats`:
// {handle: "+15551230001", messages: [{text, minutesAgo, fromMe}]}.
export function writeChatDb(shell, chats) {
  const folder = join(shell.userHome, "Library", "Messages");
  mkdirSync(folder, { recursive: true });
  let script = `
    CREATE TABLE handle (ROWID INTEGER PRIMARY KEY AUTOINCREMENT UNIQUE, id TEXT NOT NULL,
      service TEXT NOT NULL DEFAULT 'iMessage', UNIQUE (id, service));
    CREATE TABLE chat (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
      chat_identifier TEXT, display_name TEXT);
    CREATE TABLE chat_handle_join (chat_id INTEGER, handle_id INTEGER, UNIQUE(chat_id, handle_id));
    CREATE TABLE message (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
      text TEXT, handle_id INTEGER DEFAULT 0, attributedBody BLOB, date INTEGER,
      date_read INTEGER, is_from_me INTEGER DEFAULT 0, cache_has_attachments INTEGER DEFAULT 0,
      associated_message_guid TEXT DEFAULT NULL, associated_message_type INTEGER DEFAULT 0,
      thread_originator_guid TEXT DEFAULT NULL);
    CREATE TABLE chat_message_join (chat_id INTEGER, message_id INTEGER, message_date INTEGER DEFAULT 0,
      PRIMARY KEY (chat_id, message_id));
    CREATE TABLE attachment (ROWID INTEGER PRIMARY KEY AUTOINCREMENT, guid TEXT UNIQUE NOT NULL,
      filename TEXT, uti TEXT, mime_type TEXT, transfer_name TEXT, is_sticker INTEGER DEFAULT 0);
    CREATE TABLE message_attachment_join (message_id INTEGER, attachment_id INTEGER,
      UNIQUE(message_id, attachment_id));
  `;
  let messageRow = 0;
  chats.forEach((chat, i) => {
    const row = i + 1;
    script += `INSERT INTO handle (ROWID, id) VALUES (${row}, ${quoted(chat.handle)});
      INSERT INTO chat (ROWID, guid, chat_identifier) VALUES (${row}, ${quoted(`iMessage;-;${chat.handle}`)}, ${quoted(chat.handle)});
      INSERT INTO chat_handle_join VALUES (${row}, ${row});`;
    for (const m of chat.messages) {
      messageRow += 1;
      const date = appleNanos(m.minutesAgo);
      script += `INSERT INTO message (ROWID, guid, text, handle_id, date, date_read, is_from_me)
          VALUES (${messageRow}, 'm-${messageRow}', ${quoted(m.text)}, ${m.fromMe ? 0 : row}, ${date}, 0, ${m.fromMe ? 1 : 0});
        INSERT INTO chat_message_join VALUES (${row}, ${messageRow}, ${date});`;
    }
  });
  sqlite(join(folder, "chat.db"), script);
}

// One address-book source, "Sources/<name>/AddressBook-v22.abcddb", holding `contacts`:
// {id, first, last, emails: [], phones: []}. Rows added by a later call join the same source.
export function writeAddressBook(shell, contacts, name = "A") {
  const folder = join(shell.userHome, "Library", "Application Support", "AddressBook", "Sources", name);
  mkdirSync(folder, { recursive: true });
  let script = `
    CREATE TABLE IF NOT EXISTS ZABCDRECORD (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
      ZFIRSTNAME VARCHAR, ZLASTNAME VARCHAR, ZORGANIZATION VARCHAR);
    CREATE TABLE IF NOT EXISTS ZABCDPHONENUMBER (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
      ZOWNER INTEGER, ZFULLNUMBER VARCHAR);
    CREATE TABLE IF NOT EXISTS ZABCDEMAILADDRESS (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
      ZOWNER INTEGER, ZADDRESS VARCHAR);
    CREATE TABLE IF NOT EXISTS ZABCDSOCIALPROFILE (Z_PK INTEGER PRIMARY KEY, Z_ENT INTEGER, Z_OPT INTEGER,
      ZOWNER INTEGER, ZORDERINGINDEX INTEGER, ZSERVICENAME VARCHAR, ZUSERNAME VARCHAR, ZURLSTRING VARCHAR,
      ZUNIQUEID VARCHAR);
  `;
  for (const c of contacts) {
    script += `INSERT INTO ZABCDRECORD (Z_PK, ZFIRSTNAME, ZLASTNAME) VALUES (${c.id}, ${quoted(c.first)}, ${quoted(c.last ?? "")});`;
    for (const address of c.emails ?? []) script += `INSERT INTO ZABCDEMAILADDRESS (ZOWNER, ZADDRESS) VALUES (${c.id}, ${quoted(address)});`;
    for (const number of c.phones ?? []) script += `INSERT INTO ZABCDPHONENUMBER (ZOWNER, ZFULLNUMBER) VALUES (${c.id}, ${quoted(number)});`;
  }
  sqlite(join(folder, "AddressBook-v22.abcddb"), script);
}

// The notification centre's "Library/Group Containers/group.com.apple.usernoted/db2/db" with its
// tables and no record.
export function writeNotificationDb(shell) {
  const folder = join(shell.userHome, "Library", "Group Containers", "group.com.apple.usernoted", "db2");
  mkdirSync(folder, { recursive: true });
  sqlite(
    join(folder, "db"),
    `CREATE TABLE app (app_id INTEGER PRIMARY KEY, identifier VARCHAR);
     CREATE TABLE record (rec_id INTEGER PRIMARY KEY, app_id INTEGER, uuid BLOB, data BLOB,
       request_date REAL, delivered_date REAL, presented BOOL);`,
  );
}

// One value read from the application's store.
export const storeValue = (shell, query) =>
  execFileSync("sqlite3", [join(shell.home, "data", "zomet.db"), query]).toString().trim();
