/*
 * Holds the store's write lock from a second thread, so that a test can watch other connections
 * meet a busy store. The constructor blocks until hold() has reported held_ or error_ under
 * mutex_; the destructor releases and joins.
 */
#include "support/outside_writer.h"

#include <stdexcept>

#include "store/store_file.h"
#include "util/sqlite.h"

namespace testing_support {

OutsideWriter::OutsideWriter(std::chrono::milliseconds longest) {
  thread_ = std::thread([this, longest] { hold(longest); });
  std::unique_lock lock(mutex_);
  changed_.wait(lock, [&] { return held_ || !error_.empty(); });
  if (!error_.empty()) {
    // A constructor that throws never reaches its destructor, and destroying a joinable
    // std::thread ends the process, so the join happens here.
    lock.unlock();
    thread_.join();
    throw std::runtime_error("outside writer: " + error_);
  }
}

OutsideWriter::~OutsideWriter() {
  release();
  thread_.join();
}

void OutsideWriter::release() {
  std::lock_guard lock(mutex_);
  released_ = true;
  changed_.notify_all();
}

void OutsideWriter::hold(std::chrono::milliseconds longest) {
  auto db = util::sqlite::Database::open(local_state::store_path().string(), SQLITE_OPEN_READWRITE);
  util::Status begun = db ? db->set_busy_timeout(5'000) : util::fail(db.error());
  if (begun)
    begun = db->exec(
        "BEGIN IMMEDIATE; INSERT INTO settings (key, value) VALUES ('outside.writer', 'busy')");
  std::unique_lock lock(mutex_);
  if (!begun) {
    // The constructor knows a failure by a non-empty error_, so an empty message would leave it
    // waiting forever.
    error_ = begun.error().empty() ? "failed" : begun.error();
    changed_.notify_all();
    return;
  }
  held_ = true;
  changed_.notify_all();
  changed_.wait_for(lock, longest, [&] { return released_; });
  lock.unlock();
  (void)db->exec("ROLLBACK");
}

}  // namespace testing_support
