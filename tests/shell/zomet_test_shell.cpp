// zomet-test-shell: the desktop application built and set up exactly as it ships, on the headless
// shell, with its command dispatcher served over HTTP on 127.0.0.1 for black-box and browser
// tests. Never installed.
//
//   stdout, once set up:  listening http://127.0.0.1:PORT token TOKEN
//   POST /invoke          header X-Zomet-Token; body {"cmd": NAME, "args": {...}}
//                         -> {"ok": true, "value": ...} or {"ok": false, "error": TEXT}
//   POST /listening       the page's listeners are set: {"events": [{"name", "payload"}...],
//                         "next": N}, the events emitted since the last page listened that no
//                         stream has sent, and the number of the next one
//   GET /events           server-sent events: "event: NAME" and "data: PAYLOAD" per event, from
//                         the ones emitted after the request (or after the first N with since=N)
//   GET /window           {"requests": [...], "visible": bool}
//   GET /index.html and the script bundle under /assets/: the embedded interface, from the same
//                         table the window serves (no token: the page carries it as "#token=…")
// The token may also come as the query parameter "token". Answers go out brotli-compressed at a
// low quality when the client accepts brotli (the assets as the executable stores them), so a
// large store's document costs milliseconds, as in the window, not the seconds of the server's
// own compression at its slowest quality. It ends (through the exit step) on
// SIGTERM or when its standard input closes.
#include <brotli/encode.h>
#include <httplib.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <memory>
#include <optional>
#include <string_view>
#include <thread>

#include <fmt/format.h>

#include "app/commands.h"
#include "app/lifecycle.h"
#include "app/run.h"
#include "bridge/host.h"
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

// Brotli at this quality compresses a 5 MB document in well under a tenth of a second (its
// slowest quality takes seconds), still to about a twentieth of its size.
constexpr int kBrotliQuality = 2;

// Whether the request's Accept-Encoding names "br" without refusing it ("br;q=0").
bool accepts_brotli(const httplib::Request& request) {
  const std::string header = request.get_header_value("Accept-Encoding");
  std::string_view listed = header;
  while (!listed.empty()) {
    const size_t comma = listed.find(',');
    std::string_view token = listed.substr(0, comma);
    listed = comma == std::string_view::npos ? std::string_view() : listed.substr(comma + 1);
    while (!token.empty() && token.front() == ' ') token.remove_prefix(1);
    const size_t parameters = token.find(';');
    std::string_view name = token.substr(0, parameters);
    while (!name.empty() && name.back() == ' ') name.remove_suffix(1);
    if (name != "br") continue;
    const std::string_view rest =
        parameters == std::string_view::npos ? "" : token.substr(parameters);
    const size_t q = rest.find("q=");
    return q == std::string_view::npos ||
           std::strtod(std::string(rest.substr(q + 2)).c_str(), nullptr) > 0;
  }
  return false;
}

std::optional<std::string> brotli(std::string_view content) {
  size_t size = BrotliEncoderMaxCompressedSize(content.size());
  std::string out(size == 0 ? content.size() + 1024 : size, '\0');
  size = out.size();
  if (!BrotliEncoderCompress(kBrotliQuality, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_TEXT,
                             content.size(), reinterpret_cast<const uint8_t*>(content.data()),
                             &size, reinterpret_cast<uint8_t*>(out.data())))
    return std::nullopt;
  out.resize(size);
  return out;
}

// Sends the bytes through a content provider of known length, which the server never compresses.
void send_bytes(httplib::Response& response, std::string bytes, const std::string& mime) {
  if (bytes.empty()) {
    response.set_content(bytes, mime);
    return;
  }
  auto held = std::make_shared<std::string>(std::move(bytes));
  response.set_content_provider(held->size(), mime,
                                [held](size_t offset, size_t length, httplib::DataSink& sink) {
                                  return sink.write(held->data() + offset, length);
                                });
}

// `body` compressed when the client takes brotli, else as it is; `compressed` is its brotli form
// when the caller has one already.
void send(const httplib::Request& request, httplib::Response& response, std::string body,
          const std::string& mime, std::optional<std::string> compressed = std::nullopt) {
  response.set_header("Vary", "Accept-Encoding");
  if (accepts_brotli(request)) {
    if (!compressed) compressed = brotli(body);
    if (compressed) {
      response.set_header("Content-Encoding", "br");
      send_bytes(response, std::move(*compressed), mime);
      return;
    }
  }
  send_bytes(response, std::move(body), mime);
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
    server_.Post(
        "/listening", [this](const httplib::Request& request, httplib::Response& response) {
          if (!authorised(request, response)) return;
          const size_t from = first_unsent_.load();
          util::Json held = util::Json::array();
          for (const auto& event : events_after(from, std::chrono::milliseconds(0)))
            held.push_back({{"name", event.name}, {"payload", event.payload}});
          const size_t next = from + held.size();
          mark_sent(next);
          send(request, response, util::dump_compact(util::Json{{"events", held}, {"next", next}}),
               "application/json");
        });
    server_.Get("/window", [this](const httplib::Request& request, httplib::Response& response) {
      if (!authorised(request, response)) return;
      util::Json state = {{"requests", window_requests()}, {"visible", *is_window_visible()}};
      response.set_content(util::dump_compact(state), "application/json");
    });
    server_.Get(R"(/(index\.html|assets/[^/]+))",
                [](const httplib::Request& request, httplib::Response& response) {
                  serve_asset(request, response);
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
  static void serve_asset(const httplib::Request& request, httplib::Response& response) {
    const platform::Asset* asset = platform::find_asset(platform::embedded_assets(), request.path);
    auto content = asset ? platform::decompress(*asset)
                         : util::Result<std::string>(util::fail("Not found: " + request.path));
    if (!content) {
      response.status = 404;
      response.set_content(content.error(), "text/plain");
      return;
    }
    send(request, response, std::move(*content), std::string(asset->mime),
         std::string(reinterpret_cast<const char*>(asset->compressed), asset->compressed_size));
  }

  bool authorised(const httplib::Request& request, httplib::Response& response) {
    std::string given = request.has_header("X-Zomet-Token")
                            ? request.get_header_value("X-Zomet-Token")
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
      response.set_content(
          util::dump_compact(util::Json{{"ok", false}, {"error", "Invalid JSON: " + body.error()}}),
          "application/json");
      return;
    }
    const std::string* name = util::string_member(*body, "cmd");
    if (!name) {
      response.status = 400;
      response.set_content(
          R"({"ok":false,"error":"the body must be {\"cmd\": name, \"args\": {...}}"})",
          "application/json");
      return;
    }
    util::Json args = body->contains("args") ? (*body)["args"] : util::Json::object();
    std::promise<platform::CommandAnswer> answered;
    auto answer = answered.get_future();
    call({*name, args},
         [&answered](platform::CommandAnswer a) { answered.set_value(std::move(a)); });
    platform::CommandAnswer result = answer.get();
    std::string json = std::string(R"({"ok":)") + (result.ok ? "true" : "false") +
                       (result.ok ? R"(,"value":)" : R"(,"error":)") + result.json + "}";
    send(request, response, std::move(json), "application/json");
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
            mark_sent(*sent);
          }
          return sink.is_writable();
        });
  }

  // The events before `count` have reached a page.
  void mark_sent(size_t count) {
    size_t first = first_unsent_.load();
    while (first < count && !first_unsent_.compare_exchange_weak(first, count)) {
    }
  }

  std::string token_;
  httplib::Server server_;
  int port_ = -1;
  std::atomic<bool> stopping_{false};
  // The first event that no page has been given: it and the later ones are answered to the next
  // page that listens.
  std::atomic<size_t> first_unsent_{0};
};

}  // namespace

int main(int argc, char** argv) {
  // The launcher that a start registers with the browsers runs this program: as the application
  // does, it serves the extension as its native messaging host.
  std::vector<std::string> args(argv, argv + argc);
  if (app::is_host_mode(args)) {
    native_messaging::run_host();
    return 0;
  }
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

  return app::run_application(*shell, args, app::command_table());
}
