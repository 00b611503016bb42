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
  auto row = data_version_->bind().and_then([this] { return data_version_->step(); });
  std::optional<int64_t> version;
  if (row && *row) {
    if (auto value = data_version_->integer(0)) version = *value;
  }
  // Reset at once: a statement left on its row would keep a read transaction open, and with it
  // the log from being written again from its start.
  (void)data_version_->reset();
  if (!version) return std::nullopt;
  return Point{openings_, *version};
}

}  // namespace app
