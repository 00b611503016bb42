// Makes background changes visible: on the feed's store connection (brought up to date as an
// opening would), imports leftover bridge files,
// sends the conversations document to the interface as "conversations-updated" unless the page
// holds it already (ConversationsFeed) and pushes the connection plans. Reports nothing; a store
// that cannot be reached ends it silently.
#pragma once

#include "app/application.h"

namespace app {

void ingest_and_emit(Application& application);

}  // namespace app
