// The hints and overlap tokens of 2,000 answer texts of about 200
// characters each, with the phrase lists tokenised once, beside a reference
// in the same run that tokenises every phrase on every call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/words.h"

namespace {

using kesh::topics::scratchpad::looseHints;
using kesh::topics::scratchpad::overlapTokens;

constexpr size_t kAnswers = 2000;
constexpr size_t kAnswerChars = 200;

const std::vector<std::string>& Answers() {
  // Built once and never freed, so both benchmarks read the same texts.
  static const std::vector<std::string>* answers = [] {
    const std::vector<std::string> words = {
        "the",    "retry",   "tests",   "pass",      "later",  "I'll",     "don\xE2\x80\x99t", "cancel",
        "T-12",   "#42",     "deploy",  "migration", "fine",   "for",      "now",              "we",
        "fixed",  "it",      "by",      "hand",      "open",   "the",      "PR",               "review",
        "Größe", "ticket",  "follow",  "up",        "next",   "time",     "logging",          "seeded",
        "never",  "mind",    "running", "schema",    "check",  "accepted", "postponed",        "okay"};
    auto* out = new std::vector<std::string>();
    // A fixed seed gives the same texts on every run. It must not be zero, because the xorshift
    // steps below would then yield zero for ever.
    uint64_t x = 88172645463325252ull;
    for (size_t i = 0; i < kAnswers; ++i) {
      std::string a;
      // Size counts bytes, and the word that reaches the limit is kept whole, so texts run
      // slightly past 200 bytes.
      while (a.size() < kAnswerChars) {
        x ^= x << 13;
        x ^= x >> 7;
        x ^= x << 17;
        if (!a.empty()) a += (x % 11 == 0) ? ", " : " ";
        a += words[x % words.size()];
      }
      out->push_back(std::move(a));
    }
    kesh::topics::scratchpad::scratchFillOverlapStop();
    return out;
  }();
  return *answers;
}

template <class HintsFn>
void RunAnswers(benchmark::State& state, const HintsFn& hints) {
  // Fetched before the timed loop, so building the texts is not measured.
  const std::vector<std::string>& answers = Answers();
  for (auto _ : state) {
    for (const std::string& a : answers) {
      // The typed text is empty, so the by-hand check is skipped; the answer doubles as the own
      // words, so texts with "T-12" also take the withdrawal path.
      benchmark::DoNotOptimize(hints(a, "", a));
      // Runs the same in both benchmarks, so a difference between them comes from the hints.
      benchmark::DoNotOptimize(overlapTokens(a));
    }
  }
  state.counters["answers"] = static_cast<double>(answers.size());
}

// The phrase index is built by the first looseHints call, inside the timed loop, unless something
// in the process has called it before.
void BM_HintsAndOverlapPhrasesMadeOnce(benchmark::State& state) {
  RunAnswers(state, [](std::string_view w, std::string_view t, std::string_view o) { return looseHints(w, t, o); });
}
BENCHMARK(BM_HintsAndOverlapPhrasesMadeOnce)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

void BM_HintsAndOverlapPhrasesEachCall(benchmark::State& state) {
  RunAnswers(state, [](std::string_view w, std::string_view t, std::string_view o) {
    return kesh::topics::scratchpad::internal::looseHintsEachCall(w, t, o);
  });
}
BENCHMARK(BM_HintsAndOverlapPhrasesEachCall)->Unit(benchmark::kMillisecond)->Repetitions(9)->ReportAggregatesOnly(true);

}  // namespace
