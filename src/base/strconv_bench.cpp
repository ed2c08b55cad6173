// Quote sits on hot paths (every %q in messages and stored lines). Typical
// text is mostly printable ASCII with some UTF-8; escape-heavy text is
// control characters, quotes, invalid bytes and non-printable runes.

#include <benchmark/benchmark.h>

#include <string>

#include "base/strconv.h"

namespace {

std::string TypicalText() {
  std::string s;
  while (s.size() < 4096) {
    s += "Refactored the session registry so that repositories under ~/work/kesh are "
         "matched by their git top level; caf\xc3\xa9 \xe2\x86\x92 done (3 files, +120/-45). ";
  }
  return s;
}

std::string EscapeHeavyText() {
  std::string s;
  while (s.size() < 4096) {
    s += "\t\"quoted\"\n\\path\\\x01\x7f\xff\xe2\x80\x8b\xc2\xa0\xe2\x80\xa8\xf3\xa0\x80\x81\r\n";
  }
  return s;
}

void BM_QuoteTypical(benchmark::State& state) {
  const std::string text = TypicalText();
  for (auto _ : state) benchmark::DoNotOptimize(kesh::Quote(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_QuoteTypical);

void BM_QuoteEscapeHeavy(benchmark::State& state) {
  const std::string text = EscapeHeavyText();
  for (auto _ : state) benchmark::DoNotOptimize(kesh::Quote(text));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_QuoteEscapeHeavy);

void BM_AppendQuoteShort(benchmark::State& state) {
  const std::string text = "session 7f3a-91c2 in ~/work/kesh";
  std::string out;
  for (auto _ : state) {
    out.clear();
    kesh::AppendQuote(out, text);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * text.size());
}
BENCHMARK(BM_AppendQuoteShort);

}  // namespace
