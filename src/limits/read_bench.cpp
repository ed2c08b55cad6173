// The read-only limits pass every one-time verb pays: ReadClaude over a
// 20 MB Claude Code settings file (project history around the usage cache),
// and NewestLimits over 60 rollouts of 2 MB each whose only rate-limit block
// sits in the oldest, so every file is read. Each runs beside a reference
// that only reads the same bytes.
//
// The files go to KESH_BENCH_LIMITS (default /tmp/kesh-bench/limits) and are
// written again only when missing.

#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "base/files.h"
#include "codextx/limits.h"
#include "limits/limits.h"

namespace {

namespace fsys = std::filesystem;

// 20,971,520 bytes, a lower bound: the generator stops after the first whole project that reaches
// it.
constexpr size_t kSettingsBytes = 20 << 20;
// Serves three ends: the number of files written, the limit given to NewestLimits and the scan
// count it must report.
constexpr int kRollouts = 60;
constexpr size_t kRolloutBytes = 2 << 20;

// An empty variable counts as unset.
std::string Root() {
  const char* h = std::getenv("KESH_BENCH_LIMITS");
  return h != nullptr && *h != '\0' ? h : "/tmp/kesh-bench/limits";
}

void Write(const std::string& path, const std::string& text) {
  fsys::create_directories(fsys::path(path).parent_path());
  std::ofstream(path, std::ios::binary) << text;
}

std::string Settings() {
  const std::string path = Root() + "/.claude.json";
  // An existing file is used as it is, whatever it holds; after a change to the generator or the
  // size it must be deleted by hand.
  if (fsys::exists(path)) return path;
  std::string s = R"({"numStartups": 812, "projects": {)";
  // Ends in a comma because another member follows it.
  const std::string cache =
      R"("cachedUsageUtilization": {"fetchedAtMs": 1781000000000, "utilization": {)"
      R"("five_hour": {"utilization": 42, "resets_at": "2026-06-09T15:00:00Z"},)"
      R"("seven_day": {"utilization": 10, "resets_at": "2026-06-12T00:00:00Z"},)"
      R"("limits": [{"kind": "session", "percent": 42, "severity": "normal", "resets_at": "2026-06-09T15:00:00Z"}]}},)";
  // The size is tested between projects, each with 40 history entries, so the JSON is never cut in
  // the middle.
  for (int p = 0; s.size() < kSettingsBytes; ++p) {
    s += (p ? "," : "") + std::string(R"("/home/owner/src/project-)") + std::to_string(p) +
         R"(": {"allowedTools": [], "history": [)";
    for (int h = 0; h < 40; ++h)
      s += (h ? "," : "") + std::string(R"({"display": "fix the flaky test in the \"scan\" step )") +
           std::to_string(h) + R"(", "pastedContents": {}})";
    s += R"(], "lastCost": 1.25, "hasTrustDialogAccepted": true})";
  }
  // The first brace closes the projects. The cache comes after them, so the reader has to pass all
  // 20 MB of history first.
  s += "}, " + cache + R"("userID": "0123456789abcdef"})";
  Write(path, s);
  return path;
}

std::string Sessions() {
  const std::string root = Root() + "/sessions";
  // The marker is written last, so a run broken off halfway leaves none and the next one writes
  // the rollouts again.
  if (fsys::exists(root + "/done")) return root;
  const std::string limits =
      R"(,"rate_limits":{"limit_id":"codex","primary":{"used_percent":12.5,"window_minutes":300,)"
      R"("resets_at":1772400000},"secondary":{"used_percent":40,"window_minutes":10080,"resets_at":1772900000}})";
  for (int i = 0; i < kRollouts; ++i) {
    std::string text;
    for (int n = 0; text.size() < kRolloutBytes; ++n) {
      text += R"({"timestamp":"2026-03-01T08:00:01Z","type":"response_item","payload":{"type":"message","content":[{"type":"output_text","text":"reading the file and running the tests again )" +
              std::to_string(n) + R"("}]}})" "\n";
      // One token_count record follows every twentieth message, starting with the first. In
      // rollout 0 each of them carries the limits; in the others none does.
      if (n % 20 == 0) {
        text += R"({"timestamp":"2026-03-01T08:00:02Z","type":"event_msg","payload":{"type":"token_count","info":{"last_token_usage":{"input_tokens":5,"output_tokens":1,"total_tokens":6}})";
        // The limits start with a comma and go inside the payload; the two braces then close the
        // payload and the record.
        text += (i == 0 ? limits : "") + std::string("}}\n");
      }
    }
    // Days run from 10 to 69, so they keep two digits and sort by name, with rollout 0 as the
    // oldest. They need not be real calendar days.
    const int day = 10 + i;
    Write(root + "/2026/03/" + std::to_string(day) + "/rollout-2026-03-" + std::to_string(day) +
              "T08-00-00-a-b-c-d-e.jsonl",
          text);
  }
  Write(root + "/done", "");
  return root;
}

void BM_ReadClaude(benchmark::State& st) {
  const std::string path = Settings();
  for (auto _ : st) {
    auto c = kesh::limits::ReadClaude(path);
    if (!c) st.SkipWithError(c.error().text().c_str());
    benchmark::DoNotOptimize(c);
  }
  // Bytes per second over the same file size can be set directly against the reference below.
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * fsys::file_size(path));
}
BENCHMARK(BM_ReadClaude)->Unit(benchmark::kMillisecond);

// The floor: the same file read whole, nothing decoded.
void BM_ReadSettingsBytesOnly(benchmark::State& st) {
  const std::string path = Settings();
  // The bound of 1 GiB lies far above the file's size, so the read is never refused for length.
  for (auto _ : st) benchmark::DoNotOptimize(kesh::ReadFileBounded(path, size_t{1} << 30));
  st.SetBytesProcessed(static_cast<int64_t>(st.iterations()) * fsys::file_size(path));
}
BENCHMARK(BM_ReadSettingsBytesOnly)->Unit(benchmark::kMillisecond);

void BM_NewestLimits(benchmark::State& st) {
  const std::string root = Sessions();
  for (auto _ : st) {
    kesh::codextx::LimitsResult r = kesh::codextx::NewestLimits(root, kRollouts);
    // A smaller count would mean that the scan stopped early and the timing covers fewer files.
    if (!r.Found || r.Found->Scanned != kRollouts) st.SkipWithError("the oldest block was not found");
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_NewestLimits)->Unit(benchmark::kMillisecond);

void BM_ReadRolloutBytesOnly(benchmark::State& st) {
  const std::string root = Sessions();
  // Listed before the timed loop, so walking the folders is not measured; the extension test
  // leaves out the marker.
  std::vector<std::string> files;
  for (const auto& e : fsys::recursive_directory_iterator(root))
    if (e.is_regular_file() && e.path().extension() == ".jsonl") files.push_back(e.path());
  for (auto _ : st)
    for (const std::string& f : files) benchmark::DoNotOptimize(kesh::ReadFileBounded(f, size_t{1} << 30));
}
BENCHMARK(BM_ReadRolloutBytesOnly)->Unit(benchmark::kMillisecond);

}  // namespace
