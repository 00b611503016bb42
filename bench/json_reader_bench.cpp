// Reading outside JSON (util::parse_json_or_error) on the roads that carry the most of it, against
// the general parser reading the same text alone: a host "data" frame of 200 conversations with
// 20 messages each (about 630 KB), one WhatsApp "conversation" line of 1,500 long messages
// (about 860 KB), and 10,000 short lines of the line protocol (message frames and replies). The
// difference is what the reader adds to the general parser: the check of how deep the text
// nests, and the value or error answered.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>
#include <vector>

#include "support/data_message.h"
#include "support/ratio.h"
#include "util/json.h"

namespace {

using util::Json;

const std::string& data_frame() {
  static const std::string text = util::dump_compact(bench_support::data_message());
  return text;
}

const std::string& whatsapp_line() {
  static const std::string text = [] {
    std::string body;
    for (int i = 0; i < 5; ++i)
      body += "Sounds good — see you at the café at 12:30, I'll bring the papers we talked about. ";
    Json messages = Json::array();
    for (int m = 0; m < 1500; ++m)
      messages.push_back({{"id", "3EB0C431D5A4F" + std::to_string(m)},
                          {"senderId", "4915112345678@s.whatsapp.net"},
                          {"senderName", "Anna Müller"},
                          {"text", body},
                          {"timestamp", 1704067200 + m},
                          {"isFromMe", m % 2 == 0}});
    return util::dump_compact(Json{{"type", "conversation"},
                                   {"data",
                                    {{"conversationId", "4915112345678@s.whatsapp.net"},
                                     {"name", "Anna Müller"},
                                     {"messages", messages}}}});
  }();
  return text;
}

const std::vector<std::string>& short_lines() {
  static const std::vector<std::string> lines = [] {
    std::vector<std::string> out;
    for (int i = 0; i < 10000; ++i) {
      if (i % 4 == 0) {
        out.push_back(util::dump_compact(Json{
            {"id", i}, {"ok", true}, {"result", {{"messageId", "3EB0" + std::to_string(i)}}}}));
        continue;
      }
      out.push_back(util::dump_compact(Json{{"type", "message"},
                                            {"data",
                                             {{"conversationId", "4915112345678@s.whatsapp.net"},
                                              {"id", "3EB0C431D5A4F" + std::to_string(i)},
                                              {"senderId", "4915112345678@s.whatsapp.net"},
                                              {"senderName", "Anna"},
                                              {"text", "ok, on my way"},
                                              {"timestamp", 1704067200 + i},
                                              {"isFromMe", false}}}}));
    }
    return out;
  }();
  return lines;
}

// Seconds per reading of each way, over the iterations of the one run that measures both.
struct Totals {
  double reader = 0;
  double general = 0;
};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Each iteration reads every text of the road once through the reader and once through the
// general parser alone, so both are measured at the same pace of the machine.
void read_both_ways(benchmark::State& state, const std::vector<const std::string*>& texts,
                    Totals& totals) {
  double reader = 0, general = 0;
  for (auto _ : state) {
    auto start = std::chrono::steady_clock::now();
    for (const std::string* text : texts) {
      auto value = util::parse_json_or_error(*text);
      if (!value) return state.SkipWithError("the reader refused a text");
      benchmark::DoNotOptimize(value);
    }
    reader += seconds_since(start);
    start = std::chrono::steady_clock::now();
    for (const std::string* text : texts) benchmark::DoNotOptimize(Json::parse(*text));
    general += seconds_since(start);
  }
  totals = {reader / static_cast<double>(state.iterations()),
            general / static_cast<double>(state.iterations())};
}

Totals g_frame, g_whatsapp_line, g_short_lines;

void BM_frame(benchmark::State& state) {
  read_both_ways(state, {&data_frame()}, g_frame);
}

void BM_whatsapp_line(benchmark::State& state) {
  read_both_ways(state, {&whatsapp_line()}, g_whatsapp_line);
}

void BM_short_lines(benchmark::State& state) {
  std::vector<const std::string*> texts;
  for (const std::string& line : short_lines()) texts.push_back(&line);
  read_both_ways(state, texts, g_short_lines);
}

BENCHMARK(BM_frame)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_whatsapp_line)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);
BENCHMARK(BM_short_lines)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(2);

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  using bench_support::print_comparison;
  // The depth check is one pass over the bytes, a small part of what the parser does per byte.
  constexpr double kAim = 1.2;
  print_comparison({"host data frame, reader", "general parser", kAim}, g_frame.reader,
                   g_frame.general);
  print_comparison({"WhatsApp line, reader", "general parser", kAim}, g_whatsapp_line.reader,
                   g_whatsapp_line.general);
  print_comparison({"10,000 short lines, reader", "general parser", kAim}, g_short_lines.reader,
                   g_short_lines.general);
  return 0;
}
