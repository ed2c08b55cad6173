// The prose of a goal's prompt from a 40 MiB Claude Code transcript of
// 20,000 turns with the 16,000-byte budget: the streaming read the goals
// pass makes, beside a naive reference (the whole file in memory, every
// line parsed into a document, every turn kept, the budget applied at the
// end) computed once in the same run. The benchmark fails unless the two
// give the same bytes. Read the median_ms counter.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "goals/goals.h"
#include "runtimes/failure.h"
#include "testing/temp_dir.h"
#include "txread/safefile.h"

namespace {

using namespace kesh;

constexpr int kTurns = 20000;
constexpr size_t kFileBytes = size_t{40} << 20;

// Words with runs of white space and a few characters beyond ASCII, as a
// conversation has them.
std::string Words(size_t n, int seed) {
  // The entries with backslashes are JSON source: once decoded they are line breaks and a tab,
  // which the readers must collapse.
  static const char* kWords[] = {"the",  "importer", "trailing", "comma",   "fails", "on",      "rows",
                                 "with", "quoted",   "fields",   "\\n\\n", "parser", "café",   "→",
                                 "test", "passes",   "  ",       "\\t",    "again", "naïve", "fix"};
  std::string out;
  for (int i = seed; out.size() < n; ++i) {
    if (!out.empty()) out += ' ';
    // The table has 21 words and the step is 7, so one text repeats three of them: seed 0 gives
    // "the with test" over and over. The text may pass n by at most one word.
    out += kWords[static_cast<size_t>(i * 7 + seed) % std::size(kWords)];
  }
  return out;
}

// The message goes in as it is and must already be valid JSON. Minutes and seconds start at 10 so
// that they have two digits without padding. They do not rise steadily with i, which has no effect
// here because the benchmark passes a zero since.
std::string Envelope(int i, std::string_view type, std::string_view message, bool sidechain) {
  const std::string uuid = "0000" + std::to_string(100000 + i) + "-aaaa-bbbb-cccc-ddddeeeeffff";
  std::string s = R"({"parentUuid":")" + uuid + R"(","isSidechain":)" + (sidechain ? "true" : "false") +
                  R"(,"userType":"external","cwd":"/home/someone/src/importer","sessionId":"bench-session",)"
                  R"("version":"2.1.3","gitBranch":"main","type":")" +
                  std::string(type) + R"(","message":)" + std::string(message) + R"(,"uuid":")" + uuid +
                  R"(","timestamp":"2026-05-01T10:)" + std::to_string(10 + (i / 600) % 50) + ":" +
                  std::to_string(10 + (i / 10) % 50) + R"(.123Z"})";
  return s;
}

// One line a turn; the whole about 40 MiB.
std::string TranscriptText() {
  const size_t per = kFileBytes / kTurns;
  std::string out;
  out.reserve(kFileBytes + (1 << 20));
  for (int i = 0; i < kTurns; ++i) {
    std::string line;
    // Five shapes in turn. Three can give prose: a plain string, a text block beside a tool call,
    // and a text block alone. The tool result has no block of a text type and the reminder opens
    // with "<", so both readers must drop them.
    switch (i % 5) {
      case 0:
        line = Envelope(i, "user", R"({"role":"user","content":")" + Words(per / 2, i) + R"("})", false);
        break;
      case 1:
        line = Envelope(i, "assistant",
                        R"({"model":"claude-opus-4-1","id":"msg_1","role":"assistant","content":[{"type":"text","text":")" +
                            Words(per / 3, i) +
                            R"("},{"type":"tool_use","id":"toolu_1","name":"Read","input":{"file_path":"/x/y.py"}}],)"
                            R"("usage":{"input_tokens":4,"output_tokens":120}})",
                        false);
        break;
      case 2:
        line = Envelope(i, "user",
                        R"({"role":"user","content":[{"tool_use_id":"toolu_1","type":"tool_result","content":")" +
                            Words(per / 2, i) + R"("}]})",
                        false);
        break;
      case 3:
        // One in three of these is a sidechain line, such as 3 and 18 but not 8 or 13, and must be
        // left out.
        line = Envelope(i, "assistant", R"({"role":"assistant","content":[{"type":"text","text":")" +
                                            Words(per / 2, i) + R"("}]})",
                        i % 15 == 3);
        break;
      default:
        line = Envelope(i, "user", R"({"role":"user","content":"<system-reminder>)" + Words(per / 3, i) +
                                       R"(</system-reminder>"})",
                        false);
        break;
    }
    // The pad goes in before the closing brace, under a key no reader looks at. Its markup adds
    // nine bytes to the 2,097 of per, so with line breaks the file is 20,000 * 2,107 = 42,140,000
    // bytes, within the reserve above.
    if (line.size() < per) line.insert(line.size() - 1, R"(,"pad":")" + std::string(per - line.size(), 'p') + "\"");
    out += line;
    out += '\n';
  }
  return out;
}

// Restates the rule of goals::internal::machinery. A change to one needs the same change in the
// other, or the comparison can fail.
std::string Machinery(const std::string& s) {
  std::string t(TrimSpace(s));
  return t.empty() || t.front() == '<' ? std::string() : t;
}

// Every line parsed whole, every turn kept, then the newest that fit.
std::string NaiveProse(const std::string& path, size_t budget) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream all;
  all << in.rdbuf();
  const std::string text = all.str();
  std::vector<std::string> turns;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    if (nl == std::string::npos) nl = text.size();
    const std::string line = text.substr(start, nl - start);
    start = nl + 1;
    // With exceptions off, a bad line parses to a discarded value, which is not an object and is
    // skipped.
    nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
    if (!j.is_object() || j.value("isSidechain", false)) continue;
    const std::string type = j.value("type", "");
    if (type != "user" && type != "assistant") continue;
    // On a non-const object operator[] adds a null for a missing key, so a line without a message
    // matches neither branch below.
    const nlohmann::json& content = j["message"]["content"];
    std::string said;
    if (content.is_string()) {
      said = Machinery(content.get<std::string>());
    } else if (content.is_array()) {
      for (const nlohmann::json& b : content) {
        const std::string bt = b.value("type", "");
        if (bt != "text" && bt != "input_text" && bt != "output_text") continue;
        const std::string m = Machinery(b.value("text", ""));
        if (m.empty()) continue;
        if (!said.empty()) said += ' ';
        said += m;
      }
    }
    if (TrimSpace(said).empty()) continue;
    // OneLine has to collapse and cut just as turnLine does, since the results are compared byte
    // for byte.
    turns.push_back(type + ": " + runtimes::OneLine(said, goals::kTurnBytes));
  }
  // Walks back from the newest turn and stops at the first that does not fit. Prose drops from the
  // old end instead, but both leave the longest run of newest turns within the budget, each
  // counted with one byte more.
  size_t total = 0, first = turns.size();
  while (first > 0 && total + turns[first - 1].size() + 1 <= budget) total += turns[--first].size() + 1;
  std::string out;
  for (size_t i = first; i < turns.size(); ++i) {
    if (!out.empty()) out += '\n';
    out += turns[i];
  }
  return out;
}

// Holds the input and its expected result. The clock starts after the file is written, so naive_ms
// covers reading, parsing and joining, not the making of the text.
struct Fixture {
  testing::TempDir dir;
  std::string path;
  std::string reference;
  size_t bytes = 0;
  double naive_ms = 0;
  Fixture() {
    path = dir.path() + "/bench-session.jsonl";
    const std::string text = TranscriptText();
    bytes = text.size();
    testing::WriteFile(path, text);
    const auto t0 = std::chrono::steady_clock::now();
    reference = NaiveProse(path, goals::kProseBudget);
    naive_ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count();
  }
};

Fixture& Shared() {
  // Built on the first call and reused, so the slow reference is computed once per process.
  static Fixture* f = new Fixture();
  return *f;
}

void BM_ProseOfALargeTranscript(benchmark::State& state) {
  Fixture& f = Shared();
  // Prose reads only inside its roots, so the temporary directory has to be one of them.
  const txread::Roots roots({f.dir.path()});
  std::vector<double> ms;
  bool same = true;
  size_t kept = 0;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<std::string> got = goals::Prose(roots, f.path, "claude", Time{}, goals::kProseBudget);
    // Taken before the comparison below, which the library's own timing of the loop includes.
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!got) {
      state.SkipWithError(got.error().text().c_str());
      return;
    }
    kept = got->size();
    same = same && *got == f.reference;
  }
  // Two empty results would be equal as well, so an empty reference also fails the run.
  if (!same || f.reference.empty()) {
    state.SkipWithError("the streaming read and the naive reference kept different prose");
    return;
  }
  std::sort(ms.begin(), ms.end());
  // With nine runs this is index 4, the true middle; an even count would give the upper of the two
  // middle times.
  state.counters["median_ms"] = ms[ms.size() / 2];
  state.counters["file_mib"] = static_cast<double>(f.bytes) / (1 << 20);
  state.counters["kept_bytes"] = static_cast<double>(kept);
  state.counters["naive_ms"] = f.naive_ms;
}
BENCHMARK(BM_ProseOfALargeTranscript)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(9);

}  // namespace
