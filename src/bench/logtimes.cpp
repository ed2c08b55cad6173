/*
 * Turns the daemon's log text into lists of durations and can wait for a new outputs cycle to
 * appear in a log. ParseBuildTimes tries the build line first, then the click, cycle, publish and
 * scan patterns, and the first match claims the line even if its numbers then fail to parse. Click
 * stages are the only lines that depend on earlier ones, through a map of stored times.
 * WaitNextCycle works apart from this, searching newly appended bytes for a fixed mark.
 */
#include "bench/logtimes.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <map>
#include <thread>

#include <re2/re2.h>

#include "base/duration.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "wire/build_timing.h"

namespace kesh::bench {
namespace {

const RE2& OutputsCycleRe() {
  // The bytes \xc2\xb7 are the middle dot in UTF-8. The second slot takes any text up to the next
  // dot, as it may hold words instead of a time.
  static const RE2 re("outputs cycle: read (\\S+) \xc2\xb7 (?:snapshot|build) (.+?) \xc2\xb7 telling (\\S+) \xc2\xb7 total (\\S+)");
  return re;
}
const RE2& FastPublishRe() {
  static const RE2 re("fast publish: \\d+ hook event\\(s\\) applied and published in (\\S+)");
  return re;
}
const RE2& InitialScanRe() {
  // Daemons before the read and kept figures wrote no "read".
  static const RE2 re("initial scan: (\\d+) usage records (?:read )?in (\\S+)");
  return re;
}
const RE2& ClickLineRe() {
  // The click must start the line or follow white space, so "xclick" does not match.
  static const RE2 re("(?:^|\\s)click (\\S+) ([a-z]+) \\+(\\d+) \xc2\xb5s");
  return re;
}

Duration Micros(int64_t us) { return std::chrono::microseconds(us); }

}  // namespace

BuildTimes ParseBuildTimes(std::istream& in) {
  BuildTimes bt;
  // Clicks stored but not yet built, by id, with their offset in microseconds.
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
      // An id of "-" is counted here as well as in LockHeld, so the two lists overlap.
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
        // A new receipt starts the id afresh; a stored time from before it must not pair with a
        // later build.
        stored.erase(id);
      } else if (stage == "built") {
        if (auto it = stored.find(id); it != stored.end()) {
          // Stored at +800 and built at +2300 gives 1500 µs. The entry is then dropped, so a
          // repeated built line adds nothing.
          bt.StoredToBuilt.push_back(Micros(*us - it->second));
          stored.erase(it);
        }
      }
      continue;
    }
    std::string read, snap, telling, total;
    if (RE2::PartialMatch(line, OutputsCycleRe(), &read, &snap, &telling, &total)) {
      Result<Duration> r = ParseDuration(read), t = ParseDuration(total);
      // A bad read or total drops the whole line, which keeps those two lists the same length. A
      // snapshot slot that is no duration only leaves its own list shorter.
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
      // Both values are set together, and a later scan line replaces an earlier one.
      if (n && d) {
        bt.InitialRecords = *n;
        bt.InitialScan = *d;
      }
    }
  }
  return bt;
}

bool WaitNextCycle(const std::string& path, Duration limit) {
  static constexpr std::string_view kMark = "outputs cycle: ";
  const auto until = std::chrono::steady_clock::now() + limit;
  // Only what is written from now on counts: the log so far is skipped once,
  // not read again on every poll.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  // O_NONBLOCK keeps the open from hanging on a pipe without a writer; the regular-file check
  // below then turns the pipe away.
  if (fd < 0) return false;
  ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode) || ::lseek(fd, 0, SEEK_END) < 0) return false;
  std::string fresh;  // bytes written since, less those that cannot begin a mark
  char buf[1 << 16];
  for (;;) {
    const auto left = until - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) return false;
    // The sleep never runs past the deadline, and one more read follows it before the time is
    // checked again.
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        left, std::chrono::milliseconds(100)));
    for (;;) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      // End of file or a read error only ends this round; polling goes on until the limit.
      if (n <= 0) break;
      fresh.append(buf, static_cast<size_t>(n));
      if (fresh.find(kMark) != std::string::npos) return true;
      // The mark has 15 bytes, so the last 14 are kept: a mark split between two reads is still
      // found, and the buffer stays small.
      if (fresh.size() >= kMark.size()) fresh.erase(0, fresh.size() - (kMark.size() - 1));
    }
  }
}

}  // namespace kesh::bench
