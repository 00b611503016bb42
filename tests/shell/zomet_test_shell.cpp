// zomet-test-shell: the desktop application built and set up exactly as it ships, on the headless
// shell, with its command dispatcher served over HTTP on 127.0.0.1 for black-box and browser
// tests. Never installed.
//
//   stdout, once set up:  listening http://127.0.0.1:PORT token TOKEN
//   POST /invoke          header X-Zomet-Token; body {"cmd": NAME, "args": {...}}
//                         -> {"ok": true, "value": ...} or {"ok": false, "error": TEXT}
//   GET /events           server-sent events: "event: NAME" and "data: PAYLOAD" per event, from
//                         the ones emitted after the request (or after the first N with since=N)
//   GET /window           {"requests": [...], "visible": bool}
//   GET /index.html and the script bundle under /assets/: the embedded interface, from the same
//                         table the window serves (no token: the page carries it as "#token=…")
// The token may also come as the query parameter "token". It ends (through the exit step) on
// SIGTERM or when its standard input closes.
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <future>
#include <thread>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "platform/asset_table.h"
#include "platform/headless_shell.h"
#include "util/json.h"

namespace {

std::string random_token() {
  std::ifstream random("/dev/urandom", std::ios::binary);
  unsigned char bytes[16] = {};
  random.read(reinterpret_cast<char*>(bytes), sizeof bytes);
  std::string token;
  for (unsigned char b : bytes) token += fmt::format("{:02x}", b);
  return token;
}

class TestShell : public platform::HeadlessShell {
 public:
  TestShell() : token_(random_token()) {
    server_.Post("/invoke", [this](const httplib::Request& request, httplib::Response& response) {
      if (!authorised(request, response)) return;
      invoke(request, response);
    });
    server_.Get("/events", [this](const httplib::Request& request, httplib::Response& response) {
      if (!authorised(request, response)) return;
      size_t since = request.has_param("since")
                         ? std::strtoul(request.get_param_value("since").c_str(), nullptr, 10)
                         : event_count();
      stream_events(response, since);
    });
    server_.Get("/window", [this](const httplib::Request& request, httplib::Response& response) {
      if (!authorised(request, response)) return;
      util::Json state = {{"requests", window_requests()}, {"visible", *is_window_visible()}};
      response.set_content(util::dump_compact(state), "application/json");
    });
    server_.Get(R"(/(index\.html|assets/[^/]+))",
                [](const httplib::Request& request, httplib::Response& response) {
                  serve_asset(request.path, response);
                });
    port_ = server_.bind_to_any_port("127.0.0.1");
  }

  // Set up by now: serve, announce, and wait for exit.
  int run() override {
    if (port_ < 0) {
      std::fputs("zomet-test-shell: cannot listen on 127.0.0.1\n", stderr);
      return 1;
    }
    std::atomic<bool> listen_returned{false};
    std::thread server([this, &listen_returned] {
      server_.listen_after_bind();
      listen_returned = true;
    });
    std::printf("listening http://127.0.0.1:%d token %s\n", port_, token_.c_str());
    std::fflush(stdout);
    int status = HeadlessShell::run();
    stopping_ = true;
    // Only a listening server hears stop(): one whose thread has not reached listening yet (the
    // input may end at once) is waited for.
    while (!server_.is_running() && !listen_returned)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    server_.stop();
    server.join();
    return status;
  }

 private:
  static void serve_asset(const std::string& path, httplib::Response& response) {
    const platform::Asset* asset = platform::find_asset(platform::embedded_assets(), path);
    auto content = asset ? platform::decompress(*asset)
                         : util::Result<std::string>(util::fail("Not found: " + path));
    if (!content) {
      response.status = 404;
      response.set_content(content.error(), "text/plain");
      return;
    }
    response.set_content(*content, std::string(asset->mime));
  }

  bool authorised(const httplib::Request& request, httplib::Response& response) {
    std::string given = request.has_header("X-Zomet-Token") ? request.get_header_value("X-Zomet-Token")
                                                             : request.get_param_value("token");
    if (given == token_) return true;
    response.status = 403;
    response.set_content("forbidden", "text/plain");
    return false;
  }

  void invoke(const httplib::Request& request, httplib::Response& response) {
    auto body = util::parse_json_or_error(request.body);
    if (!body) {
      response.status = 400;
      response.set_content(util::dump_compact(util::Json{{"ok", false}, {"error", "Invalid JSON: " + body.error()}}),
                           "application/json");
      return;
    }
    const std::string* name = util::string_member(*body, "cmd");
    if (!name) {
      response.status = 400;
      response.set_content(R"({"ok":false,"error":"the body must be {\"cmd\": name, \"args\": {...}}"})",
                           "application/json");
      return;
    }
    util::Json args = body->contains("args") ? (*body)["args"] : util::Json::object();
    std::promise<platform::CommandAnswer> answered;
    auto answer = answered.get_future();
    call({*name, args}, [&answered](platform::CommandAnswer a) { answered.set_value(std::move(a)); });
    platform::CommandAnswer result = answer.get();
    std::string json = std::string(R"({"ok":)") + (result.ok ? "true" : "false") +
                       (result.ok ? R"(,"value":)" : R"(,"error":)") + result.json + "}";
    response.set_content(json, "application/json");
  }

  void stream_events(httplib::Response& response, size_t since) {
    response.set_header("Cache-Control", "no-cache");
    auto sent = std::make_shared<size_t>(since);
    response.set_chunked_content_provider(
        "text/event-stream", [this, sent](size_t, httplib::DataSink& sink) {
          if (stopping_) return false;
          for (const auto& event : events_after(*sent, std::chrono::milliseconds(500))) {
            std::string frame =
                "event: " + event.name + "\ndata: " + util::dump_compact(event.payload) + "\n\n";
            if (!sink.write(frame.data(), frame.size())) return false;
            ++*sent;
          }
          return sink.is_writable();
        });
  }

  std::string token_;
  httplib::Server server_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
};

}  // namespace

int main(int argc, char** argv) {
  // SIGTERM is taken by a thread of its own, so the exit step runs on the shell's loop.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  // The shell lives until the process ends: the two watcher threads may still be inside exit()
  // when the main loop has already returned.
  auto* shell = new TestShell();
  std::thread([shell, signals] {
    int received = 0;
    sigwait(&signals, &received);
    shell->exit();
  }).detach();
  std::thread([shell] {
    char buffer[256];
    while (::read(STDIN_FILENO, buffer, sizeof buffer) > 0) {
    }
    shell->exit();
  }).detach();

  std::vector<std::string> args(argv, argv + argc);
  return app::run_application(*shell, args, app::command_table());
}
