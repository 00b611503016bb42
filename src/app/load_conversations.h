// The command that hands the interface its inbox: the conversations document, built on a store
// connection of its own after taking in any leftover bridge files.
#pragma once

#include <string>

#include "util/json.h"
#include "util/result.h"

namespace app {

// Opens its own store connection (not the shared one), imports leftover bridge files, repairs
// people's names, and answers the conversations document as a JSON string. The import and the
// repairs cannot make it fail. Errors: local_state::init's, the document's.
util::Result<util::OrderedJson> load_conversations();

}  // namespace app
