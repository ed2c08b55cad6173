#include "base/text/outside_text.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace kesh {
namespace {

const std::string kGH = "ghp_" + std::string(36, 'A');
const std::string kPat = "github_pat_11AB" + std::string(70, 'x');
const std::string kAnt = "sk-ant-api03-" + std::string(40, 'k');
const std::string kOpenAI = "sk-proj-" + std::string(40, 'Q');

bool IsAscii(std::string_view s) {
  for (const char c : s)
    if (static_cast<unsigned char>(c) >= 0x80) return false;
  return true;
}

TEST(OutsideText, SecretsAreWithheldAndTheRestKept) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"gh: HTTP 401: Bad credentials (token " + kGH + ")", "gh: HTTP 401: Bad credentials (token [withheld])"},
      {kPat + " expired", "[withheld] expired"},
      {"key=" + kAnt + "\nnext", "key=[withheld]\nnext"},
      {"OPENAI_API_KEY " + kOpenAI, "OPENAI_API_KEY [withheld]"},
      {"> Authorization: Bearer abc.def-123\n< HTTP/2 401", "> Authorization: [withheld]\n< HTTP/2 401"},
      {R"({"authorization":"token ghx","other":1})", R"({"authorization":"[withheld]","other":1})"},
      {"proxy-authorization=Basic dXNlcjpwYXNz", "proxy-authorization=[withheld]"},
      {"x-api-key: abc", "x-api-key: [withheld]"},
      {"sent Bearer eyJhbGciOiJIUzI1NiJ9.e30.x to it", "sent Bearer [withheld] to it"},
      {"fatal: unable to access 'https://octo:" + kGH + "@github.com/o/r.git/'",
       "fatal: unable to access 'https://[withheld]@github.com/o/r.git/'"},
      {"ssh://git@host:22/x and http://a:b@c", "ssh://[withheld]@host:22/x and http://[withheld]@c"},
      // What only looks like one stays.
      {"task-sk-learn and ghp_short and sk-learn", "task-sk-learn and ghp_short and sk-learn"},
      {"no authorization needed", "no authorization needed"},
      {"the bearer of bad news", "the bearer of bad news"},
      {"mail me@example.com at https://example.com/a@b", "mail me@example.com at https://example.com/a@b"},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(WithoutSecrets(c.in), c.want);
  }
}

TEST(OutsideText, CutsWithinTheBoundOnARuneBoundary) {
  EXPECT_EQ(OutsideText("short", 16), "short");
  EXPECT_EQ(OutsideText("abcdefghijklmnop", 8), "abcde…");
  // "é" is two bytes: a cut never splits it.
  EXPECT_EQ(OutsideText("ééééé", 8), "éé…");
  EXPECT_LE(OutsideText(std::string(1 << 20, 'x'), 512).size(), 512u);
  EXPECT_EQ(OutsideText("abcdef", 3), "");
  // The secret is withheld before the cut, so no part of it survives.
  EXPECT_EQ(OutsideText(kGH + " tail", 12), "[withheld…");
}

TEST(OutsideText, ControlCharactersAreMadeVisible) {
  struct Case {
    std::string in;
    bool keep_lines;
    std::string want;
  };
  const Case cases[] = {
      {"\x1b]0;owned\x07title\r", false, "\\x1b]0;owned\\atitle\\r"},
      {"a\tb\nc", false, "a\\tb\\nc"},
      {"a\tb\nc\x1b[2J", true, "a\tb\nc\\x1b[2J"},
      {"caf\xc3\xa9 \xe2\x80\x94 ok", false, "caf\xc3\xa9 \xe2\x80\x94 ok"},
      {"c1 \xc2\x9b" "31m", false, "c1 \\u009b31m"},
      {"raw \x9b" "31m", false, "raw \\x9b31m"},
      {std::string("nul\0here", 8), false, "nul\\x00here"},
      {"del\x7f", false, "del\\x7f"},
      // Format characters: a right-to-left override, the isolates, the
      // zero-width ones, the Arabic letter mark, the byte-order mark, a soft
      // hyphen; and the line and paragraph separators.
      {"ana\u202Egnp.exe", false, "ana\\u202egnp.exe"},
      {"\u2066a\u2067b\u2068c\u2069", false, "\\u2066a\\u2067b\\u2068c\\u2069"},
      {"b\u200Bo\u200Cb\u200D\u200E\u200F", true, "b\\u200bo\\u200cb\\u200d\\u200e\\u200f"},
      {"\u061Cx\uFEFFy\u00ADz", false, "\\u061cx\\ufeffy\\u00adz"},
      {"\u202A\u202B\u202C\u202D", false, "\\u202a\\u202b\\u202c\\u202d"},
      {"one\u2028two\u2029", true, "one\\u2028two\\u2029"},
      // Beside them, printable text that is not ASCII is kept.
      {"\u05D0\u05D1 \u0627 \u4E2D", false, "\u05D0\u05D1 \u0627 \u4E2D"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(VisibleControls(c.in, c.keep_lines), c.want);
    // Appended, the text before it is kept as it was.
    std::string out = "\x1b kept ";
    // It says whether it appended ASCII alone, whatever came before.
    EXPECT_EQ(AppendVisibleControls(out, c.in, c.keep_lines), IsAscii(c.want));
    EXPECT_EQ(out, "\x1b kept " + c.want);
  }
}

// Plain text is passed over eight bytes at a time: a control, a byte past
// ASCII, or the edges of the printable range, at every place in and across
// those words, are each still seen.
TEST(OutsideText, ControlsAreSeenAtEveryOffset) {
  struct Case {
    std::string c, want;
  };
  const Case cases[] = {
      {"\x1f", "\\x1f"}, {"\x7f", "\\x7f"}, {"\x80", "\\x80"}, {"\n", "\\n"},
      {" ", " "},        {"~", "~"},        {"\xc3\xa9", "\xc3\xa9"},
  };
  for (const Case& c : cases) {
    for (size_t k = 0; k <= 17; ++k) {
      SCOPED_TRACE(c.want + " after " + std::to_string(k));
      const std::string in = std::string(k, 'a') + c.c + std::string(9, 'b');
      std::string out;
      EXPECT_EQ(AppendVisibleControls(out, in), IsAscii(c.want));
      EXPECT_EQ(out, std::string(k, 'a') + c.want + std::string(9, 'b'));
    }
  }
}

}  // namespace
}  // namespace kesh
