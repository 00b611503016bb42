#include "app/messages_fingerprint.h"

#include "sources/imessage.h"

namespace app {

std::optional<MessagesFingerprint::Point> MessagesFingerprint::now() {
  if (connection_ && connection_->file_replaced()) {
    data_version_.reset();
    connection_.reset();
  }
  if (!connection_) {
    auto opened = imessage::open_chat_db(database_);
    if (!opened) return Point{};
    // A writer's lock is not waited for: the refresh that follows waits for it, or fails and is
    // tried again.
    (void)opened->set_busy_timeout(0);
    auto statement = opened->prepare("PRAGMA data_version");
    if (!statement) return std::nullopt;
    connection_.emplace(std::move(*opened));
    data_version_.emplace(std::move(*statement));
    ++openings_;
  }
  const std::optional<int64_t> version = util::sqlite::read_data_version(*data_version_);
  if (!version) return std::nullopt;
  return Point{openings_, *version};
}

}  // namespace app
