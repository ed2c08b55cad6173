/*
 * Runs tables of texts through Span and Strip and compares the results with offsets or text worked
 * out by hand. Expected offsets are sums of marker sizes and the filler around them, so they hold
 * if a marker's wording changes length. Each case is traced by name, which tells a failure inside
 * the loop apart.
 */
#include "charterblock/charterblock.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::charterblock {
namespace {

// Strings rather than views, so that they join with literals through +.
const std::string B = std::string(kBegin);
const std::string E = std::string(kEnd);

TEST(CharterBlock, SpanFindsTheBlock) {
  struct Case {
    const char* name;
    std::string text;
    ptrdiff_t begin, end;
    bool ok;
  };
  // This fence closes, so Span never falls back to the walk that ignores fences, and the markers
  // inside stay hidden.
  const std::string example = "```\n" + B + "\nexample\n" + E + "\n```\n";
  // The numbers count filler bytes: 7 is "\nrules\n", the 4 of the indented case is "x\n" plus two
  // spaces, and 6 is "```\nx\n".
  const Case cases[] = {
      {"none", "# Title\nbody\n", -1, -1, false},
      {"whole text", B + "\nrules\n" + E, 0, static_cast<ptrdiff_t>(B.size() + 7 + E.size()), true},
      {"indented, carriage returns", "x\n  " + B + "\r\n" + E + "  \r\ny\n", 4,
       static_cast<ptrdiff_t>(4 + B.size() + 2 + E.size()), true},
      {"begin without end", "x\n" + B + "\nrules\n", 2, -1, false},
      {"end before begin ignored", E + "\n" + B + "\n" + E + "\n",
       static_cast<ptrdiff_t>(E.size() + 1), static_cast<ptrdiff_t>(E.size() + 1 + B.size() + 1 + E.size()),
       true},
      {"other text on the marker line", "see " + B + "\n" + E + "\n", -1, -1, false},
      {"other text after the end marker", B + "\n" + E + " done\n", 0, -1, false},
      {"markers in a fenced example only", example, -1, -1, false},
      {"tilde fence not closed by backticks", "~~~\n```\n" + B + "\n" + E + "\n~~~\n", -1, -1, false},
      {"real block after the example", example + B + "\n" + E + "\n",
       static_cast<ptrdiff_t>(example.size()),
       static_cast<ptrdiff_t>(example.size() + B.size() + 1 + E.size()), true},
      {"fence never closed", "```\nx\n" + B + "\n" + E + "\n", 6,
       static_cast<ptrdiff_t>(6 + B.size() + 1 + E.size()), true},
      {"second begin ignored, first end taken", B + "\n" + B + "\n" + E + "\n" + B + "\n" + E, 0,
       static_cast<ptrdiff_t>(2 * B.size() + 2 + E.size()), true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Bounds b = Span(c.text);
    EXPECT_EQ(b.begin, c.begin);
    EXPECT_EQ(b.end, c.end);
    EXPECT_EQ(b.ok, c.ok);
    // Reads the markers back at the returned offsets, a check that does not rest on the table's
    // sums. The guard matters because an offset of -1 would make substr throw.
    if (b.ok) {
      EXPECT_EQ(c.text.substr(b.begin, B.size()), B);
      EXPECT_EQ(c.text.substr(b.end - E.size(), E.size()), E);
    }
  }
}

TEST(CharterBlock, StripRemovesOnlyTheBlock) {
  struct Case {
    const char* name;
    std::string text, want;
  };
  // Ends without a newline, so each case chooses what follows the closing marker.
  const std::string block = B + "\nrules\n" + E;
  const std::string example = "```\n" + B + "\n" + E + "\n```\n";
  // In the carriage return case the head is trimmed to "a\r" and gets its "\n" back, while the
  // rest begins with "\r", not "\n", and is kept whole: hence "a\r\n\r\nb\r\n".
  const Case cases[] = {
      {"no markers", "# T\nbody\n", "# T\nbody\n"},
      {"no end marker", "# T\n" + B + "\nbody\n", "# T\n" + B + "\nbody\n"},
      {"only the block", block, "\n"},
      {"only the block and its newline", block + "\n", "\n"},
      {"block at the start", block + "\nafter\n", "\nafter\n"},
      {"set off by blank lines", "before\n\n" + block + "\n\nafter\n", "before\n\nafter\n"},
      {"indentation before the marker stays", "a\n  " + block + "\nb", "a\n  \nb"},
      {"carriage return after the end marker stays", "a\r\n" + B + "\r\n" + E + "\r\nb\r\n",
       "a\r\n\r\nb\r\n"},
      {"two blocks: the first goes", "a\n" + block + "\nb\n" + block + "\n", "a\nb\n" + block + "\n"},
      {"example kept, real block removed", example + block + "\nz\n", example + "z\n"},
      {"fence never closed", "```\n" + block + "\nz\n", "```\nz\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Strip(c.text), c.want);
  }
}

}  // namespace
}  // namespace kesh::charterblock
