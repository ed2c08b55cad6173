/*
 * Prints a zero token sum as 0 unless the transcript's modification time puts it before the
 * horizon; the file is looked at only when the sum is zero, so a row with tokens costs no stat.
 */
#include "cli/sessions/tokens_cell.h"

#include <sys/stat.h>

#include <fmt/format.h>

#include "base/duration.h"
#include "base/strings.h"

namespace kesh::cli {

bool WrittenBefore(std::string_view path, Time horizon) {
  if (path.empty()) return false;
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  return FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) < horizon;
}

std::string TokensCell(const wire::Tokens& counted, std::string_view transcript, Time horizon) {
  const int64_t sum = counted.input + counted.output + counted.cache_read + counted.cache_write;
  if (sum == 0 && WrittenBefore(transcript, horizon)) return std::string(kNotCounted);
  return Comma(sum);
}

std::string NotCountedNote(int64_t rows, Duration window) {
  std::string span;
  // A span reads in days only when it divides evenly: 14 * 24h gives "14 days", while 36h leaves
  // 12h over and falls to FormatDuration as "36h0m0s".
  if (window >= 24 * kHour && window % (24 * kHour) == Duration::zero()) {
    const int64_t days = window / (24 * kHour);
    span = fmt::format("{} day{}", days, days == 1 ? "" : "s");
  } else {
    span = FormatDuration(window);
  }
  return fmt::format(
      "  {}: {} last written more than {} ago, before the window Kesh reads transcripts in "
      "(KESH_RETENTION), so {} tokens were never read — that is not a zero\n",
      kNotCounted, rows == 1 ? "this session's transcript was" : "these sessions' transcripts were", span,
      rows == 1 ? "its" : "their");
}

}  // namespace kesh::cli
