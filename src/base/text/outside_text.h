#pragma once
// Text that came from outside (another program's error output, a name or
// title someone else wrote) made fit to keep or to show: secrets taken out,
// cut to a bound, control characters made visible. Pure functions; safe for
// concurrent use.

#include <cstddef>
#include <string>
#include <string_view>

namespace kesh {

// s with every secret it carries replaced by "[withheld]": tokens in the
// forms GitHub issues (ghp_, gho_, ghu_, ghs_, ghr_, github_pat_) and the
// model providers issue (sk-…, sk-ant-…), the value after an Authorization,
// Proxy-Authorization or X-Api-Key header name (to the end of its line), the
// word after "Bearer" or "token" in such a value, and the user information of
// a URL ("https://user:pass@host" → "https://[withheld]@host"). Everything
// else is kept byte for byte.
std::string WithoutSecrets(std::string_view s);

// WithoutSecrets, then cut to at most max bytes on a rune boundary, the cut
// marked with "…" (inside the bound). max below 4 keeps nothing.
std::string OutsideText(std::string_view s, size_t max);

// s with every control character, format character (category Cf: the bidi
// controls, zero-width characters, U+FEFF) and line or paragraph separator
// written visibly, as Quote writes it ("\x1b", "\r", "\a", "\u0085",
// "\u202e"), and every byte that is not UTF-8 as
// "\xNN"; with keep_lines, line feeds and tabs stay as they are. Printable
// text is kept as it came.
std::string VisibleControls(std::string_view s, bool keep_lines = false);
// The same, appended to out: for builders of large texts, with no string
// made per piece. True when what it appended is ASCII alone (so as many
// characters as bytes), which spares a caller counting them again.
bool AppendVisibleControls(std::string& out, std::string_view s, bool keep_lines = false);

}  // namespace kesh
