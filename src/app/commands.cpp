/*
 * Builds the table that ties each command name to its function and to the specs that read its
 * arguments. Rows come in three shapes: store_command runs its function on the shared AppState
 * connection under the lock, own_connection_command opens a connection for the call, and plain
 * command passes on what its specs fetch, such as a state, the application or nothing. Some
 * functions are wrapped on the way, to turn a plain value into a Result or to push connection
 * plans after a change.
 */
#include "app/commands.h"

#include "app/action_approval.h"
#include "app/contact_linking.h"
#include "app/contacts_commands.h"
#include "app/debug_bundle.h"
#include "app/declared_sources.h"
#include "app/imessage_commands.h"
#include "app/intelligence_commands.h"
#include "app/ledger_commands.h"
#include "app/lifecycle.h"
#include "app/load_conversations.h"
#include "app/person_suggestions.h"
#include "app/reset.h"
#include "app/whatsapp.h"
#include "app/with_store.h"
#include "bridge/extension_commands.h"
#include "bridge/host_files.h"
#include "bridge/registration.h"
#include "channels/email_sync.h"
#include "channels/gog.h"
#include "sources/imessage_sync.h"
#include "sources/notifications.h"
#include "store/connections.h"
#include "store/conversation_count.h"
#include "store/merges.h"
#include "store/notifications.h"
#include "store/people.h"
#include "store/queries.h"
#include "store/settings.h"
#include "store/statuses.h"
#include "store/suggestions.h"
#include "util/files.h"
#include "util/paths.h"

namespace app {

namespace {
using namespace args;
namespace store = local_state::commands;

// The text serves the error for a state not yet registered; the lookup itself goes by the type
// AppState, so changing the string changes no lookup.
const State<AppState> kAppState{"AppState"};

// A row whose function runs on the AppState connection under its lock.
template <class F, class... Specs>
Command store_command(std::string name, F fn, Specs... specs) {
  // Puts kAppState ahead of the row's own specs, so the lambda gets the state first and then the
  // values in the order of `specs`. For set_setting that makes the call fn(db, key, value), though
  // the row names only the two texts. A missing AppState is answered before fn runs.
  return command(
      std::move(name),
      [fn](AppState& state, auto&&... values) {
        // The lock covers the whole of fn, so a slow fn delays every other user of the connection,
        // and fn must work with the `db` it is given rather than lock state.db again. The values
        // reach it as lvalues.
        return with_store(state, [&](local_state::Connection& db) { return fn(db, values...); });
      },
      kAppState, specs...);
}

// A row whose function runs on a connection of its own: a read of the whole people directory
// would otherwise hold the AppState connection, and every store command behind it, while it runs.
template <class F>
Command own_connection_command(std::string name, F fn) {
  // The return type is spelled out because the two failing and succeeding returns differ in type
  // and could not be deduced. With App{} as the only spec, these rows read no arguments and need
  // no AppState. fn does not hold the shared lock, so background threads may write to the store
  // while it reads.
  return command(
      std::move(name),
      [fn](Application& application) -> decltype(fn(std::declval<local_state::Connection&>())) {
        // Passing store_openings() lets init tell that a store file this process opened before is
        // now gone from its path, and not make it anew. The connection is a local and lasts for
        // this call only.
        auto db = local_state::init(application.store_openings());
        if (!db) return util::fail(db.error());
        return fn(*db);
      },
      App{});
}

// A change of connections is followed, under the same lock, by fresh plans for every profile.
template <class F>
auto then_push_plans(F fn) {
  // Has to be wrapped by store_command, as the rows that add, remove and update a connection do:
  // its lock is still held when the plans go out, so no other user of the shared connection can
  // change the rows in between.
  return [fn](local_state::Connection& db, auto&&... values) {
    auto result = fn(db, values...);
    // A failed change pushes nothing. What the push returns is not looked at: the page gets the
    // answer of the change itself, so an added connection is answered as a success even if a
    // profile could not be told.
    if (result) native_messaging::push_plan_to_all_instances(db);
    return result;
  };
}

// When the call comes through CommandQueue, it is itself marked busy until this returns, so
// waiting in here for all busy work to end would be waiting for itself.
util::Status restart_app(Application& application) {
  // The sidecar processes end first, so a new instance never shares the WhatsApp bridge's
  // credentials folder with the old one's bridge.
  exit_step(application);
  application.shell().restart();
  return {};
}

// Wraps the value of a call that reports no failure of its own, such as get_data_paths or
// gog_status, as a successful Result, so its row answers in the same form as those that can fail.
// Trouble inside such a call can show only in the value.
template <class T>
util::Result<T> always(T value) {
  return value;
}
}  // namespace

// The quoted keys are a contract with the page: after a rename, a required argument fails with
// missing_key, while an optional one silently reads as absent. Specs match parameters by position,
// so two of the same kind, such as fromId and intoId of merge_people, can be swapped without a
// compile error. Names count elsewhere too: CommandQueue::submit sends exactly
// "load_conversations" to its second lane, so renaming that row would put the reload among the
// user's commands.
std::vector<Command> command_table() {
  return {
      // Store and shell.
      store_command("add_connection", then_push_plans(store::add_connection), Text{"platform"},
                    OptText{"method"}, OptText{"label"}, OptText{"category"},
                    OptText{"workspaceHint"}),
      store_command("add_endpoint", store::add_endpoint, Text{"name"}, Text{"platform"},
                    OptText{"conversationId"}, OptText{"accountId"}, OptText{"kind"},
                    OptText{"capabilities"}),
      store_command("count_conversations",
                    [](local_state::Connection& db) {
                      // map touches only a success, so a count of 42 becomes the JSON number 42
                      // and an error passes through unchanged.
                      return local_state::count_conversations(db).map(
                          [](int64_t count) { return util::Json(count); });
                    }),
      store_command("db_get_messages", store::db_get_messages, Text{"platform"},
                    Text{"conversationId"}, OptI64{"limit"}),
      store_command("db_get_person", store::db_get_person, Text{"personId"}),
      store_command("db_list_conversations", store::db_list_conversations, OptText{"platform"},
                    OptI64{"limit"}),
      store_command("db_list_people", store::db_list_people, OptI64{"limit"}, OptText{"filter"},
                    OptText{"search"}, OptI64{"offset"}),
      store_command("db_person_for_conversation", store::db_person_for_conversation,
                    Text{"platform"}, Text{"conversationId"}),
      store_command("db_person_messages", store::db_person_messages, Text{"personId"},
                    OptI64{"limit"}),
      store_command("get_conversation_statuses", store::get_conversation_statuses),
      command("export_debug_bundle", export_debug_bundle, kAppState),
      command("get_data_paths", [] { return always(paths::get_data_paths()); }),
      store_command("get_setting", local_state::get_setting, Text{"key"}),
      store_command("list_connections", store::list_connections),
      store_command("list_endpoints", store::list_endpoints),
      own_connection_command("list_merge_suggestions", store::list_merge_suggestions),
      store_command("list_source_labels", local_state::list_source_labels),
      command("load_conversation_changes", load_conversation_changes,
              State<ConversationsFeed>{"ConversationsFeed"}),
      command("load_conversations", load_conversations,
              State<ConversationsFeed>{"ConversationsFeed"}),
      command("load_newest_conversations", load_newest_conversations,
              State<ConversationsFeed>{"ConversationsFeed"}),
      store_command("merge_people", store::merge_people, Text{"fromId"}, Text{"intoId"}),
      store_command("purge_excluded_conversation", store::purge_excluded_conversation,
                    Text{"platform"}, Text{"conversationId"}),
      command(
          "read_file", [](const std::string& path) { return util::files::read_file(path); },
          Text{"path"}),
      store_command("remove_connection", then_push_plans(store::remove_connection), Text{"id"}),
      command("reset_store", reset_store, kAppState, State<WhatsAppState>{"WhatsAppState"}),
      command("restart_app", restart_app, App{}),
      store_command("set_conversation_status", store::set_conversation_status, Text{"platform"},
                    Text{"conversationId"}, Text{"status"}),
      store_command("set_person_designation", store::set_person_designation, Text{"personId"},
                    OptText{"designation"}),
      store_command("set_setting", local_state::set_setting, Text{"key"}, Text{"value"}),
      store_command("set_source_label", local_state::set_source_label, Text{"profileId"},
                    Text{"label"}),
      own_connection_command("suggest_person_merges", store::suggest_person_merges),
      store_command("update_connection", then_push_plans(store::update_connection), Text{"id"},
                    Json{"update"}),
      store_command("update_endpoint", store::update_endpoint, Text{"id"}, OptText{"name"},
                    OptText{"capabilities"}, OptBool{"enabled"}),

      // Browser extension bridge.
      command("forget_extension_instance", forget_extension_instance, kAppState, Text{"profileId"}),
      command("list_extension_instances",
              [] { return always(util::Json(native_messaging::list_instances())); }),
      store_command("list_notifications", store::list_notifications, OptU32{"limit"},
                    OptText{"bundle"}, OptText{"source"}, OptBool{"includeMuted"}),
      store_command("mark_notification_handled", store::mark_notification_handled, Text{"id"}),
      command("native_messaging_status",
              [] { return always(native_messaging::native_messaging_status()); }),
      command("open_chrome_extensions", native_messaging::open_chrome_extensions),
      command("open_extension_folder", native_messaging::open_extension_folder),
      command("ping_extension", native_messaging::ping_extension, Text{"profileId"}),
      command(
          "push_connection_plan",
          [](AppState& state, const std::string& profile_id) {
            // Hands over state.db itself, not a locked connection, so no lock is held on entry and
            // push_connection_plan has to take it. A store_command row would pass a connection
            // instead and hold the lock throughout.
            return native_messaging::push_connection_plan(state.db, profile_id);
          },
          kAppState, Text{"profileId"}),
      command(
          "recent_activity",
          [](std::optional<uint64_t> limit) {
            // An absent or null limit arrives as nullopt and is left for recent_activity to
            // settle; -1 or 2.5 does not get this far, as OptSize answers it with wrong_kind.
            return always(native_messaging::recent_activity(limit));
          },
          OptSize{"limit"}),
      command("reload_extension", native_messaging::reload_extension, Text{"profileId"}),
      command("remove_browser_and_connections", remove_browser_and_connections, kAppState,
              Text{"profileId"}),
      command(
          "request_conversation_fetch",
          [](AppState& state, const std::string& platform, const std::string& conversation_id) {
            // Text checks the kind and not the content, so an empty platform or id still reaches
            // this call; a rule on either has to be kept further in.
            return native_messaging::request_conversation_fetch(state.db, platform,
                                                                conversation_id);
          },
          kAppState, Text{"platform"}, Text{"conversationId"}),
      command("request_extension_fetch", native_messaging::request_extension_fetch,
              Text{"profileId"}, Texts{"platforms"}),
      command("set_primary_source", set_primary_source, kAppState, Text{"connectionId"},
              Text{"chromeProfileId"}),
      command("setup_native_messaging", native_messaging::setup_native_messaging,
              Text{"extensionId"}),

      // Messages.
      command("connect_imessage", connect_imessage, App{}, kAppState),
      command("disconnect_imessage", disconnect_imessage, kAppState),
      command("full_disk_access_status",
              [] { return always(imessage::full_disk_access_status()); }),
      command("open_fda_settings", imessage::open_fda_settings),
      command("sync_imessage", sync_imessage, App{}, OptU32{"days"}, OptU32{"limit"},
              OptU32{"messagesPerChat"}),

      // Notification centre.
      command("notification_stream_status",
              [] { return always(notifications::notification_stream_status()); }),

      // Address book and contact links.
      command("add_social_profile", add_social_profile, I64{"recordId"}, Size{"sourceIndex"},
              Text{"service"}, Text{"username"}, OptText{"url"}),
      command("apply_contact_seed", apply_contact_seed, kAppState),
      command("contacts_status", contacts_status, kAppState),
      command("disable_contacts", disable_contacts, kAppState),
      command("enable_contacts", enable_contacts, kAppState),
      command("link_contact", link_contact, kAppState, Text{"platform"}, Text{"participantId"},
              OptText{"participantName"}, OptText{"participantUsername"}, I64{"recordId"},
              I64{"sourceIndex"}, OptBool{"writeBack"}),
      command("preview_contact_seed", preview_contact_seed, kAppState),
      command("resolve_contacts", resolve_contacts),
      command("search_contacts", search_contacts, Text{"query"}, OptSize{"limit"}),
      command("suggest_person_matches", suggest_person_matches, Text{"name"}, OptText{"platform"},
              OptText{"handle"}, OptText{"context"}),

      // Intelligence program.
      command("draft_reply", draft_reply, State<SidecarState>{"SidecarState"}, kAppState,
              Text{"data"}, Text{"platform"}, Text{"conversationId"}, OptText{"context"},
              OptText{"instruction"}, OptText{"tone"}, OptText{"signature"}, OptText{"streamId"}),
      command("intelligence_status", [] { return always(intelligence_status()); }),
      command("triage_conversations", triage_conversations, State<SidecarState>{"SidecarState"},
              Text{"data"}, OptText{"context"}),

      // WhatsApp bridge.
      command("whatsapp_connect", whatsapp_connect, State<WhatsAppState>{"WhatsAppState"},
              kAppState),
      command("whatsapp_disconnect", whatsapp_disconnect, State<WhatsAppState>{"WhatsAppState"}),
      command("whatsapp_fetch_history", whatsapp_fetch_history,
              State<WhatsAppState>{"WhatsAppState"}, Text{"conversationId"}, OptU32{"count"}),
      command("whatsapp_relink", whatsapp_relink, State<WhatsAppState>{"WhatsAppState"}),
      command("whatsapp_status", whatsapp_status, State<WhatsAppState>{"WhatsAppState"}),
      command(
          "whatsapp_unlink",
          [](WhatsAppState& whatsapp, AppState& state) { return whatsapp_unlink(whatsapp, state); },
          State<WhatsAppState>{"WhatsAppState"}, kAppState),

      // Gmail.
      command(
          "connect_email",
          [](AppState& state, const std::string& address) {
            // state.db goes in unlocked, so background threads such as the approved-actions
            // executor can use the store until connect_email locks it.
            return email::connect_email(state.db, address);
          },
          kAppState, Text{"address"}),
      command(
          "disconnect_email",
          [](AppState& state, const std::string& address) {
            return email::disconnect_email(state.db, address);
          },
          kAppState, Text{"address"}),
      command("gog_auth_list", email::list_accounts),
      command("gog_status", [] { return always(email::gog_status()); }),
      command(
          "sync_email",
          [](Application& application, const std::optional<std::string>& address) {
            // Takes the application and not AppState, since sync_email wants the record of opened
            // store files rather than the shared connection; the row therefore works without a
            // registered AppState. A missing address comes through as nullopt, distinct from an
            // empty string.
            return email::sync_email(application.store_openings(), address);
          },
          App{}, OptText{"address"}),

      // Agent ledger and approval.
      store_command("add_action", ledger::add_action, OptText{"createdBy"}, Text{"actionType"},
                    OptText{"sourcePlatform"}, OptText{"sourceConversationId"},
                    OptText{"sourceMessageId"}, OptText{"fromConnectionId"}, OptText{"targetKind"},
                    OptText{"targetRef"}, OptText{"payload"}),
      store_command("add_suggestion", ledger::add_suggestion, Text{"suggestionType"},
                    OptText{"subjectKind"}, OptText{"subjectRef"}, OptText{"proposedJson"},
                    OptText{"rationale"}, OptFloat{"confidence"}, OptText{"source"}),
      command("approve_action", approve_action, kAppState, State<WhatsAppState>{"WhatsAppState"},
              Text{"id"}, Bool{"approve"}),
      store_command("list_actions", ledger::list_actions, OptText{"status"}, OptI64{"limit"}),
      store_command("list_suggestions", local_state::list_suggestions, OptText{"status"}),
      store_command("resolve_suggestion", local_state::resolve_suggestion, Text{"id"},
                    Text{"outcome"}),
      store_command("update_action_payload", local_state::update_action_payload, Text{"id"},
                    Text{"payload"}),
  };
}

}  // namespace app
