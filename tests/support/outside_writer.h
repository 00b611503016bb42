// Another connection to the store in the middle of a write transaction, as a program ingesting a
// large snapshot is: BEGIN IMMEDIATE and one row not yet committed, held on a thread of its own.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>

namespace testing_support {

class OutsideWriter {
 public:
  // Returns once the write lock of the store ("data/zomet.db", which must exist) is held; it is
  // held until release() or for `longest`, whichever comes first, and then rolled back.
  explicit OutsideWriter(std::chrono::milliseconds longest = std::chrono::seconds(8));
  ~OutsideWriter();
  OutsideWriter(const OutsideWriter&) = delete;
  OutsideWriter& operator=(const OutsideWriter&) = delete;

  void release();

 private:
  void hold(std::chrono::milliseconds longest);

  std::mutex mutex_;
  std::condition_variable changed_;
  bool held_ = false;
  bool released_ = false;
  std::string error_;
  std::thread thread_;
};

}  // namespace testing_support
