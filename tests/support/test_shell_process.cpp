/*
 * Starts the test shell as a child process, learns its port and token from the first line it
 * prints, and then drives it over HTTP. Commands and window queries carry the token in a header,
 * the event stream in its query string. stop(), wait() and kill() each end by clearing child_, so
 * only one of them may be called, and nothing that uses child_ may follow. terminate() merely
 * sends a signal and has to come before wait().
 */
#include "support/test_shell_process.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <sstream>

namespace testing_support {

namespace {
// Reads one line from `fd` within `timeout`; empty when the stream ends or the time passes.
std::string read_line(int fd, std::chrono::milliseconds timeout) {
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    // Waits in slices of 100 ms, so the deadline is looked at again even while nothing arrives.
    if (::poll(&p, 1, 100) <= 0) continue;
    char c;
    // Reading single bytes takes nothing beyond the line end out of the pipe. A last line that the
    // stream's end cuts off is dropped, not returned.
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  return {};
}
}  // namespace

std::unique_ptr<TestShellProcess> TestShellProcess::start(const std::string& zomet_home,
                                                          const std::string& home,
                                                          const std::vector<std::string>& args,
                                                          std::chrono::milliseconds timeout,
                                                          const std::string& program) {
  platform::SpawnOptions options;
  options.pipe_stdin = true;
  options.pipe_stdout = true;
  options.environment = {{"ZOMET_HOME", zomet_home}, {"HOME", home}};
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::ChildProcess::spawn(argv, options);
  if (!child) {
    ADD_FAILURE() << "cannot start the test shell: " << child.error();
    return nullptr;
  }
  std::string line = read_line((*child)->stdout_fd(), timeout);
  std::istringstream words(line);
  std::string listening, url, token_word, token;
  words >> listening >> url >> token_word >> token;
  // The words are read in order and the token comes last, so an empty token also reveals a line
  // that was cut short or never came.
  if (listening != "listening" || token.empty()) {
    ADD_FAILURE() << "the test shell did not announce itself: \"" << line << "\"";
    return nullptr;
  }
  auto shell = std::unique_ptr<TestShellProcess>(new TestShellProcess());
  shell->child_ = std::move(*child);
  // Searching from the end skips the colon after the scheme: a URL that ends in ":4100" gives port
  // 4100.
  shell->port_ = std::stoi(url.substr(url.rfind(':') + 1));
  shell->token_ = token;
  shell->client_ = std::make_unique<httplib::Client>("127.0.0.1", shell->port_);
  shell->client_->set_read_timeout(30, 0);
  return shell;
}

TestShellProcess::~TestShellProcess() {
  if (child_) stop();
}

util::Json TestShellProcess::invoke(const std::string& command, const util::Json& args) {
  util::Json body = {{"cmd", command}, {"args", args}};
  auto response = client_->Post("/invoke", {{"X-Zomet-Token", token_}}, util::dump_compact(body),
                                "application/json");
  if (!response || response->status != 200) return nullptr;
  return util::Json::parse(response->body);
}

util::Json TestShellProcess::invoke_text(const std::string& body) {
  auto response = client_->Post("/invoke", {{"X-Zomet-Token", token_}}, body, "application/json");
  if (!response) return nullptr;
  return util::parse_json(response->body).value_or(nullptr);
}

util::Json TestShellProcess::window() {
  auto response = client_->Get("/window", {{"X-Zomet-Token", token_}});
  if (!response || response->status != 200) return nullptr;
  return util::Json::parse(response->body);
}

int TestShellProcess::status_of(const std::string& path, const std::string& token) {
  httplib::Headers headers;
  if (!token.empty()) headers.emplace("X-Zomet-Token", token);
  auto response = client_->Get(path.c_str(), headers);
  // -1 means that no HTTP answer came at all, which keeps a broken connection apart from a refusal
  // with a status.
  return response ? response->status : -1;
}

util::Json TestShellProcess::next_event(const std::string& event,
                                        std::chrono::milliseconds timeout) {
  httplib::Client stream("127.0.0.1", port_);
  // Whole seconds plus one always lie past the deadline: 1500 ms gives 1 + 1 = 2 seconds. On a
  // silent stream the callback is not called, so this read timeout is what ends the request.
  stream.set_read_timeout(std::chrono::duration_cast<std::chrono::seconds>(timeout).count() + 1, 0);
  std::string buffer;
  util::Json found;
  auto deadline = std::chrono::steady_clock::now() + timeout;
  stream.Get(("/events?since=0&token=" + token_).c_str(), [&](const char* data, size_t length) {
    buffer.append(data, length);
    size_t end;
    // A chunk may hold several frames or only a piece of one. Bytes therefore gather in buffer and
    // are cut at the blank line that closes a frame, while an unfinished rest waits for the next
    // chunk.
    while ((end = buffer.find("\n\n")) != std::string::npos) {
      std::string frame = buffer.substr(0, end);
      buffer.erase(0, end + 2);
      auto name_end = frame.find('\n');
      // This counts on an event line followed by a single data line. For "event: tick" and then
      // "data: 5", name_end is 11, so the name is the 11 - 7 = 4 characters from position 7, and
      // the payload starts at 11 + 7 = 18.
      std::string name = frame.substr(7, name_end - 7);  // after "event: "
      std::string payload = frame.substr(name_end + 7);  // after "\ndata: "
      if (name == event) {
        found = {{"event", name}, {"data", util::Json::parse(payload)}};
        // Returning false makes the client cancel the request, which is how a match ends a stream
        // that would otherwise stay open.
        return false;
      }
    }
    return std::chrono::steady_clock::now() < deadline;
  });
  return found;
}

int TestShellProcess::stop() {
  child_->close_stdin();
  auto status = child_->wait(std::chrono::seconds(20));
  // Clearing the pointer also keeps the destructor from stopping the shell a second time.
  child_.reset();
  return status ? *status : -1;
}

void TestShellProcess::terminate() {
  ::kill(child_->pid(), SIGTERM);
}

int TestShellProcess::wait(std::chrono::milliseconds timeout) {
  auto status = child_->wait(timeout);
  child_.reset();
  return status ? *status : -1;
}

void TestShellProcess::kill() {
  child_->kill();
  child_.reset();
}

int run_second_launch(const std::string& zomet_home, const std::string& home,
                      const std::vector<std::string>& args) {
  platform::SpawnOptions options;
  options.environment = {{"ZOMET_HOME", zomet_home}, {"HOME", home}};
  std::vector<std::string> argv = {ZOMET_TEST_SHELL};
  argv.insert(argv.end(), args.begin(), args.end());
  auto child = platform::ChildProcess::spawn(argv, options);
  if (!child) return -1;
  // -1 covers a launch that could not start as well as one still running after 20 seconds.
  auto status = (*child)->wait(std::chrono::seconds(20));
  return status ? *status : -1;
}

}  // namespace testing_support
