// What a strip's checks and stamping cost on the daemon's strips thread:
// the script check of a 30-line script against a 4 MiB record, and the
// band stamped under a 1536 × 1024 picture with its JPEG encoding.

#include <benchmark/benchmark.h>

#include <string>

#include "strips/band.h"
#include "strips/image.h"
#include "strips/script_check.h"

namespace {

using namespace kesh;

// A long record of plan events with the owner's words in «…» spans, the
// quoted words near its end so the search runs through all of it.
std::string BigRecord() {
  std::string rec;
  int i = 0;
  while (rec.size() < (4u << 20)) {
    rec += "event " + std::to_string(i) + ": the builder agent reported progress on step s" + std::to_string(i % 97) +
           " and the owner said «keep going with the tests please» after reviewing it\n";
    ++i;
  }
  rec += "finally the owner said «ship the beta to the testers today» and the agent said the release is out\n";
  return rec;
}

std::string Script() {
  std::string s;
  for (int p = 1; p <= 3; ++p) {
    s += "PANEL " + std::to_string(p) + ": Kesh at the desk with a growing clipboard.\n";
    for (int l = 0; l < 3; ++l) {
      s += "KESH: THE LIST GREW AGAIN.\n";
      s += "OWNER: «ship the beta to the testers today»\n";
      s += "AGENT builder: «the release is out»\n";
    }
  }
  s += "CAPTION: TO BE CONTINUED\n";
  return s;  // 31 lines
}

void BM_CheckScript30LinesAgainst4MiB(benchmark::State& state) {
  const std::string rec = BigRecord();
  const std::string script = Script();
  for (auto _ : state) {
    Status s = strips::CheckScript(script, rec);
    if (!s) state.SkipWithError(s.error().text().c_str());
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_CheckScript30LinesAgainst4MiB)->Unit(benchmark::kMillisecond);

void BM_StampAndEncode1536x1024(benchmark::State& state) {
  strips::Raster pic(1536, 1024);
  for (size_t i = 0; i < pic.pix.size(); i += 4) {
    pic.pix[i] = static_cast<uint8_t>(i * 13 % 251);
    pic.pix[i + 1] = static_cast<uint8_t>(i * 7 % 241);
    pic.pix[i + 2] = 230;
    pic.pix[i + 3] = 255;
  }
  for (auto _ : state) {
    strips::Raster out = strips::Stamp(pic, "P-1 · beta-out", std::string(strips::kDefaultBandRight));
    Result<std::string> jpeg = strips::EncodeJPEG(out, 90);
    if (!jpeg) state.SkipWithError(jpeg.error().text().c_str());
    benchmark::DoNotOptimize(jpeg);
  }
}
BENCHMARK(BM_StampAndEncode1536x1024)->Unit(benchmark::kMillisecond);

}  // namespace
