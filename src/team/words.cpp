/*
 * Builds the small phrases for ages, counts, names and lists that longer sentences are put
 * together from. The age functions share one conversion to whole seconds and differ in rounding
 * and in how many units they show. The functions keep no state and return new strings.
 */
#include "team/words.h"

#include <array>
#include <span>
#include <string>

#include "base/strings.h"
#include "base/utf8.h"

namespace kesh::team {
namespace {

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Whole seconds of d, negative durations as zero, the fraction dropped.
int64_t TruncatedSeconds(Duration d) {
  return d.count() <= 0 ? 0 : d.count() / kNanosPerSecond;
}

std::string Digits(int64_t n) { return std::to_string(n); }

}  // namespace

std::string Age(Duration d) {
  // Rounding comes before the unit is chosen, so 59.5 s becomes 60 and reads "1 min", not "60 s".
  int64_t s = TruncatedSeconds(d);
  // Halves away from zero; done on the remainder so the largest duration
  // cannot overflow.
  if (d.count() > 0 && d.count() % kNanosPerSecond >= kNanosPerSecond / 2) ++s;
  if (s < 60) return Digits(s) + " s";
  if (s < 3600) return Digits(s / 60) + " min";
  if (s >= 86400) {
    const int64_t days = s / 86400;
    return days == 1 ? "1 day" : Digits(days) + " days";
  }
  const int64_t h = s / 3600;
  // For 5430 s, h is 1 and the remaining 1830 s give 30, so the text is "1 h 30 m".
  const int64_t m = (s - 3600 * h) / 60;
  if (m == 0) return Digits(h) + " h";
  return Digits(h) + " h " + Digits(m) + " m";
}

std::string ShortAge(Duration d) {
  const int64_t s = TruncatedSeconds(d);
  if (s < 60) return Digits(s) + " s";
  if (s < 3600) return Digits(s / 60) + " min";
  if (s < 86400) return Digits(s / 3600) + " h";
  return Digits(s / 86400) + " d";
}

std::string spelled(Duration d) {
  const int64_t s = TruncatedSeconds(d);
  if (s < 60) return plural(s, "second");
  if (s < 3600) return plural(s / 60, "minute");
  // Days are cut from whole hours: 47 hours gives 47 / 24 = 1, so "1 day".
  const int64_t hours = s / 3600;
  if (hours < 24) return plural(hours, "hour");
  return plural(hours / 24, "day");
}

std::string plural(int64_t n, std::string_view unit) {
  std::string out = Digits(n);
  out += ' ';
  // Only exactly 1 is singular; 0 and -1 take the plural.
  if (n == 1) {
    out += unit;
  } else if (HasSuffix(unit, "person")) {
    out += TrimSuffix(unit, "person");
    out += "people";
  } else if (unit == "summary") {
    out += "summaries";
  } else {
    out += unit;
    out += 's';
  }
  return out;
}

std::string count(int64_t n) {
  static constexpr std::array<std::string_view, 13> kWords = {
      "zero", "one", "two",   "three", "four",   "five",  "six",
      "seven", "eight", "nine", "ten", "eleven", "twelve"};
  // The lower bound matters as much as the upper: a negative n cast to size_t would index far past
  // the table.
  if (n >= 0 && n < static_cast<int64_t>(kWords.size())) {
    return std::string(kWords[static_cast<size_t>(n)]);
  }
  return Digits(n);
}

std::string spelled2(int64_t n, std::string_view singular, std::string_view plural_phrase) {
  std::string out = count(n);
  out += ' ';
  out += n == 1 ? singular : plural_phrase;
  return out;
}

std::string capitalise(std::string_view text) {
  std::string out(text);
  // Limited to a-z, so a byte of a multi-byte UTF-8 character is left alone.
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 'a' + 'A');
  return out;
}

std::string sentenceCase(std::string_view text) {
  const DecodedRune first = DecodeRune(text);
  // An invalid first byte is kept as it is rather than turned into U+FFFD.
  if (first.size == 0 || (first.rune == kRuneError && first.size == 1)) return std::string(text);
  std::string out;
  // A capital can need more UTF-8 bytes than its small letter, so a little room is added.
  out.reserve(text.size() + 2);
  AppendRune(out, ToUpperRune(first.rune));
  out += text.substr(static_cast<size_t>(first.size));
  return out;
}

std::string FirstName(std::string_view display_name) {
  const std::string_view name = TrimSpace(display_name);
  // Without a space or tab the search gives npos, and substr then returns the whole name.
  return std::string(name.substr(0, name.find_first_of(" \t")));
}

std::string commas(const std::vector<std::string>& items) { return JoinAnd(items); }

std::string joinClause(const std::vector<std::string>& items, int64_t keep) {
  const size_t total = items.size();
  if (keep >= static_cast<int64_t>(total)) return commas(items);
  // Past the check above, keep is below total, so total - kept is at least 1. With five items and
  // keep 2 the text ends in "and 3 more".
  const size_t kept = keep < 0 ? 0 : static_cast<size_t>(keep);
  std::string out = Join(std::span<const std::string>(items.data(), kept), ", ");
  out += " and ";
  out += Digits(static_cast<int64_t>(total - kept));
  out += " more";
  return out;
}

std::string shortRepo(std::string_view remote) {
  const size_t slash = remote.find('/');
  // The first element counts as a host only if it contains a dot, so "a/b" is returned unchanged.
  if (slash != std::string_view::npos && slash > 0 &&
      remote.substr(0, slash).find('.') != std::string_view::npos) {
    return std::string(remote.substr(slash + 1));
  }
  return std::string(remote);
}

std::string repoName(std::string_view remote) {
  const size_t slash = remote.rfind('/');
  // A remote that ends in a slash has no last element to show and comes back whole.
  if (slash == std::string_view::npos || slash + 1 == remote.size()) return std::string(remote);
  return std::string(remote.substr(slash + 1));
}

std::string clock(Time t, int offset_seconds) {
  const Civil c = ToCivil(t, offset_seconds);
  // Starts as five colons; index 2 is never overwritten and stays as the separator.
  std::string out(5, ':');
  out[0] = static_cast<char>('0' + c.hour / 10);
  out[1] = static_cast<char>('0' + c.hour % 10);
  out[3] = static_cast<char>('0' + c.minute / 10);
  out[4] = static_cast<char>('0' + c.minute % 10);
  return out;
}

}  // namespace kesh::team
