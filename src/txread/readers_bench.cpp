// The house reader (base/json_read.h) beside simdjson's DOM, the transcript
// reader's library, on the samples of txread/testing/reader_samples.h: the figures
// the general reader was chosen by.

#include <benchmark/benchmark.h>
#include <simdjson.h>

#include <string>
#include <string_view>
#include <vector>

#include "txread/testing/reader_samples.h"

namespace {

using namespace kesh::txread::samples;

// The parts' texts are copied out before the same parser reads the nested
// objects, since each parse replaces the parser's document.
size_t SimdCodex(simdjson::dom::parser& p, std::string_view text) {
  simdjson::dom::element doc;
  size_t got = 0;
  if (p.parse(text.data(), text.size()).get(doc) != simdjson::SUCCESS) return 0;
  simdjson::dom::array arr;
  if (doc.get_array().get(arr) != simdjson::SUCCESS) return 0;
  std::vector<std::string> texts;
  for (simdjson::dom::element item : arr) {
    std::string_view t;
    if (item["text"].get_string().get(t) == simdjson::SUCCESS) texts.emplace_back(t);
  }
  for (const std::string& t : texts) {
    simdjson::dom::element obj;
    if (p.parse(t).get(obj) != simdjson::SUCCESS) continue;
    std::string_view o;
    int64_t e = 0;
    if (obj["output"].get_string().get(o) == simdjson::SUCCESS) got += o.size();
    if (obj["exit_code"].get_int64().get(e) == simdjson::SUCCESS) got += static_cast<size_t>(e);
  }
  return got;
}

size_t SimdNames(simdjson::dom::parser& p, const std::vector<std::string>& lines) {
  size_t got = 0;
  for (const std::string& ln : lines) {
    simdjson::dom::element doc;
    if (p.parse(ln).get(doc) != simdjson::SUCCESS) continue;
    for (const char* k : {"id", "thread_name", "updated_at"}) {
      std::string_view s;
      if (doc[k].get_string().get(s) == simdjson::SUCCESS) got += s.size();
    }
  }
  return got;
}

size_t SimdBoard(simdjson::dom::parser& p, std::string_view text) {
  simdjson::dom::element doc;
  size_t got = 0;
  if (p.parse(text.data(), text.size()).get(doc) != simdjson::SUCCESS) return 0;
  simdjson::dom::array agents;
  if (doc.at_pointer("/data/work/agents").get_array().get(agents) != simdjson::SUCCESS) return 0;
  for (simdjson::dom::element ag : agents) {
    simdjson::dom::array tasks;
    if (ag["tasks"].get_array().get(tasks) != simdjson::SUCCESS) continue;
    for (simdjson::dom::element task : tasks) {
      for (const char* k : {"id", "title", "state"}) {
        std::string_view s;
        if (task[k].get_string().get(s) == simdjson::SUCCESS) got += s.size();
      }
    }
  }
  return got;
}

void BM_CodexOutput_House(benchmark::State& state) {
  const std::string t = CodexOutput();
  Run(state, t.size(), [&] { return HouseCodex(t); });
}
BENCHMARK(BM_CodexOutput_House)->Unit(benchmark::kMicrosecond);
void BM_CodexOutput_Simdjson(benchmark::State& state) {
  const std::string t = CodexOutput();
  simdjson::dom::parser p;
  Run(state, t.size(), [&] { return SimdCodex(p, t); });
}
BENCHMARK(BM_CodexOutput_Simdjson)->Unit(benchmark::kMicrosecond);
void BM_ThreadNames_House(benchmark::State& state) {
  const std::vector<std::string> l = ThreadNames();
  Run(state, Bytes(l), [&] { return HouseNames(l); });
}
BENCHMARK(BM_ThreadNames_House)->Unit(benchmark::kMicrosecond);
void BM_ThreadNames_Simdjson(benchmark::State& state) {
  const std::vector<std::string> l = ThreadNames();
  simdjson::dom::parser p;
  Run(state, Bytes(l), [&] { return SimdNames(p, l); });
}
BENCHMARK(BM_ThreadNames_Simdjson)->Unit(benchmark::kMicrosecond);
void BM_BoardLine_House(benchmark::State& state) {
  const std::string t = BoardLine();
  Run(state, t.size(), [&] { return HouseBoard(t); });
}
BENCHMARK(BM_BoardLine_House)->Unit(benchmark::kMillisecond);
void BM_BoardLine_Simdjson(benchmark::State& state) {
  const std::string t = BoardLine();
  simdjson::dom::parser p;
  Run(state, t.size(), [&] { return SimdBoard(p, t); });
}
BENCHMARK(BM_BoardLine_Simdjson)->Unit(benchmark::kMillisecond);

}  // namespace
