/*
 * Reads process facts from /proc in two layers: parsers that work on text alone, and readers that
 * fetch a file with a size bound and hand it to them. A process can end between two reads, so a
 * failed read gives an empty result and not an error. The start time joins both sources, the
 * process's own stat and the system's boot time.
 */
#include "platform/procfs.h"

#include <fcntl.h>
#include <climits>
#include <unistd.h>

#include <cerrno>
#include <charconv>

namespace kesh::platform {
namespace {

// /proc files report size 0, so read until end of file, up to a bound.
std::optional<std::string> ReadProcFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string out;
  char buf[4096];
  // A read can carry the text past the limit by less than one buffer; the resize after the loop
  // cuts that off.
  while (out.size() < limit) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  if (out.size() > limit) out.resize(limit);
  return out;
}

template <class T>
bool ParseNumber(std::string_view s, T& out) {
  if (s.empty()) return false;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  // from_chars stops at the first character that doesn't fit, so the end is checked too: "12x"
  // parses 12 but is refused. Leading blanks, a '+' and values too large for T are refused as
  // well.
  return ec == std::errc() && p == s.data() + s.size();
}

// The views point into s, so the text must outlive them. Runs of blanks count as one separator and
// give no empty words.
std::vector<std::string_view> SplitBlanks(std::string_view s) {
  std::vector<std::string_view> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size() && (s[i] == ' ' || s[i] == '\n' || s[i] == '\t')) ++i;
    size_t j = i;
    while (j < s.size() && s[j] != ' ' && s[j] != '\n' && s[j] != '\t') ++j;
    if (j > i) out.push_back(s.substr(i, j - i));
    i = j;
  }
  return out;
}

}  // namespace

std::optional<ProcStat> ParseProcStat(std::string_view text) {
  size_t open = text.find('(');
  // The search for ')' runs from the end, as a name like "a) b (c)" would otherwise end early and
  // shift the fields after it.
  size_t close = text.rfind(')');
  if (open == std::string_view::npos || close == std::string_view::npos || close < open)
    return std::nullopt;
  ProcStat st;
  std::string_view pid_text = text.substr(0, open);
  while (!pid_text.empty() && pid_text.back() == ' ') pid_text.remove_suffix(1);
  if (!ParseNumber(pid_text, st.pid)) return std::nullopt;
  st.comm = std::string(text.substr(open + 1, close - open - 1));
  // Fields after the name start with field 3 (state).
  auto rest = SplitBlanks(text.substr(close + 1));
  // rest[0] is field 3, so field n is rest[n - 3]: the parent is rest[1] and the start time
  // rest[19].
  constexpr size_t kPpid = 4 - 3, kUser = 14 - 3, kSystem = 15 - 3, kStart = 22 - 3;
  // The start time has the highest index used, so this one check covers the other three; at least
  // 20 words are needed.
  if (rest.size() <= kStart) return std::nullopt;
  if (!ParseNumber(rest[kPpid], st.ppid)) return std::nullopt;
  if (!ParseNumber(rest[kUser], st.user_ticks)) return std::nullopt;
  if (!ParseNumber(rest[kSystem], st.system_ticks)) return std::nullopt;
  if (!ParseNumber(rest[kStart], st.start_ticks)) return std::nullopt;
  return st;
}

std::optional<ProcStat> ReadProcStat(int64_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadProcFile("/proc/" + std::to_string(pid) + "/stat", 8192);
  if (!text) return std::nullopt;
  return ParseProcStat(*text);
}

std::optional<int64_t> ParseBootTime(std::string_view proc_stat) {
  size_t pos = 0;
  while (pos < proc_stat.size()) {
    size_t end = proc_stat.find('\n', pos);
    // A last line without a newline ends at the end of the text.
    if (end == std::string_view::npos) end = proc_stat.size();
    std::string_view line = proc_stat.substr(pos, end - pos);
    auto words = SplitBlanks(line);
    int64_t v = 0;
    // A "btime" line without a number, or with extra words, is passed over and the search goes on.
    if (words.size() == 2 && words[0] == "btime" && ParseNumber(words[1], v)) return v;
    pos = end + 1;
  }
  return std::nullopt;
}

std::optional<int64_t> BootTime() {
  // /proc/stat is large on many-core machines; btime sits near its end.
  auto stat = ReadProcFile("/proc/stat", 1 << 20);
  if (!stat) return std::nullopt;
  return ParseBootTime(*stat);
}

std::optional<std::chrono::system_clock::time_point> ProcStartTime(int64_t pid) {
  auto st = ReadProcStat(pid);
  if (!st) return std::nullopt;
  auto btime = BootTime();
  long hz = ::sysconf(_SC_CLK_TCK);
  if (!btime || hz <= 0) return std::nullopt;
  using std::chrono::nanoseconds;
  using std::chrono::seconds;
  // Whole seconds and left-over ticks are converted apart, as multiplying the full tick count by a
  // billion could overflow. At 100 ticks a second, 4242 ticks give 42 s plus 42 * 1,000,000,000 /
  // 100 = 420,000,000 ns, so 42.42 s after boot.
  auto after_boot = nanoseconds(static_cast<int64_t>(st->start_ticks / static_cast<uint64_t>(hz)) *
                                    1'000'000'000 +
                                static_cast<int64_t>(st->start_ticks % static_cast<uint64_t>(hz)) *
                                    1'000'000'000 / hz);
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(seconds(*btime) +
                                                                       after_boot));
}

std::vector<std::string> ParseCmdline(std::string_view raw) {
  std::vector<std::string> out;
  if (raw.empty()) return out;
  // Just one NUL is dropped, the one that ends the last word; a further one stands for an empty
  // last argument and is kept.
  if (raw.back() == '\0') raw.remove_suffix(1);
  size_t pos = 0;
  while (true) {
    size_t end = raw.find('\0', pos);
    if (end == std::string_view::npos) {
      out.emplace_back(raw.substr(pos));
      break;
    }
    out.emplace_back(raw.substr(pos, end - pos));
    pos = end + 1;
  }
  return out;
}

std::vector<std::string> ProcCmdline(int64_t pid) {
  if (pid <= 0) return {};
  // Only the first words matter to kesh; a huge command line is cut.
  auto raw = ReadProcFile("/proc/" + std::to_string(pid) + "/cmdline", 256 * 1024);
  if (!raw) return {};
  return ParseCmdline(*raw);
}

std::string ProcExe(int64_t pid) {
  if (pid <= 0) return {};
  const std::string link = "/proc/" + std::to_string(pid) + "/exe";
  std::string buf(PATH_MAX, '\0');
  ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
  // readlink adds no NUL and cuts a long target silently, so a result that fills the buffer may be
  // incomplete and is refused.
  if (n <= 0 || static_cast<size_t>(n) >= buf.size()) return {};
  buf.resize(static_cast<size_t>(n));
  // The kernel marks a replaced or removed executable this way; that path
  // no longer names what runs.
  if (buf.ends_with(" (deleted)") || !buf.starts_with('/')) return {};
  return buf;
}

}  // namespace kesh::platform
