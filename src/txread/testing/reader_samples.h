#pragma once
// The JSON samples the readers' benchmarks read (txread's against simdjson,
// observed's against nlohmann), and the house reader's reading of each, so
// that both set it beside the same figure.
//   CodexOutput  a Codex tool output: an array of text parts, one of them a
//                nested object with the command's output and exit code.
//   ThreadNames  1,000 lines of Codex's thread-name index, three strings each.
//   BoardLine    a daemon snapshot line of 2,000 tasks, walked for each
//                task's id, title and state (the `kesh work` read).
// Every reader reads the same fields with the same kinds checked.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/time.h"
#include "wire/topics_work.h"

namespace kesh::txread::samples {

inline std::string CodexOutput() {
  std::string out;
  for (int i = 0; i < 300; ++i) out += "=== RUN   TestPart" + std::to_string(i) + "\n--- PASS\n";
  std::string inner;
  json::Writer w(inner);
  w.BeginObject();
  w.Key("output");
  w.String(out);
  w.Key("exit_code");
  w.Int(0);
  w.Key("metadata");
  w.BeginObject();
  w.Key("duration_seconds");
  w.Double(1.25);
  w.EndObject();
  w.EndObject();
  std::string text;
  json::Writer a(text);
  a.BeginArray();
  a.BeginObject();
  a.Key("type");
  a.String("input_text");
  a.Key("text");
  a.String(inner);
  a.EndObject();
  a.EndArray();
  return text;
}

inline std::vector<std::string> ThreadNames() {
  std::vector<std::string> lines;
  for (int i = 0; i < 1000; ++i) {
    lines.push_back(R"({"id":"019a0000-0000-7000-8000-)" + std::to_string(100000000000 + i) +
                    R"(","thread_name":"Tidy part )" + std::to_string(i) +
                    R"( of the build","updated_at":"2026-08-19T00:00:00.123Z"})");
  }
  return lines;
}

inline std::string BoardLine() {
  wire::Work w;
  const Time at = Now();
  for (int a = 0; a < 10; ++a) {
    wire::WorkAgent ag;
    ag.agent = "agent" + std::to_string(a);
    ag.repository = "remote:github.com/octo/app";
    for (int t = 0; t < 200; ++t) {
      wire::WorkTask task;
      task.id = "T-" + std::to_string(a * 200 + t + 1);
      task.title = "Tidy part " + std::to_string(t) + " of the build";
      task.summary = "Builds will be quicker to read.";
      task.repository = ag.repository;
      task.state = "ready";
      task.created_at = at;
      ag.tasks.push_back(std::move(task));
    }
    w.agents.push_back(std::move(ag));
  }
  return R"({"type":"snapshot","at":"2026-08-19T00:00:00Z","data":{"work":)" + *json::Encode(w) +
         "}}";
}

inline size_t HouseCodex(std::string_view text) {
  Result<json::Document> doc = json::Document::Parse(text);
  size_t got = 0;
  if (!doc) return 0;
  doc->root().ForEachElement([&](json::Value item) {
    std::optional<std::string_view> t = item.Get("text").String();
    if (!t) return true;
    Result<json::Document> inner = json::Document::Parse(*t);
    if (!inner) return true;
    const json::Value obj = inner->root();
    if (auto o = obj.Get("output").String()) got += o->size();
    if (auto e = obj.Get("exit_code").Int()) got += static_cast<size_t>(*e);
    return true;
  });
  return got;
}

inline size_t HouseNames(const std::vector<std::string>& lines) {
  size_t got = 0;
  for (const std::string& ln : lines) {
    Result<json::Document> doc = json::Document::Parse(ln);
    if (!doc) continue;
    for (const char* k : {"id", "thread_name", "updated_at"}) {
      if (auto s = doc->root().Get(k).String()) got += s->size();
    }
  }
  return got;
}

inline size_t HouseBoard(std::string_view text) {
  Result<json::Document> doc = json::Document::Parse(text);
  size_t got = 0;
  if (!doc) return 0;
  doc->root().Get("data").Get("work").Get("agents").ForEachElement([&](json::Value ag) {
    ag.Get("tasks").ForEachElement([&](json::Value task) {
      for (const char* k : {"id", "title", "state"}) {
        if (auto s = task.Get(k).String()) got += s->size();
      }
      return true;
    });
    return true;
  });
  return got;
}

// Runs one reading per iteration; a reading that finds nothing, or not what
// its first one found, fails the benchmark.
template <class F>
void Run(benchmark::State& state, size_t bytes, F&& read) {
  size_t first = 0;
  for (auto _ : state) {
    const size_t got = read();
    if (first == 0) first = got;
    if (got == 0 || got != first) state.SkipWithError("read nothing or something else");
    benchmark::DoNotOptimize(got);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * bytes));
}

inline size_t Bytes(const std::vector<std::string>& lines) {
  size_t n = 0;
  for (const std::string& l : lines) n += l.size();
  return n;
}

}  // namespace kesh::txread::samples
