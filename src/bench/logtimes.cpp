#include "bench/logtimes.h"

#include <chrono>
#include <map>
#include <thread>

#include <re2/re2.h>

#include "base/duration.h"
#include "base/files.h"
#include "base/strconv.h"
#include "wire/build_timing.h"

namespace kesh::bench {
namespace {

const RE2& OutputsCycleRe() {
  static const RE2 re("outputs cycle: read (\\S+) \xc2\xb7 (?:snapshot|build) (.+?) \xc2\xb7 telling (\\S+) \xc2\xb7 total (\\S+)");
  return re;
}
const RE2& FastPublishRe() {
  static const RE2 re("fast publish: \\d+ hook event\\(s\\) applied and published in (\\S+)");
  return re;
}
const RE2& InitialScanRe() {
  static const RE2 re("initial scan: (\\d+) usage records in (\\S+)");
  return re;
}
const RE2& ClickLineRe() {
  static const RE2 re("(?:^|\\s)click (\\S+) ([a-z]+) \\+(\\d+) \xc2\xb5s");
  return re;
}

Duration Micros(int64_t us) { return std::chrono::microseconds(us); }

}  // namespace

BuildTimes ParseBuildTimes(std::istream& in) {
  BuildTimes bt;
  std::map<std::string, int64_t> stored;
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > kMaxLogLine) break;
    if (!line.empty() && line.back() == '\r') line.pop_back();

    wire::ParsedBuildLine b = wire::ParseBuildLine(line);
    if (b.found) {
      const auto& t = b.timing;
      bt.FullBuild.push_back(t.Get(wire::BuildStage::kTotal));
      bt.LockWait.push_back(t.Get(wire::BuildStage::kLockWait));
      bt.LockHeld.push_back(t.Get(wire::BuildStage::kLockHeld));
      if (b.id == "-") bt.TickLockHeld.push_back(t.Get(wire::BuildStage::kLockHeld));
      continue;
    }
    std::string id, stage, us_text;
    if (RE2::PartialMatch(line, ClickLineRe(), &id, &stage, &us_text)) {
      Result<int64_t> us = ParseInt(us_text, 10, 64);
      if (!us) continue;
      if (stage == "stored") {
        stored[id] = *us;
      } else if (stage == "received") {
        stored.erase(id);
      } else if (stage == "built") {
        if (auto it = stored.find(id); it != stored.end()) {
          bt.StoredToBuilt.push_back(Micros(*us - it->second));
          stored.erase(it);
        }
      }
      continue;
    }
    std::string read, snap, telling, total;
    if (RE2::PartialMatch(line, OutputsCycleRe(), &read, &snap, &telling, &total)) {
      Result<Duration> r = ParseDuration(read), t = ParseDuration(total);
      if (!r || !t) continue;
      bt.OutputsRead.push_back(*r);
      bt.OutputsTotal.push_back(*t);
      if (Result<Duration> s = ParseDuration(snap)) bt.OutputsSnapshot.push_back(*s);
      continue;
    }
    std::string took;
    if (RE2::PartialMatch(line, FastPublishRe(), &took)) {
      if (Result<Duration> d = ParseDuration(took)) bt.FastPublish.push_back(*d);
      continue;
    }
    std::string count;
    if (RE2::PartialMatch(line, InitialScanRe(), &count, &took)) {
      Result<int64_t> n = ParseInt(count, 10, 64);
      Result<Duration> d = ParseDuration(took);
      if (n && d) {
        bt.InitialRecords = *n;
        bt.InitialScan = *d;
      }
    }
  }
  return bt;
}

namespace {

int64_t CountCycles(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, size_t{1} << 30);
  if (!text) return -1;
  int64_t n = 0;
  for (size_t at = text->find("outputs cycle: "); at != std::string::npos;
       at = text->find("outputs cycle: ", at + 1))
    ++n;
  return n;
}

}  // namespace

bool WaitNextCycle(const std::string& path, Duration limit) {
  const auto until = std::chrono::steady_clock::now() + limit;
  const int64_t first = CountCycles(path);
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(100)));
    const int64_t now = CountCycles(path);
    if (first >= 0 && now > first) return true;
  }
}

}  // namespace kesh::bench
