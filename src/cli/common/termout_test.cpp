#include "cli/common/termout.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <functional>
#include <memory>
#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "cli/common/reports.h"
#include "testing/scoped_env.h"
#include "wire/snapshot.h"
#include "wire/topics_runtimes.h"

namespace kesh::cli {
namespace {

// Pins TZ for one test and puts the old value back.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz) {
    if (const char* old = std::getenv("TZ")) old_ = old;
    ::setenv("TZ", tz, 1);
    ::tzset();
  }
  ~ScopedTZ() {
    if (old_) {
      ::setenv("TZ", old_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
    SetUTCDisplay(false);
  }

 private:
  std::optional<std::string> old_;
};

Time AtTime(std::string_view rfc3339) { return *ParseRFC3339(rfc3339); }

TEST(Stamp, WritesTheInstantInTheDisplayZone) {
  ScopedTZ tz("America/Los_Angeles");
  struct Case {
    const char* name;
    bool utc;
    Time t;
    std::string want;
  };
  const Case cases[] = {
      {"zero local", false, Time{}, "—"},
      {"zero utc", true, Time{}, "—"},
      {"summer local", false, AtTime("2026-08-19T00:20:59Z"), "2026-08-18 17:20 PDT"},
      {"winter local", false, AtTime("2026-01-10T12:05:00Z"), "2026-01-10 04:05 PST"},
      {"given with an offset", false, AtTime("2026-08-19T09:20:00+09:00"), "2026-08-18 17:20 PDT"},
      {"utc, minute cut", true, AtTime("2026-08-19T00:20:59.9Z"), "2026-08-19 00:20Z"},
      {"utc, given with an offset", true, AtTime("2026-08-18T17:20:00-07:00"), "2026-08-19 00:20Z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUTCDisplay(c.utc);
    EXPECT_EQ(Stamp(c.t), c.want);
  }
}

TEST(ZoneLegend, NamesTheZoneStampWritesIn) {
  ScopedTZ tz("America/Los_Angeles");
  SetUTCDisplay(true);
  const std::string utc_legend = ZoneLegend();
  EXPECT_EQ(utc_legend,
            "times in UTC — the clock `claude -p \"/usage\"` and Codex `/status` print");
  EXPECT_TRUE(Stamp(Now()).ends_with("Z"));
  for (const char* local : {"PDT", "PST"}) {
    EXPECT_EQ(utc_legend.find(local), std::string::npos);
    EXPECT_EQ(Stamp(Now()).find(local), std::string::npos);
  }

  SetUTCDisplay(false);
  const std::string legend = ZoneLegend();
  EXPECT_TRUE(legend == "times in local zone (PDT) · --utc for UTC" ||
              legend == "times in local zone (PST) · --utc for UTC")
      << legend;

  // A zone whose rules give no letters is written as its offset.
  ::setenv("TZ", "<+0530>-5:30", 1);
  ::tzset();
  EXPECT_EQ(Stamp(AtTime("2026-08-19T00:20:00Z")), "2026-08-19 05:50 +0530");
}

TEST(Ages, EachFormAndItsBounds) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  const Time now = AtTime("2026-08-19T12:00:00Z");
  const Case cases[] = {
      {"short negative", Short(-90 * kSecond), "1m 30s"},
      {"short seconds", Short(59 * kSecond + 999 * kMillisecond), "59s"},
      {"short one hour", Short(kHour), "1h"},
      {"short 24 hours", Short(24 * kHour), "24h"},
      {"short 26h30m", Short(26 * kHour + 30 * kMinute), "26h 30m"},
      {"workAge 59", WorkAge(59), "59s"},
      {"workAge 60", WorkAge(60), "1m"},
      {"workAge 3599", WorkAge(3599), "59m"},
      {"workAge 3600", WorkAge(3600), "1h"},
      {"workAge 86399", WorkAge(86399), "23h"},
      {"workAge 86400", WorkAge(86400), "24h"},
      {"workAge 48 hours", WorkAge(48 * 3600), "2d"},
      {"workAge negative", WorkAge(-5), "-5s"},
      {"dur 59", Dur(59), "59s"},
      {"dur 3599", Dur(3599), "59m 59s"},
      {"dur 3600", Dur(3600), "1h"},
      {"dur 3661", Dur(3661), "1h 1m"},
      {"dur 90000", Dur(90000), "25h"},
      {"dur 14 days", Dur(336 * 3600), "14d"},
      {"age 59 s", HumanAge(59 * kSecond), "59s"},
      {"age minutes", HumanAge(59 * kMinute + 59 * kSecond), "59m"},
      {"age under a second", HumanAge(kSecond / 2), "0s"},
      {"age 47 h", HumanAge(47 * kHour), "47h"},
      {"age 48 h", HumanAge(48 * kHour), "2d"},
      {"age negative", HumanAge(-5 * kSecond), "0s"},
      {"relative ahead", RelativeWords(now + 90 * kMinute, now), "in 1h"},
      {"relative behind", RelativeWords(now - 72 * kHour, now), "3d ago"},
      {"relative now", RelativeWords(now, now), "0s ago"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Sizes, BytesAndCounts) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  const Case cases[] = {
      {"bytes 0", BytesText(0), "0 B"},
      {"bytes 1024", BytesText(1024), "1024 B"},
      {"bytes 1025", BytesText(1025), "1.0 KB"},
      {"bytes 1536", BytesText(1536), "1.5 KB"},
      {"bytes exactly 2^20", BytesText(1 << 20), "1024.0 KB"},
      {"bytes 3 MiB", BytesText(3145728), "3.0 MB"},
      {"bytes exactly 2^30", BytesText(int64_t{1} << 30), "1024.0 MB"},
      {"bytes 5 GiB", BytesText(int64_t{5} << 30), "5.0 GB"},
      {"comma 0", Comma(0), "0"},
      {"comma 999", Comma(999), "999"},
      {"comma 1000", Comma(1000), "1,000"},
      {"comma 12345", Comma(12345), "12,345"},
      {"comma 123456", Comma(123456), "123,456"},
      {"comma 1234567", Comma(1234567), "1,234,567"},
      {"comma negative", Comma(-1234567), "-1,234,567"},
      {"comma negative short", Comma(-999), "-999"},
      {"comma smallest", Comma(INT64_MIN), "-9,223,372,036,854,775,808"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(Cuts, TruncateByBytesAndEllipsisByCharacters) {
  struct Case {
    const char* name;
    std::string got, want;
  };
  const std::string two_lines = "  first line\nsecond  ";
  const Case cases[] = {
      {"truncate fits on one line", Truncate(two_lines, 40), "first line second"},
      {"truncate cut", Truncate(two_lines, 5), "firs…"},
      {"truncate exactly n", Truncate("abcde", 5), "abcde"},
      {"truncate bound 1", Truncate("abc", 1), "…"},
      // "é" is two bytes: a cut at byte 2 falls inside it and moves back.
      {"truncate inside a character", Truncate("aé日b", 3), "a…"},
      {"truncate after a character", Truncate("aé日b", 4), "aé…"},
      {"ellipsis fits", Ellipsis("  whole text \n", 20), "whole text"},
      {"ellipsis exactly n", Ellipsis("abc", 3), "abc"},
      {"ellipsis counts characters", Ellipsis("日本語テキスト", 3), "日本語…"},
      {"ellipsis drops the blank at the cut", Ellipsis("one two three", 4), "one…"},
      {"ellipsis line feeds", Ellipsis("a\nb\nc", 10), "a b c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST(FitToWidth, CutsTheWidestThenLeavesOutTheLeastKept) {
  const std::vector<std::vector<std::string>> rows = {
      {"ID", "NAME", "NOTE", "PATH"},
      {"ses_1", "builder", "a long note about the session", "/home/al/src/project"},
      {"ses_22", "mirel", "short", "/srv/x"},
  };
  // keep 0: never left out; floor 0: never cut.
  const std::vector<FitColumn> columns = {{0, 0}, {5, 3}, {6, 1}, {8, 2, true}};
  struct Case {
    const char* name;
    size_t width;
    std::vector<std::string> first, left_out;
  };
  const Case cases[] = {
      {"fits as it is", 80, {"ses_1", "builder", "a long note about the session", "/home/al/src/project"}, {}},
      // 70 wide as it is: the note, the widest, gives way first (the blank
      // before the cut is trimmed).
      {"widest cut", 60, {"ses_1", "builder", "a long note about…", "/home/al/src/project"}, {}},
      {"two cut by turns", 50, {"ses_1", "builder", "a long note a…", "…al/src/project"}, {}},
      {"all at their floors", 33, {"ses_1", "buil…", "a lon…", "…project"}, {}},
      // Without the note the rest fit with less cut.
      {"least kept left out", 30, {"ses_1", "builder", "…rc/project"}, {"NOTE"}},
      {"only the kept one", 4, {"ses_1"}, {"NAME", "NOTE", "PATH"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const FittedTable got = FitToWidth(rows, columns, c.width);
    ASSERT_EQ(got.rows.size(), rows.size());
    EXPECT_EQ(got.rows[1], c.first);
    EXPECT_EQ(got.left_out, c.left_out);
    TextTable t(nullptr, got.rows[0]);
    for (size_t i = 1; i < got.rows.size(); ++i) t.Row(got.rows[i]);
    for (const std::string& line : Split(t.Take(), "\n")) {
      if (c.width >= 10) {
        EXPECT_LE(RuneCount(line), c.width) << line;
      }
    }
  }
}

TEST(HangingLines, WrapsUnderTheLeadAtBlanks) {
  struct Case {
    const char* name;
    std::string lead, text;
    size_t width;
    std::string want;
  };
  const Case cases[] = {
      {"fits", "  id  ", "quiet 12s · source: hooks", 80, "  id  quiet 12s · source: hooks\n"},
      {"wraps under the lead", "  id  ", "one two three four five six seven eight nine ten eleven", 30,
       "  id  one two three four five\n      six seven eight nine ten\n      eleven\n"},
      {"a long word stands alone", "  id  ", "a " + std::string(30, 'w') + " b", 30,
       "  id  a\n      " + std::string(30, 'w') + "\n      b\n"},
      {"too narrow to wrap", "  id  ", "one two three", 20, "  id  one two three\n"},
      {"characters, not bytes", "", "été été été été été été été", 20, "été été été été été\nété été\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HangingLines(c.lead, c.text, c.width), c.want);
  }
  // By units: a unit is never split while it fits on a line.
  EXPECT_EQ(HangingLines("  id  ", "last event 14:58 · expected gap 2m · source: transcripts:claude_code", 40,
                         " · "),
            "  id  last event 14:58 ·\n      expected gap 2m ·\n      source: transcripts:claude_code\n");
  EXPECT_EQ(HangingLines("", "a · b · c", 40, " · "), "a · b · c\n");
}

TEST(FitLines, WrapsWideLinesUnderTheirLabelOrIndentAndSaysALongLineOnce) {
  const std::string long_words = "no claude found: searched the sessions Kesh has seen, PATH (/usr/bin, /bin), "
                                 "~/.local/bin, /usr/local/bin";
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  } cases[] = {
      {"short\n  fits\n", 40, "short\n  fits\n"},
      // Under the label's column.
      {"   scale:        one two three four five six seven\n", 40,
       "   scale:        one two three four five\n                 six seven\n"},
      // No label column in the first half: under the indent, two further.
      {"  Claude Code rulebook: not checked — " + long_words + "\n", 60,
       "  Claude Code rulebook: not checked — no claude found:\n"
       "    searched the sessions Kesh has seen, PATH (/usr/bin,\n"
       "    /bin), ~/.local/bin, /usr/local/bin\n"},
      // At " · " units where the line has them.
      {"WATCH · 3 sources · 2 blind periods · times in local zone (UTC) · --utc for UTC\n", 40,
       "WATCH · 3 sources · 2 blind periods ·\n  times in local zone (UTC) ·\n  --utc for UTC\n"},
      // A long line said twice is said once; a short one stays.
      {long_words + "\nok\n" + long_words + "\nok\n", 200, long_words + "\nok\nok\n"},
      // The lines going on in the label's column are wrapped with it.
      {"  launches   one two three four five six seven\n             eight nine\n  next       x\n", 40,
       "  launches   one two three four five six\n             seven eight nine\n  next       x\n"},
      // A line going on in the column of the label before it is its text.
      {"  launches   one two\n             three four five six seven eight nine ten eleven\n", 40,
       "  launches   one two\n             three four five six seven\n             eight nine ten eleven\n"},
      // A paragraph's lines at one indent are wrapped anew together; a
      // list item after it stays its own.
      {"  Ticking one is the whole answer for it: there is no second\n  question and no flag.\n  - an item\n", 40,
       "  Ticking one is the whole answer for\n  it: there is no second question and no\n  flag.\n  - an item\n"},
      // A path longer than the room keeps its line whole, from the left.
      {"kesh repos add: /tmp/a-very-long-folder-name/that/goes/on/and/on/repo is no checkout\n", 40,
       "kesh repos add:\n/tmp/a-very-long-folder-name/that/goes/on/and/on/repo\n  is no checkout\n"},
      // A table's row is the table's to fit.
      {"  a  b  " + std::string(40, 'c') + "\n", 30, "  a  b  " + std::string(40, 'c') + "\n"},
      // The last line without its line feed keeps none.
      {"a b c d e f g h i j k l m n o p q r s t u v w x y z", 30,
       "a b c d e f g h i j k l m n\n  o p q r s t u v w x y z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = FitLines(c.text, c.width);
    EXPECT_EQ(got, c.want);
    if (!c.text.contains("cccc")) {
      for (const std::string& line : Split(got, "\n")) {
        if (line.contains("/on/and/on/")) continue;
        EXPECT_LE(RuneCount(line), c.width) << line;
      }
    }
  }
}

TEST(FitJSONLines, AWideMemberGoesOnAfterItsKeyAndReadsBackTheSame) {
  const std::string title(30, 't');
  struct Case {
    std::string text;
    size_t width;
    std::string want;
  } cases[] = {
      // Fits: as it is.
      {"  {\n    \"a\": 1\n  }\n", 40, "  {\n    \"a\": 1\n  }\n"},
      // A member too wide goes on after its key, two blanks further in.
      {"  {\n    \"title\": \"" + title + "\",\n    \"n\": 2\n  }\n", 30,
       "  {\n    \"title\":\n      \"" + title + "\",\n    \"n\": 2\n  }\n"},
      // A key with an escaped quote ends at its real closing quote.
      {"\"k\\\": x\": \"" + title + "\"", 30, "\"k\\\": x\":\n  \"" + title + "\""},
      // A list's element has no key: whole, however wide.
      {"    \"" + title + "\",\n", 20, "    \"" + title + "\",\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const std::string got = FitJSONLines(c.text, c.width);
    EXPECT_EQ(got, c.want);
    // A whole document reads back as the same one.
    std::string before, after;
    if (!json::Compact(before, c.text)) continue;  // a fragment
    ASSERT_TRUE(json::Compact(after, got).has_value()) << got;
    EXPECT_EQ(before, after);
  }
}

TEST(OutputColumns, ColumnsOverridesAndAPipeIsEightyOnEitherStream) {
  struct Case {
    const char* value;
    size_t want;
  };
  const Case cases[] = {{nullptr, 80}, {"132", 132}, {"0", 80}, {"-5", 80}, {"12x", 80}, {"", 80}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value == nullptr ? "unset" : c.value);
    if (c.value == nullptr) {
      ::unsetenv("COLUMNS");
    } else {
      ::setenv("COLUMNS", c.value, 1);
    }
    // The test's standard output is a pipe or a file, not a terminal.
    if (::isatty(STDOUT_FILENO) != 1) {
      EXPECT_EQ(OutputColumns(), c.want);
    }
    // Standard error's width is read alike, from its own terminal.
    if (::isatty(STDERR_FILENO) != 1) {
      EXPECT_EQ(ErrorColumns(), c.want);
    }
  }
  ::unsetenv("COLUMNS");
}

TEST(TakeFlag, TakesOneOccurrenceOrRefuses) {
  using Args = std::vector<std::string>;
  struct Case {
    const char* name;
    Args args;
    Args rest;
    std::string value;
    bool given;
    std::string refusal;
  };
  const Case cases[] = {
      {"absent", {"x", "y"}, {"x", "y"}, "", false, ""},
      {"separate value", {"x", "--limit", "4", "y"}, {"x", "y"}, "4", true, ""},
      {"with =", {"--limit=3", "x"}, {"x"}, "3", true, ""},
      {"empty after =", {"--limit="}, {}, "", true, ""},
      {"single hyphen value", {"--limit", "-2"}, {}, "-2", true, ""},
      {"said twice", {"--limit=3", "x", "--limit", "4"}, {}, "", false, "--limit is said once."},
      {"last argument", {"x", "--limit"}, {}, "", false, "--limit needs a value."},
      {"followed by a flag", {"--limit", "--prefer"}, {}, "", false, "--limit needs a value."},
      {"case matters", {"--LIMIT", "3"}, {"--LIMIT", "3"}, "", false, ""},
      {"prefix is not the flag", {"--limits", "3"}, {"--limits", "3"}, "", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const TakenFlag got = TakeFlag(c.args, "--limit");
    EXPECT_EQ(got.rest, c.rest);
    EXPECT_EQ(got.value, c.value);
    EXPECT_EQ(got.given, c.given);
    EXPECT_EQ(got.refusal, c.refusal);
  }
}

std::string Laid(std::string_view text) {
  TabWriter w(nullptr);
  w.Write(text);
  return w.Take();
}

TEST(TabWriter, LaysOutColumnBlocks) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const Case cases[] = {
      {"one column block", "  a\tbb\tc\n  ccc\td\te\n", "  a    bb  c\n  ccc  d   e\n"},
      {"last cell not padded", "  x\tlong last cell\n  yy\tz\n", "  x   long last cell\n  yy  z\n"},
      {"header alone", "  NAME\tSTATE\n", "  NAME  STATE\n"},
      {"characters, not bytes", "  é\tx\n  日本語\ty\n  ab\tz\n",
       "  é    x\n  日本語  y\n  ab   z\n"},
      // A row with fewer cells ends the block: the rows after it form their
      // own columns.
      {"short row splits", "  a\tb\n\n  longer\tc\n", "  a  b\n\n  longer  c\n"},
      {"spacer keeps the block", "  a\tb\n  \t\n  longer\tc\n", "  a       b\n          \n  longer  c\n"},
      // Every column pads to its widest cell plus two, empty cells too.
      {"empty cells", "  \t\tx\n  a\tb\ty\n", "        x\n  a  b  y\n"},
      {"text without a final line feed", "  a\tb", "  a  b"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(Laid(c.in), c.want);
  }
}

// Plain text is passed over eight bytes at a time: a separator or a wide
// character at every place in and across those words still counts.
TEST(TabWriter, SeparatorsAndCharactersCountAtEveryOffset) {
  for (size_t k = 0; k <= 17; ++k) {
    SCOPED_TRACE(k);
    const std::string xs(k, 'x');
    // A two-byte character ends the first cell: its width is k + 1.
    EXPECT_EQ(Laid(xs + "é\tA\nz\tB\n"), xs + "é  A\nz" + std::string(k + 2, ' ') + "B\n");
    // A tab or vertical tab ends the first cell after k bytes; a form feed
    // ends the line as a line feed does.
    for (const char sep : {'\t', '\v'}) {
      EXPECT_EQ(Laid(xs + sep + std::string(20 - k, 'y') + "\f" + "zz" + sep + "B\n"),
                xs + std::string(k >= 2 ? 2 : 4 - k, ' ') + std::string(20 - k, 'y') + "\n" + "zz" +
                    std::string(k >= 2 ? k : 2, ' ') + "B\n");
    }
  }
}

// Rows handed over already split lay out as the same cells written with
// tabs and line feeds do, in the order asked for.
TEST(TabWriter, SplitRowsLayOutAsWrittenRows) {
  using Row = std::vector<std::string>;
  struct Case {
    const char* name;
    size_t columns;
    std::vector<Row> rows;
    std::vector<uint32_t> order;
  };
  const Case cases[] = {
      {"widest cell plus two, last unpadded", 3, {{"  a", "bb", "c"}, {"  ccc", "d", "long last"}}, {0, 1}},
      {"characters, not bytes", 2, {{"  é", "x"}, {"  日本語", "y"}, {"  ab", "z"}}, {0, 1, 2}},
      {"the order given, widths from every row", 2, {{"  a", "1"}, {"  bbbbbb", "2"}, {"  cc", "3"}}, {2, 0, 1}},
      {"empty cells", 3, {{"", "", "x"}, {"  a", "", ""}}, {1, 0}},
      {"escapes count as characters", 2, {{"\x1b[34min hand\x1b[0m", "a"}, {"paused", "b"}}, {0, 1}},
      {"one column", 1, {{"  only"}, {"  é"}}, {1, 0}},
      {"no rows", 4, {}, {}},
  };
  for (const Case& c : cases) {
    // Each ASCII cell ended either way: measured, or told it is ASCII.
    for (const bool told : {false, true}) {
      SCOPED_TRACE(std::string(c.name) + (told ? ", told" : ""));
      TabWriter::Rows rows(c.columns);
      for (const Row& r : c.rows) {
        for (const std::string& cell : r) {
          rows.Text() += cell;
          const bool ascii = std::all_of(cell.begin(), cell.end(),
                                         [](char ch) { return static_cast<unsigned char>(ch) < 0x80; });
          if (told && ascii) rows.EndAsciiCell();
          else rows.EndCell();
        }
      }
      ASSERT_EQ(rows.Count(), c.rows.size());
      std::string written;
      for (const uint32_t i : c.order) {
        for (size_t j = 0; j < c.rows[i].size(); ++j) written += (j > 0 ? "\t" : "") + c.rows[i][j];
        written += "\n";
      }
      std::string got = "head\n";
      rows.AppendTo(got, c.order);
      EXPECT_EQ(got, "head\n" + Laid(written));
      EXPECT_EQ(got.size() - 5, rows.LaidOutSize());
    }
  }
}

// A cell's width is its characters wherever in it a character past ASCII
// stands, on either side of eight bytes.
TEST(TabWriter, SplitRowsCountACharacterPastASCIIAtEveryPlace) {
  for (size_t k = 0; k <= 17; ++k) {
    SCOPED_TRACE(k);
    const std::string wide = std::string(k, 'a') + "\u00e9" + "bb";
    TabWriter::Rows rows(2);
    for (const std::string& cell : {wide, std::string("x"), std::string(k + 3, 'c'), std::string("y")}) {
      rows.Text() += cell;
      rows.EndCell();
    }
    std::string got;
    const std::vector<uint32_t> order = {0, 1};
    rows.AppendTo(got, order);
    EXPECT_EQ(got, Laid(wide + "\tx\n" + std::string(k + 3, 'c') + "\ty\n"));
  }
}

TEST(TextTable, RowsBeginWithTwoBlanksAndSpacersKeepAlignment) {
  TextTable t(nullptr, {"AGENT", "STATE", "MODEL"});
  t.Row({"builder", "working", "opus"});
  t.Spacer();
  t.Row({"a", "quiet", "sonnet"});
  EXPECT_EQ(t.Take(),
            "  AGENT    STATE    MODEL\n"
            "  builder  working  opus\n"
            "                    \n"
            "  a        quiet    sonnet\n");

  TextTable alone(nullptr, {"AGENT", "STATE"});
  EXPECT_EQ(alone.Take(), "  AGENT  STATE\n");
}

// Wider than the width, a table is fitted: cut first, then columns left
// out from the right and named in a line after it; the first never goes.
TEST(TextTable, AWideTableIsFittedToTheColumns) {
  kesh::testing::ScopedEnv columns("COLUMNS", "40");
  TextTable t(nullptr, {"NAME", "STATE", "WHAT IT MEANS"});
  t.Row({"builder", "working", "a long explanation of what the state means here"});
  t.Spacer();
  t.Row({"a", "quiet", "short"});
  const std::string got = t.Take();
  for (const std::string& line : Split(got, "\n")) EXPECT_LE(RuneCount(line), 40u) << got;
  EXPECT_TRUE(got.starts_with("  NAME     STATE    WHAT IT MEANS\n  builder  working  a long explanation…\n")) << got;

  kesh::testing::ScopedEnv narrow("COLUMNS", "30");
  TextTable n(nullptr, {"NAME", "STATE", "WHAT IT MEANS"});
  n.Row({"builder", "working", "a long explanation of what the state means here"});
  const std::string cut = n.Take();
  EXPECT_EQ(cut,
            "  NAME     STATE\n"
            "  builder  working\n"
            "  left out to fit the width:\n"
            "  WHAT IT MEANS (a wider\n"
            "  terminal, COLUMNS or --json\n"
            "  shows them)\n")
      << cut;
}

// What a child process did with a function run in it.
struct ChildRun {
  int code = -1;
  std::string out, err;
};

std::string DrainFd(int fd) {
  std::string s;
  char buf[4096];
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) s.append(buf, static_cast<size_t>(n));
  ::close(fd);
  return s;
}

// Runs fn in a forked child with its standard output and error captured;
// close_stdout closes standard output before fn runs.
ChildRun InChild(const std::function<int()>& fn, bool close_stdout) {
  int out[2], err[2];
  if (::pipe(out) != 0 || ::pipe(err) != 0) return {};
  std::fflush(stdout);
  std::fflush(stderr);
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::dup2(err[1], 2);
    ::close(out[0]);
    ::close(err[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (close_stdout) ::close(1);
    std::_Exit(fn());
  }
  ::close(out[1]);
  ::close(err[1]);
  ChildRun r;
  r.out = DrainFd(out[0]);
  r.err = DrainFd(err[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  r.code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return r;
}

// A reader of the pipe has the answer and its end while the process is
// still at work (held here until the reader lets it go); what the process
// writes after goes nowhere, and the status is its own. The reader looks
// without waiting once the process says it has ended its output: a pipe
// still held open would say so instead of an end.
TEST(EndStandardOutput, TheReaderHasTheAnswersEndWhileTheProcessGoesOn) {
  int out[2], said[2], go[2];
  ASSERT_EQ(::pipe(out), 0);
  ASSERT_EQ(::pipe(said), 0);
  ASSERT_EQ(::pipe(go), 0);
  std::fflush(stdout);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::dup2(out[1], 1);
    ::close(out[0]);
    ::close(out[1]);
    ::close(said[0]);
    ::close(go[1]);
    std::fputs("the answer\n", stdout);
    const bool ended = EndStandardOutput();
    (void)::write(said[1], "e", 1);
    char c = 0;
    (void)::read(go[0], &c, 1);
    std::fputs("after the answer\n", stdout);
    std::fflush(stdout);
    std::_Exit(ended ? 7 : 1);
  }
  ::close(out[1]);
  ::close(said[1]);
  ::close(go[0]);
  char c = 0;
  ASSERT_EQ(::read(said[0], &c, 1), 1);
  ::close(said[0]);
  ASSERT_EQ(::fcntl(out[0], F_SETFL, O_NONBLOCK), 0);
  std::string got;
  char buf[256];
  ssize_t n;
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) got.append(buf, static_cast<size_t>(n));
  EXPECT_EQ(n, 0) << "the pipe is still open for writing";
  EXPECT_EQ(got, "the answer\n");
  ::close(out[0]);
  int status = 0;
  EXPECT_EQ(::waitpid(pid, &status, WNOHANG), 0) << "the process ended before it was let go";
  ASSERT_EQ(::write(go[1], "g", 1), 1);
  ::close(go[1]);
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 7);
}

TEST(EndStandardOutput, AnAnswerThatCouldNotBeWrittenFails) {
  const ChildRun r = InChild(
      [] {
        std::fputs("the answer\n", stdout);
        return EndStandardOutput() ? 0 : 1;
      },
      true);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
}

struct Sample {
  std::string name;
  int64_t count = 0;
  std::vector<std::string> tags;
};
KESH_JSON_RECORD(Sample, KESH_F(name, "name"), KESH_F(count, "count"), KESH_F(tags, "tags"));

TEST(Emit, WritesIndentedEscapedJsonWithOneLineFeed) {
  const ChildRun r = InChild([] { return Emit(Sample{"<a&b>", 3, {"x"}}); }, false);
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out,
            "{\n"
            "  \"name\": \"\\u003ca\\u0026b\\u003e\",\n"
            "  \"count\": 3,\n"
            "  \"tags\": [\n"
            "    \"x\"\n"
            "  ]\n"
            "}\n");
  EXPECT_EQ(r.err, "");
}

TEST(Emit, AClosedStandardOutputIsReportedAndExitsOne) {
  const ChildRun r = InChild([] { return Emit(Sample{"x", 1, {}}); }, true);
  EXPECT_EQ(r.code, 1);
  EXPECT_TRUE(r.err.starts_with("kesh: ")) << r.err;
  EXPECT_TRUE(r.err.ends_with("\n")) << r.err;
  EXPECT_NE(r.err.find("bad file descriptor"), std::string::npos) << r.err;
}

TEST(Emit, AValueThatDoesNotEncodeIsReported) {
  const ChildRun r = InChild(
      [] { return EmitEncoded(Fail(Code::kInvalidArgument, "json: unsupported value: NaN")); },
      false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kesh: json: unsupported value: NaN\n");
}

// The whole snapshot's print: the envelope with the snapshot indented as
// its last member, byte for byte what encoding the snapshot compact and
// indenting those bytes inside the envelope gives, and a snapshot that
// does not encode is reported with no document written.
TEST(EmitSnapshot, PrintsTheEnvelopeAsIndentingTheCompactSnapshotWould) {
  const Time at = AtTime("2026-08-19T00:20:00Z");
  wire::SpendRow row;
  row.runtime = "claude_code";
  row.model = "m<1>&\"q\"";
  row.window = "today";
  row.tokens.input = 12;
  row.cost = wire::Cost{.amount = 0.25, .currency = "USD", .basis = "computed"};
  wire::Spend spend;
  spend.windows = {"today", "week"};
  spend.by_model = {row, wire::SpendRow{}};
  spend.stale_because = "line\nbreak \u2028";
  wire::Health health;  // empty arrays and absent members
  struct Case {
    const char* name;
    wire::Snapshot snap;
  };
  std::vector<Case> cases(3);
  cases[0].name = "empty";
  cases[1].name = "one topic";
  cases[1].snap.Set(std::make_shared<const wire::Spend>(spend));
  cases[2].name = "two topics";
  cases[2].snap.Set(std::make_shared<const wire::Spend>(spend));
  cases[2].snap.Set(std::make_shared<const wire::Health>(health));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A verb's own JSON: its empty lists are [], never null.
    Result<std::string> data = json::Encode(c.snap, VerbJSONOptions());
    ASSERT_TRUE(data);
    EXPECT_FALSE(Contains(*data, "\"findings\":null")) << *data;
    Result<std::string> want =
        json::Encode(TopicEnvelope("", json::Raw::Trusted(*data), at), EmitOptions());
    ASSERT_TRUE(want);
    const ChildRun r = InChild([&] { return EmitSnapshot(c.snap, at); }, false);
    EXPECT_EQ(r.code, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, *want + "\n");
    // As the contract's document, its lists are as the contract writes them.
    Result<std::string> contract = json::Encode(c.snap);
    ASSERT_TRUE(contract);
    Result<std::string> as_written =
        json::Encode(TopicEnvelope("", json::Raw::Trusted(*contract), at), EmitOptions());
    const ChildRun kept = InChild([&] { return EmitSnapshot(c.snap, at, /*as_contract=*/true); }, false);
    EXPECT_EQ(kept.out, *as_written + "\n");
  }
  EXPECT_TRUE(Contains(*json::Encode(cases[1].snap, EmitOptions()), "\\u003c1\\u003e\\u0026"));

  wire::Snapshot bad;
  wire::Spend nan = spend;
  nan.by_model[0].cost->amount = std::nan("");
  bad.Set(std::make_shared<const wire::Spend>(nan));
  const ChildRun r = InChild([&] { return EmitSnapshot(bad, at); }, false);
  EXPECT_EQ(r.code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kesh: json: unsupported value: NaN\n");
}

TEST(TopicEnvelope, KeptBytesAreIndentedLikeABuiltRecord) {
  const Time at = AtTime("2026-08-19T00:20:00Z");
  Result<std::string> built = json::Encode(TopicEnvelope("t", json::Raw{R"({"a":[1,{"b":"<"}]})"}, at),
                                           EmitOptions());
  Result<std::string> kept = json::Encode(
      TopicEnvelope("t", json::Raw::Trusted(R"({"a":[1,{"b":"\u003c"}]})"), at), EmitOptions());
  ASSERT_TRUE(built && kept);
  EXPECT_EQ(*built, *kept);
  EXPECT_EQ(*kept,
            "{\n"
            "  \"type\": \"snapshot\",\n"
            "  \"at\": \"2026-08-19T00:20:00Z\",\n"
            "  \"topic\": \"t\",\n"
            "  \"data\": {\n"
            "    \"a\": [\n"
            "      1,\n"
            "      {\n"
            "        \"b\": \"\\u003c\"\n"
            "      }\n"
            "    ]\n"
            "  }\n"
            "}");
  // The whole snapshot leaves the topic out.
  Result<std::string> whole = json::Encode(TopicEnvelope("", json::Raw{"{}"}, at));
  ASSERT_TRUE(whole);
  EXPECT_EQ(*whole, R"({"type":"snapshot","at":"2026-08-19T00:20:00Z","data":{}})");
}

}  // namespace
}  // namespace kesh::cli
