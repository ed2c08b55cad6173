// The house reader (base/json_read.h) beside nlohmann, the reader the
// observed runs, the Scratchpad judge, Codex's thread names and the flow
// chart author used before, on the samples of txread/testing/reader_samples.h: the
// reading paths' figures before and after their move.

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "txread/testing/reader_samples.h"

namespace {

using namespace kesh::txread::samples;

size_t NlohmannCodex(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  size_t got = 0;
  if (j.is_discarded() || !j.is_array()) return 0;
  for (const nlohmann::json& item : j) {
    auto t = item.find("text");
    if (t == item.end() || !t->is_string()) continue;
    nlohmann::json obj = nlohmann::json::parse(t->get<std::string>(), nullptr, false);
    if (obj.is_discarded() || !obj.is_object()) continue;
    auto o = obj.find("output");
    auto e = obj.find("exit_code");
    if (o != obj.end() && o->is_string()) got += o->get<std::string>().size();
    if (e != obj.end() && e->is_number_integer()) got += static_cast<size_t>(e->get<int64_t>());
  }
  return got;
}

size_t NlohmannNames(const std::vector<std::string>& lines) {
  size_t got = 0;
  for (const std::string& ln : lines) {
    nlohmann::json j = nlohmann::json::parse(ln, nullptr, false);
    if (j.is_discarded() || !j.is_object()) continue;
    for (const char* k : {"id", "thread_name", "updated_at"}) {
      auto it = j.find(k);
      if (it != j.end() && it->is_string()) got += it->get<std::string>().size();
    }
  }
  return got;
}

size_t NlohmannBoard(std::string_view text) {
  nlohmann::json j = nlohmann::json::parse(text, nullptr, false);
  size_t got = 0;
  if (j.is_discarded()) return 0;
  const nlohmann::json& agents = j["data"]["work"]["agents"];
  for (const nlohmann::json& ag : agents) {
    for (const nlohmann::json& task : ag["tasks"]) {
      for (const char* k : {"id", "title", "state"}) {
        auto it = task.find(k);
        if (it != task.end() && it->is_string()) got += it->get_ref<const std::string&>().size();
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
void BM_CodexOutput_Nlohmann(benchmark::State& state) {
  const std::string t = CodexOutput();
  Run(state, t.size(), [&] { return NlohmannCodex(t); });
}
BENCHMARK(BM_CodexOutput_Nlohmann)->Unit(benchmark::kMicrosecond);
void BM_ThreadNames_House(benchmark::State& state) {
  const std::vector<std::string> l = ThreadNames();
  Run(state, Bytes(l), [&] { return HouseNames(l); });
}
BENCHMARK(BM_ThreadNames_House)->Unit(benchmark::kMicrosecond);
void BM_ThreadNames_Nlohmann(benchmark::State& state) {
  const std::vector<std::string> l = ThreadNames();
  Run(state, Bytes(l), [&] { return NlohmannNames(l); });
}
BENCHMARK(BM_ThreadNames_Nlohmann)->Unit(benchmark::kMicrosecond);
void BM_BoardLine_House(benchmark::State& state) {
  const std::string t = BoardLine();
  Run(state, t.size(), [&] { return HouseBoard(t); });
}
BENCHMARK(BM_BoardLine_House)->Unit(benchmark::kMillisecond);
void BM_BoardLine_Nlohmann(benchmark::State& state) {
  const std::string t = BoardLine();
  Run(state, t.size(), [&] { return NlohmannBoard(t); });
}
BENCHMARK(BM_BoardLine_Nlohmann)->Unit(benchmark::kMillisecond);

}  // namespace
