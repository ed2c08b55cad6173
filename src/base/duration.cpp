/*
 * Turns nanosecond counts into text and back, and converts, truncates and rounds them. Formatting
 * fills a small buffer from its right end, smallest unit first, so digit counts needn't be known
 * in advance. Parsing eats number-and-unit groups from the front and sums them as a magnitude,
 * with the sign applied at the end. Both work in uint64 because the lowest duration, -2^63, has no
 * positive int64 counterpart.
 */
#include "base/duration.h"

#include <cstdint>

#include "base/internal/time_quote.h"

namespace kesh {
namespace {

using internal::TimeQuote;

Error Invalid(std::string_view orig) {
  return Error(Code::kInvalidArgument, "time: invalid duration " + TimeQuote(orig));
}

// Writes the fraction of v/10^prec (".12345", trailing zeros and the point
// omitted when zero) ending at buf[w]; returns the new start and v/10^prec.
int FmtFrac(char* buf, int w, uint64_t& v, int prec) {
  // With v = 1500 and prec = 3 the two low zeros are skipped, then '5' and '.' are written and v
  // is left as 1. After the first nonzero digit zeros are kept, so 1050 gives ".05".
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) buf[--w] = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) buf[--w] = '.';
  return w;
}

// Digits come out lowest first, hence the leftward writes. Zero needs its own branch, as the loop
// would write nothing.
int FmtInt(char* buf, int w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
    return w;
  }
  while (v > 0) {
    buf[--w] = static_cast<char>('0' + v % 10);
    v /= 10;
  }
  return w;
}

constexpr uint64_t kNs = 1, kUs = 1000, kMs = 1000 * kUs, kS = 1000 * kMs;

}  // namespace

namespace internal {

std::string TimeQuote(std::string_view s) {
  static constexpr char kLowerHex[] = "0123456789abcdef";
  std::string out = "\"";
  // The type must be unsigned: a signed byte of 0x85 would be negative, and c >> 4 would index
  // outside kLowerHex.
  for (unsigned char c : s) {
    if (c >= 0x80 || c < ' ') {
      out += "\\x";
      out.push_back(kLowerHex[c >> 4]);
      out.push_back(kLowerHex[c & 0xF]);
      continue;
    }
    if (c == '"' || c == '\\') out.push_back('\\');
    out.push_back(static_cast<char>(c));
  }
  out.push_back('"');
  return out;
}

}  // namespace internal

void AppendDuration(std::string& out, Duration d) {
  // The longest text, "-2562047h47m16.854775808s" for kMinDuration, takes 25 bytes.
  char buf[32];
  int w = sizeof(buf);
  int64_t n = d.count();
  uint64_t u = static_cast<uint64_t>(n);
  bool neg = n < 0;
  // Negating in unsigned arithmetic gives 2^63 for kMinDuration, where -n would overflow.
  if (neg) u = 0 - u;
  if (u < kS) {
    int prec = 0;
    buf[--w] = 's';
    // This slot is for the letter before 's'; zero has no such letter and puts its digit here.
    --w;
    if (u == 0) {
      buf[w] = '0';
      out.append(buf + w, sizeof(buf) - w);
      return;
    } else if (u < kUs) {
      prec = 0;
      buf[w] = 'n';
    } else if (u < kMs) {
      prec = 3;
      // U+00B5 MICRO SIGN, two bytes.
      buf[w] = '\xB5';
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[w] = 'm';
    }
    w = FmtFrac(buf, w, u, prec);
    w = FmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = FmtFrac(buf, w, u, 9);
    w = FmtInt(buf, w, u % 60);
    u /= 60;
    // Once minutes exist, the seconds stay even at zero: two minutes give "2m0s".
    if (u > 0) {
      buf[--w] = 'm';
      w = FmtInt(buf, w, u % 60);
      u /= 60;
      // Days differ in length, so hours are the largest unit.
      if (u > 0) {
        buf[--w] = 'h';
        w = FmtInt(buf, w, u);
      }
    }
  }
  if (neg) buf[--w] = '-';
  out.append(buf + w, sizeof(buf) - w);
}

std::string FormatDuration(Duration d) {
  std::string out;
  AppendDuration(out, d);
  return out;
}

Result<Duration> ParseDuration(std::string_view s) {
  const std::string_view orig = s;
  // One more than the largest int64, to admit the magnitude of kMinDuration.
  constexpr uint64_t kLimit = uint64_t{1} << 63;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Tested after the sign is gone, so "-0" and "+0" pass too.
  if (s == "0") return Duration(0);
  if (s.empty()) return Fail(Invalid(orig));
  while (!s.empty()) {
    uint64_t v = 0, f = 0;
    double scale = 1;
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return Fail(Invalid(orig));
    // [0-9]*
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      // Checked before multiplying, which keeps v * 10 + 9 inside uint64.
      if (v > kLimit / 10) return Fail(Invalid(orig));
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return Fail(Invalid(orig));
    }
    bool pre = i != 0;
    s.remove_prefix(i);
    // (\.[0-9]*)? — extra fraction digits only stop adding precision.
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
        // Surplus digits are still stepped over, so that the unit search starts after them.
        if (overflow) continue;
        if (f > (kLimit - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j != 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return Fail(Invalid(orig));
    // The unit runs up to the next digit or point.
    size_t u = 0;
    while (u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9')) ++u;
    if (u == 0) {
      return Fail(Error(Code::kInvalidArgument,
                        "time: missing unit in duration " + TimeQuote(orig)));
    }
    std::string_view unit_name = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit;
    if (unit_name == "ns") {
      unit = kNs;
    } else if (unit_name == "us" || unit_name == "\xC2\xB5s" || unit_name == "\xCE\xBCs") {
      unit = kUs;
    } else if (unit_name == "ms") {
      unit = kMs;
    } else if (unit_name == "s") {
      unit = kS;
    } else if (unit_name == "m") {
      unit = 60 * kS;
    } else if (unit_name == "h") {
      unit = 3600 * kS;
    } else {
      return Fail(Error(Code::kInvalidArgument, "time: unknown unit " + TimeQuote(unit_name) +
                                                    " in duration " + TimeQuote(orig)));
    }
    // Dividing the limit avoids a wrapped product: for hours it gives 2562047, so "3000000h" stops
    // here.
    if (v > kLimit / unit) return Fail(Invalid(orig));
    v *= unit;
    if (f > 0) {
      // float64 keeps fractions of hours nanosecond-accurate.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return Fail(Invalid(orig));
    }
    d += v;
    if (d > kLimit) return Fail(Invalid(orig));
  }
  // Must come before the next check: d = 2^63 is valid here and becomes kMinDuration.
  if (neg) return Duration(static_cast<int64_t>(0 - d));
  if (d > kLimit - 1) return Fail(Invalid(orig));
  return Duration(static_cast<int64_t>(d));
}

// Whole seconds and remainder are converted apart because a double can't hold every int64 exactly.
// Both carry the sign of n: -1.5 s is -1 + -0.5.
double Seconds(Duration d) {
  int64_t n = d.count();
  int64_t sec = n / 1000000000, nsec = n % 1000000000;
  return static_cast<double>(sec) + static_cast<double>(nsec) / 1e9;
}

double Minutes(Duration d) {
  int64_t n = d.count();
  int64_t m = n / (60 * 1000000000LL), nsec = n % (60 * 1000000000LL);
  return static_cast<double>(m) + static_cast<double>(nsec) / (60 * 1e9);
}

double Hours(Duration d) {
  int64_t n = d.count();
  int64_t h = n / (3600 * 1000000000LL), nsec = n % (3600 * 1000000000LL);
  return static_cast<double>(h) + static_cast<double>(nsec) / (3600 * 1e9);
}

int64_t Milliseconds(Duration d) { return d.count() / 1000000; }
int64_t Microseconds(Duration d) { return d.count() / 1000; }

// The remainder has the sign of d, so -1999 ms to 1 s subtracts -999 ms and gives -1000 ms.
Duration TruncateDuration(Duration d, Duration m) {
  if (m.count() <= 0) return d;
  return Duration(d.count() - d.count() % m.count());
}

Duration RoundDuration(Duration d, Duration m) {
  int64_t dn = d.count(), mn = m.count();
  if (mn <= 0) return d;
  int64_t r = dn % mn;
  if (dn < 0) {
    // Can't overflow, as r lies between -mn and 0. For -1500 ms to 1 s it becomes 500 ms; twice
    // that isn't below 1 s, so the result is -2000 ms.
    r = -r;
    // Doubled as unsigned, since twice a large r would overflow int64.
    if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(mn))
      return Duration(dn + r);
    int64_t d1;
    if (!__builtin_sub_overflow(dn, mn - r, &d1)) return Duration(d1);
    return kMinDuration;
  }
  if (static_cast<uint64_t>(r) + static_cast<uint64_t>(r) < static_cast<uint64_t>(mn))
    return Duration(dn - r);
  int64_t d1;
  if (!__builtin_add_overflow(dn, mn - r, &d1)) return Duration(d1);
  return kMaxDuration;
}

}  // namespace kesh
