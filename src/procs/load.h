#pragma once
// The machine-load check the worker-slot verbs make before a helper worker
// starts: this machine's one-minute load, processor count and free memory,
// compared with a busy line the caller gives, and the words of a refusal
// or of a proposed slot count. Stateless; the readers are passed in so
// tests can replace them.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::procs {

// The threshold at which the machine counts as busy.
struct BusyLine {
  double LoadPerCore = 0;  // one-minute load per processor at or above which
  int64_t FreePct = 0;     // percentage of free memory at or below which
};

// One reading.
struct MacLoad {
  double Load1 = 0;
  int64_t Cores = 0;
  int64_t FreePct = 0;
  friend bool operator==(const MacLoad&, const MacLoad&) = default;
};

struct MacSize {
  int64_t Cores = 0;
  uint64_t MemoryBytes = 0;
};

// getloadavg, sysconf(_SC_NPROCESSORS_ONLN) and /proc/meminfo (MemAvailable
// over MemTotal). Errors: "getloadavg failed", "_SC_NPROCESSORS_ONLN:
// <errno text>", "/proc/meminfo: <why>".
[[nodiscard]] Result<MacLoad> ReadMacLoad();
// The processor count and MemTotal in bytes; the same errors.
[[nodiscard]] Result<MacSize> ReadMacSize();

// MemTotal and MemAvailable of /proc/meminfo's text, in bytes. Errors:
// "no MemTotal line", "no MemAvailable line", "MemTotal is 0".
struct MemInfo {
  uint64_t total = 0;
  uint64_t available = 0;
};
[[nodiscard]] Result<MemInfo> ParseMemInfo(std::string_view text);

using MacLoadReader = std::function<Result<MacLoad>()>;

struct MacCheck {
  MacLoad reading;
  bool busy = false;
  std::string skipped;  // why the check was skipped; empty when it was made
};
// Busy when Load1 >= LoadPerCore × Cores or FreePct <= the line's. A
// reading that fails or reports no processors skips the check (never busy)
// with a sentence saying why.
MacCheck CheckMac(const BusyLine& line, const MacLoadReader& read = ReadMacLoad);

// "The machine is busy: load 12.0 on 8 cores, 10% of memory free (the line:
// load 12.0, 10% free). Nothing was reserved; do not start a helper now."
std::string BusyRefusal(const MacLoad& reading, const BusyLine& line);

// The proposed slot count: one worker per 4 processors and per 8 GiB, the
// smaller, from 1 to 16, with the sentence that explains it.
std::string ProposalWords(int64_t cores, uint64_t memory_bytes);

}  // namespace kesh::procs
