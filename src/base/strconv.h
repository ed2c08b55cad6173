#pragma once
// Conversions between numbers, strings and quoted text. The system's
// messages and stored files are compared byte for byte with what peers and
// earlier files hold, so each form below is exact to the byte. All functions are pure
// and safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh {

// Errors of the parsers, reached through Is(): the full text has the form
// `strconv.ParseInt: parsing "x": invalid syntax`.
inline constexpr Sentinel kErrSyntax{"invalid syntax", Code::kInvalidArgument};
inline constexpr Sentinel kErrRange{"value out of range", Code::kInvalidArgument};

// s quoted (the %q form of a string): double quotes around
// s; printable runes (unicode.IsPrint, Unicode 15) kept as they are; \a \b \f
// \n \r \t \v \\ \" escaped; other runes below U+0020 and U+007F as \xNN;
// every byte that is not part of valid UTF-8 as \xNN; other non-printable
// runes as \uNNNN or \UNNNNNNNN (lower-case hex).
std::string Quote(std::string_view s);
// Quote appended to out (no temporary string; the hot-path form).
void AppendQuote(std::string& out, std::string_view s);
// Like Quote, but every rune outside ASCII is
// escaped as \uNNNN or \UNNNNNNNN.
std::string QuoteToASCII(std::string_view s);
// r quoted: 'x' with the same escapes (and \' instead of \").
std::string QuoteRune(char32_t r);
// Whether r is printable: letters, marks, numbers,
// punctuation, symbols and U+0020.
bool IsPrint(char32_t r);
// The text of a quoted "..." or `...` string (or a '.' rune), its
// escapes resolved.
// Errors: kErrSyntax.
Result<std::string> Unquote(std::string_view s);

// f as text. fmt is 'f' (-ddd.dddd), 'e' (-d.dddde±dd),
// 'E', 'g' ('e' for large exponents, else 'f') or 'G'. prec -1 gives the
// fewest digits that read back exactly. bitsize is 64, or 32 to format f as a
// float32. NaN is "NaN", infinities "+Inf" and "-Inf".
std::string FormatFloat(double f, char fmt, int prec, int bitsize);
void AppendFloat(std::string& out, double f, char fmt, int prec, int bitsize);

// The number s writes (decimal and hexadecimal forms, underscores between
// digits, "inf"/"infinity"/"nan" in any case). Errors: kErrSyntax; kErrRange
// for a value beyond the float's range (an underflow is 0 without
// error). bitsize 32 rounds to float32.
Result<double> ParseFloat(std::string_view s, int bitsize = 64);

// The integer s writes: optional sign (ParseInt only); base 2 to
// 36, or 0 to take the base from a 0b/0o/0x/0 prefix (and then allow
// underscores). bitsize 0 means 64. Errors: kErrSyntax, kErrRange for a value
// beyond the bit size, and for a bad base or bit size
// "invalid base N" / "invalid bit size N".
Result<int64_t> ParseInt(std::string_view s, int base = 10, int bitsize = 64);
Result<uint64_t> ParseUint(std::string_view s, int base = 10, int bitsize = 64);
// ParseInt(s, 10, 0) with "strconv.Atoi" in its errors.
Result<int64_t> Atoi(std::string_view s);
// The flag s writes: 1 t T TRUE true True / 0 f F FALSE false False.
Result<bool> ParseBool(std::string_view s);

std::string Itoa(int64_t v);
// v as text in base 2 to 36, with lower-case letters.
std::string FormatInt(int64_t v, int base = 10);
std::string FormatUint(uint64_t v, int base = 10);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);

}  // namespace kesh
