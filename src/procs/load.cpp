/*
 * Reads load, processor count and memory from the system and turns them into a busy verdict, a
 * refusal sentence or a proposed worker count. ReadMacLoad and ReadMacSize share OnlineCores and
 * ReadMemInfo, and the first error ends either reading. CheckMac takes its reading from the reader
 * it is given and turns a failure into a skipped check. ParseMemInfo refuses a zero total, which
 * the percentage division in ReadMacLoad relies on.
 */
#include "procs/load.h"

#include <fmt/format.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/strings.h"
#include "platform/words.h"

namespace kesh::procs {
namespace {

Result<int64_t> OnlineCores() {
  // sysconf can return -1 without setting errno, so a stale value would otherwise end up in the
  // error text.
  errno = 0;
  const long n = ::sysconf(_SC_NPROCESSORS_ONLN);
  if (n < 0) return Fail(Code::kUnavailable, "_SC_NPROCESSORS_ONLN: " + ErrnoText(errno));
  return static_cast<int64_t>(n);
}

Result<MemInfo> ReadMemInfo() {
  auto text = ReadFileBounded("/proc/meminfo", 1 << 20);
  if (!text) return Fail(Wrap(text.error(), "/proc/meminfo"));
  auto info = ParseMemInfo(*text);
  if (!info) return Fail(Wrap(info.error(), "/proc/meminfo"));
  return info;
}

}  // namespace

Result<MemInfo> ParseMemInfo(std::string_view text) {
  std::optional<uint64_t> total, available;
  for (const std::string& whole : Split(text, "\n")) {
    const std::string_view line = whole;
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    const std::string_view key = line.substr(0, colon);
    if (key != "MemTotal" && key != "MemAvailable") continue;
    std::vector<std::string> words = Fields(line.substr(colon + 1));
    uint64_t v = 0;
    if (words.empty()) continue;
    auto [p, ec] = std::from_chars(words[0].data(), words[0].data() + words[0].size(), v);
    // The whole word must be a number. A line that fails this is passed over, so "MemTotal: x kB"
    // ends as "no MemTotal line".
    if (ec != std::errc() || p != words[0].data() + words[0].size()) continue;
    // The kernel writes these in kB (KiB).
    const uint64_t bytes = words.size() > 1 && words[1] == "kB" ? v * 1024 : v;
    (key == "MemTotal" ? total : available) = bytes;
  }
  if (!total) return Fail(Code::kCorruption, "no MemTotal line");
  if (!available) return Fail(Code::kCorruption, "no MemAvailable line");
  if (*total == 0) return Fail(Code::kCorruption, "MemTotal is 0");
  return MemInfo{*total, *available};
}

Result<MacLoad> ReadMacLoad() {
  double avg[1] = {0};
  if (::getloadavg(avg, 1) < 1) return Fail(Code::kUnavailable, "getloadavg failed");
  KESH_ASSIGN_OR_RETURN(int64_t cores, OnlineCores());
  KESH_ASSIGN_OR_RETURN(MemInfo mem, ReadMemInfo());
  // Available memory is capped at the total, so the result stays within 0 to 100. The division
  // rounds down: 1999 of 10000 gives 19.
  return MacLoad{.Load1 = avg[0],
                 .Cores = cores,
                 .FreePct = static_cast<int64_t>(std::min(mem.available, mem.total) * 100 /
                                                 mem.total)};
}

Result<MacSize> ReadMacSize() {
  KESH_ASSIGN_OR_RETURN(int64_t cores, OnlineCores());
  KESH_ASSIGN_OR_RETURN(MemInfo mem, ReadMemInfo());
  return MacSize{.Cores = cores, .MemoryBytes = mem.total};
}

MacCheck CheckMac(const BusyLine& line, const MacLoadReader& read) {
  MacCheck out;
  Result<MacLoad> r = read();
  auto skipped = [](std::string_view why) {
    return fmt::format(
        "Kesh could not read {}'s load ({}), so it did not check whether the {} is busy.",
        platform::kWords.this_machine, why, platform::kWords.machine);
  };
  if (!r) {
    out.skipped = skipped(r.error().text());
    return out;
  }
  // Stored before the core count is checked, so a check skipped for 0 cores still hands back the
  // reading.
  out.reading = *r;
  // With 0 cores the load threshold would be 0, and any load would count as busy.
  if (r->Cores <= 0) {
    out.skipped = skipped("it reported 0 cores");
    return out;
  }
  // Either bound is enough, and equality counts. At 1.5 per core on 8 cores the load bound is
  // 12.0, so 12.0 is busy and 11.9 is not.
  out.busy = r->Load1 >= line.LoadPerCore * static_cast<double>(r->Cores) ||
             line.FreePct >= r->FreePct;
  return out;
}

std::string BusyRefusal(const MacLoad& reading, const BusyLine& line) {
  const std::string now = fmt::format("load {:.1f} on {} cores, {}% of memory free", reading.Load1,
                                      reading.Cores, reading.FreePct);
  // The line is printed as a whole-machine load, 1.5 × 8 = 12.0, so that it compares directly with
  // the reading.
  return fmt::format(
      "The {} is busy: {} (the line: load {:.1f}, {}% free). Nothing was reserved; do not start "
      "a helper now.",
      platform::kWords.machine, now, line.LoadPerCore * static_cast<double>(reading.Cores), line.FreePct);
}

std::string ProposalWords(int64_t cores, uint64_t memory_bytes) {
  // Shifting by 33 divides by 8 GiB, rounding down: 10 cores and 16 GiB give min(2, 2) = 2.
  int64_t n = std::min<int64_t>(cores / 4, static_cast<int64_t>(memory_bytes >> 33));
  n = std::min<int64_t>(n, 16);
  // Small machines come out at 0 and still get one worker.
  if (n < 2) n = 1;
  return fmt::format(
      "{} — one worker for every {} cores and every {} GB of memory, the smaller, from 1 to {}: "
      "{} has {} cores and {} GB.",
      n, 4, 8, 16, platform::kWords.this_machine, cores, memory_bytes >> 30);
}

}  // namespace kesh::procs
