#include "channels/sidecar.h"

#include <condition_variable>
#include <functional>
#include <future>
#include <map>
#include <mutex>

#include "platform/line_pump.h"
#include "platform/process.h"
#include "util/guarded.h"
#include "util/log.h"
#include "util/text.h"

namespace sidecar {

namespace {
constexpr const char* kLog = "sidecar";
using Outcome = util::Result<util::Json>;
}  // namespace

std::optional<uint64_t> reply_id(const util::Json& line) {
  if (!line.is_object()) return std::nullopt;
  auto it = line.find("id");
  if (it == line.end()) return std::nullopt;
  if (it->is_number_unsigned()) return it->get<uint64_t>();
  if (it->is_number_integer() && it->get<int64_t>() >= 0)
    return static_cast<uint64_t>(it->get<int64_t>());
  return std::nullopt;
}

std::string fill(std::string_view text, std::string_view value) {
  std::string out(text);
  if (auto at = out.find("{}"); at != std::string::npos) out.replace(at, 2, value);
  return out;
}

std::string seconds_text(std::chrono::milliseconds duration) {
  auto ms = duration.count();
  std::string text = std::to_string(ms / 1000);
  if (ms % 1000 != 0) {
    std::string fraction = std::to_string(1000 + ms % 1000).substr(1);
    while (fraction.back() == '0') fraction.pop_back();
    text += "." + fraction;
  }
  return text + "s";
}

// What the client shares with its reader thread: the waiting requests and the alive flag.
struct SidecarClient::Shared {
  ClientTexts texts;
  LineHandler on_line;
  std::function<void()> on_output_end;
  bool skip_unreadable_lines = false;
  // Ends the program once the client is dead; empty when the program is left to its holder.
  std::function<void()> end_program;
  std::shared_ptr<std::atomic<bool>> alive = std::make_shared<std::atomic<bool>>(true);
  std::shared_ptr<std::atomic<bool>> reading = std::make_shared<std::atomic<bool>>(true);
  std::mutex reading_mutex;
  std::condition_variable reading_ended;
  std::mutex pending_mutex;
  std::map<uint64_t, std::promise<Outcome>> pending;

  // Removes the request and answers `outcome` to it when it still waits. The answer is given
  // after the lock is let go, so the woken caller's next request does not wait for this thread.
  void deliver(uint64_t id, Outcome outcome) {
    std::promise<Outcome> reply;
    {
      std::lock_guard<std::mutex> lock(pending_mutex);
      auto it = pending.find(id);
      if (it == pending.end()) return;
      reply = std::move(it->second);
      pending.erase(it);
    }
    reply.set_value(std::move(outcome));
  }

  void forget(uint64_t id) {
    std::lock_guard<std::mutex> lock(pending_mutex);
    pending.erase(id);
  }

  // One line of the program's output; false ends the reading (a line that is not UTF-8, unless
  // such lines are skipped).
  bool read_line(std::string_view raw) {
    if (auto bad = util::text::first_invalid_utf8(raw)) {
      if (!skip_unreadable_lines) return false;
      util::log::warn(kLog, "line skipped: not UTF-8 (byte {} of {})", *bad, raw.size());
      return true;
    }
    std::string_view line = util::text::trim_white_space(raw);
    if (line.empty()) return true;
    auto json = util::parse_json(line);
    if (skip_unreadable_lines && (!json || !json->is_object())) {
      util::log::warn(kLog, "line skipped: not a JSON object ({} bytes)", raw.size());
      return true;
    }
    if (!json) return true;
    if (on_line && on_line(*json)) return true;
    auto id = reply_id(*json);
    if (!id) return true;
    auto ok = json->find("ok");
    if (ok != json->end() && ok->is_boolean() && ok->get<bool>()) {
      auto result = json->find("result");
      deliver(*id, result == json->end() ? util::Json() : std::move(*result));
    } else {
      const std::string* error = util::string_member(*json, "error");
      deliver(*id, util::fail(error ? *error : texts.default_error));
    }
    return true;
  }

  // The output ended: the client is dead, and every waiting request hears why.
  void output_ended() {
    alive->store(false);
    {
      std::lock_guard<std::mutex> lock(pending_mutex);
      for (auto& [id, reply] : pending) reply.set_value(util::fail(texts.exited));
      pending.clear();
    }
    {
      std::lock_guard<std::mutex> lock(reading_mutex);
      reading->store(false);
    }
    reading_ended.notify_all();
    if (on_output_end) on_output_end();
    if (end_program) end_program();
  }
};

// The program itself and the means of writing to and reading from it.
struct SidecarClient::Child {
  util::Guarded<std::unique_ptr<platform::ChildProcess>> process;
  int pid = -1;
  int stdin_fd = -1;  // owned by the process
  std::timed_mutex stdin_mutex;
  bool kill_clears_alive = false;
  std::unique_ptr<platform::LinePump> pump;

  explicit Child(std::unique_ptr<platform::ChildProcess> child) : process(std::move(child)) {}
};

util::Result<std::shared_ptr<SidecarClient>> SidecarClient::spawn(ClientSpec spec) {
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.pipe_stderr = true;
  options.environment = std::move(spec.environment);
  auto process = platform::ChildProcess::spawn(spec.argv, options);
  if (!process) return util::fail(fill(spec.texts.spawn_failed, process.error()));

  auto shared = std::make_shared<Shared>();
  shared->texts = std::move(spec.texts);
  shared->on_line = std::move(spec.on_line);
  shared->on_output_end = std::move(spec.on_output_end);
  shared->skip_unreadable_lines = spec.skip_unreadable_lines;
  auto child = std::make_unique<Child>(std::move(*process));
  if (spec.end_program_when_dead) {
    // The pump that calls this is destroyed before the process it ends.
    shared->end_program = [process = &child->process, grace = *spec.end_program_when_dead] {
      if (auto running = process->lock()) (**running)->terminate(grace);
    };
  }
  platform::ChildProcess& running = ***child->process.lock();
  child->pid = running.pid();
  child->stdin_fd = running.stdin_fd();
  child->kill_clears_alive = spec.kill_clears_alive;

  platform::LinePump::Handlers handlers;
  handlers.out_line = [shared](std::string_view line) { return shared->read_line(line); };
  handlers.out_end = [shared] { shared->output_ended(); };
  if (spec.on_error_line) handlers.err_line = std::move(spec.on_error_line);
  auto pump = platform::LinePump::start(running.stdout_fd(), running.stderr_fd(),
                                        std::move(handlers), running.pid());
  if (!pump) return util::fail(fill(shared->texts.spawn_failed, pump.error()));
  child->pump = std::move(*pump);
  // The pump reads copies; closing these makes the pump's the only read ends, so a program
  // whose output is no longer read fails its writes instead of stalling.
  running.close_stdout();
  running.close_stderr();
  return std::shared_ptr<SidecarClient>(new SidecarClient(std::move(shared), std::move(child)));
}

SidecarClient::SidecarClient(std::shared_ptr<Shared> shared, std::unique_ptr<Child> child)
    : shared_(std::move(shared)), child_(std::move(child)) {}

SidecarClient::~SidecarClient() {
  if (auto process = child_->process.lock()) (**process)->kill();
  child_->pump.reset();
}

util::Result<util::Json> SidecarClient::fail_request(uint64_t id, util::Error error) {
  shared_->forget(id);
  shared_->alive->store(false);
  if (shared_->end_program) shared_->end_program();
  return util::fail(std::move(error));
}

util::Result<util::Json> SidecarClient::request(std::string_view action, const util::Json& payload,
                                                const std::optional<std::string>& stream_id,
                                                std::chrono::milliseconds timeout) {
  const ClientTexts& texts = shared_->texts;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::future<Outcome> reply;
  uint64_t id = 0;
  {
    // Checked under the lock that the end of the output takes after clearing the flag: a request
    // registered after that end would never be answered.
    std::lock_guard<std::mutex> lock(shared_->pending_mutex);
    if (!shared_->alive->load()) return util::fail(texts.not_running);
    id = next_id_.fetch_add(1);
    reply = shared_->pending[id].get_future();
  }
  // Written key by key in sorted order, so the payload is not copied into a request object.
  std::string line = "{\"action\":" + util::dump_compact(util::Json(action)) +
                     ",\"id\":" + std::to_string(id) +
                     ",\"payload\":" + util::dump_compact(payload);
  if (stream_id) line += ",\"streamId\":" + util::dump_compact(util::Json(*stream_id));
  line += "}\n";
  const auto timed_out = [&] {
    return util::Error(fill(texts.timed_out, seconds_text(timeout)), util::ErrorCode::timed_out);
  };
  {
    std::unique_lock<std::timed_mutex> writing(child_->stdin_mutex, deadline);
    if (!writing.owns_lock()) return fail_request(id, timed_out());
    auto written = platform::write_before(child_->stdin_fd, line, deadline);
    if (!written)
      return fail_request(id, written.error().code() == util::ErrorCode::timed_out
                                  ? timed_out()
                                  : util::Error(fill(texts.write_failed, written.error())));
  }
  if (reply.wait_until(deadline) != std::future_status::ready) return fail_request(id, timed_out());
  try {
    return reply.get();
  } catch (const std::future_error&) {
    return fail_request(id, texts.disconnected);
  }
}

void SidecarClient::kill() {
  if (child_->kill_clears_alive) shared_->alive->store(false);
  auto process = child_->process.lock();
  if (!process) {
    util::log::warn(kLog, "kill skipped: {}", process.error());
    return;
  }
  (**process)->kill();
}

void SidecarClient::terminate(std::chrono::milliseconds grace) {
  if (child_->kill_clears_alive) shared_->alive->store(false);
  auto process = child_->process.lock();
  if (!process) {
    util::log::warn(kLog, "terminate skipped: {}", process.error());
    return;
  }
  (**process)->terminate(grace);
}

bool SidecarClient::alive() const {
  return shared_->alive->load();
}

std::shared_ptr<const std::atomic<bool>> SidecarClient::alive_flag() const {
  return shared_->alive;
}

std::shared_ptr<const std::atomic<bool>> SidecarClient::reading_flag() const {
  return shared_->reading;
}

bool SidecarClient::wait_for_output_end(std::chrono::steady_clock::time_point deadline) const {
  std::unique_lock<std::mutex> lock(shared_->reading_mutex);
  return shared_->reading_ended.wait_until(lock, deadline,
                                           [&] { return !shared_->reading->load(); });
}

int SidecarClient::pid() const {
  return child_->pid;
}

}  // namespace sidecar
