#include "claudetx/scanner.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "claudetx/internal/line.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::claudetx {
namespace {

namespace fs = std::filesystem;
using testing::FakeClock;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using txindex::FileState;

const std::string kScannerData = KESH_CLAUDETX_TESTDATA;

Time T(const char* s) { return *ParseRFC3339(s); }

// A sink that keeps what it is given.
struct Words {
  std::vector<OwnerAnswer> answers;
  std::vector<OwnerStatement> statements;
  OwnerSink Sink() {
    OwnerSink s;
    s.Answer = [this](const OwnerAnswer& a) { answers.push_back(a); };
    s.Statement = [this](const OwnerStatement& st) { statements.push_back(st); };
    return s;
  }
};

void SetModTime(const std::string& path, Time t) {
  const int64_t ns = UnixNano(t);
  timespec ts[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

class ScannerTest : public ::testing::Test {
 protected:
  ScannerTest() : clock_(T("2026-03-02T00:00:00Z")), scanner_(txread::Roots({dir_.path()}), clock_) {
    fs::copy(kScannerData, dir_.path(), fs::copy_options::recursive);
    main_ = dir_.Sub("projects/-w-app/sess-2.jsonl");
    sub_ = dir_.Sub("projects/-w-app/sess-2/subagents/agent-b7.jsonl");
  }
  // Scans a file made of the given lines.
  FileState ScanOf(const std::vector<std::string>& lines, const std::string& name = "x.jsonl") {
    std::string text;
    for (const std::string& l : lines) text += l + "\n";
    const std::string path = dir_.Sub("projects/p/" + name);
    WriteFile(path, text);
    FileState st;
    st.Path = path;
    ScanResult r = scanner_.Scan(st);
    EXPECT_TRUE(r.Err) << r.Err.error().text();
    return st;
  }
  // Scans a fixture file from its start with a sink; the samples added.
  int64_t ScanFile(const std::string& path, FileState* st, Words* w) {
    st->Path = path;
    const OwnerSink sink = w->Sink();
    ScanResult r = scanner_.Scan(*st, &sink);
    EXPECT_TRUE(r.Err) << r.Err.error().text();
    return r.Added;
  }

  TempDir dir_;
  FakeClock clock_;
  Scanner scanner_;
  std::string main_, sub_;
};

TEST_F(ScannerTest, MainFileFoldsIntoItsState) {
  FileState st;
  Words w;
  EXPECT_EQ(ScanFile(main_, &st, &w), 1);
  EXPECT_EQ(st.SessionID, "sess-2");
  EXPECT_EQ(st.Cwd, "/w/app");
  EXPECT_EQ(st.FirstAt, T("2026-03-01T09:00:00Z"));
  EXPECT_EQ(st.ThreadID, "");
  EXPECT_EQ(st.Title, "Parser fixes");  // the second summary replaces the first
  EXPECT_EQ(st.FirstPrompt, "/init fast");
  EXPECT_EQ(st.Agent, "reviewer");
  EXPECT_EQ(st.AgentSource, "agent-setting");
  EXPECT_EQ(st.Recap, "You were fixing the parser.");
  EXPECT_EQ(st.RecapAt, T("2026-03-01T09:04:00Z"));
  EXPECT_EQ(st.RecapSession, "sess-2");
  EXPECT_EQ(st.AITitle, "Fix the parser");
  EXPECT_EQ(st.AITitleSession, "sess-2");
  EXPECT_EQ(st.LastConvAt, T("2026-03-01T09:05:00Z"));
  EXPECT_EQ(st.LimitHitAt, T("2026-03-01T09:03:00Z"));
  EXPECT_EQ(st.Model, "claude-opus");
  EXPECT_EQ(st.Unparsed, 1);  // the broken last line
  EXPECT_EQ(st.OwnerWordsLiveAt, 13);
  ASSERT_EQ(st.Samples.size(), 1u);
  const txindex::Sample& s = st.Samples[0];
  EXPECT_EQ(s.Runtime, "claude");
  EXPECT_EQ(s.Model, "claude-opus");
  EXPECT_EQ(s.Session, "sess-2");
  EXPECT_EQ(s.At, T("2026-03-01T09:00:05Z"));
  EXPECT_EQ(std::vector<int64_t>({s.Input, s.Output, s.CacheRead, s.CacheWrite}),
            std::vector<int64_t>({3, 50, 2000, 1000}));
  EXPECT_EQ(st.SeenIDs, std::vector<uint64_t>{txindex::SeenHash("msg_a")});
  EXPECT_EQ(st.Offset, static_cast<int64_t>(ReadFile(main_).size()));

  ASSERT_EQ(w.answers.size(), 1u);
  const OwnerAnswer& a = w.answers[0];
  EXPECT_EQ(a.SessionID, "sess-2");
  EXPECT_EQ(a.ToolUseID, "tu_ask");
  EXPECT_EQ(a.Index, 0);
  EXPECT_EQ(a.Cwd, "/w/app");
  EXPECT_EQ(a.GitBranch, "main");
  EXPECT_EQ(a.Agent, "reviewer");
  EXPECT_EQ(a.At, T("2026-03-01T09:01:00Z"));
  EXPECT_EQ(a.Question, "Which parts?");
  EXPECT_EQ(a.Header, "Parts");
  EXPECT_EQ(a.Labels, (std::vector<std::string>{"Parser", "Docs, guides"}));
  EXPECT_EQ(a.Descriptions, (std::vector<std::string>{"the line parser", "docs"}));
  EXPECT_EQ(a.FreeText, "something else");
  EXPECT_EQ(a.Offered, (std::vector<OfferedOption>{{"Parser", "the line parser", true},
                                                   {"Reader", "the reader", false},
                                                   {"Docs, guides", "docs", true}}));
  ASSERT_EQ(w.statements.size(), 1u);
  EXPECT_EQ(w.statements[0], (OwnerStatement{"sess-2", "u4", "/w/app", "reviewer",
                                             T("2026-03-01T09:02:00Z"),
                                             "Please keep [pasted text] short"}));
}

TEST_F(ScannerTest, SubAgentFileFoldsIntoItsState) {
  FileState st;
  Words w;
  EXPECT_EQ(ScanFile(sub_, &st, &w), 1);
  EXPECT_EQ(st.ThreadID, "b7");
  EXPECT_EQ(st.Brief, "Survey the parser");
  EXPECT_EQ(st.SessionID, "sess-2");
  EXPECT_EQ(st.FirstAt, T("2026-03-01T09:00:10Z"));
  EXPECT_EQ(st.FirstPrompt, "");  // a sub-agent's user record is no prompt of the session
  EXPECT_EQ(st.Agent, "");
  EXPECT_EQ(st.Recap, "");
  EXPECT_TRUE(IsZero(st.LimitHitAt));  // a sub-agent's limit record decides nothing
  EXPECT_EQ(st.Model, "claude-haiku");
  ASSERT_EQ(st.Samples.size(), 1u);
  EXPECT_EQ(st.Samples[0].Input, 1);
  EXPECT_TRUE(w.answers.empty());
  EXPECT_TRUE(w.statements.empty());
}

TEST_F(ScannerTest, AppendedLinesAddOnlyNewSamplesAndATruncatedFileIsCountedAfresh) {
  FileState st;
  st.Path = main_;
  ASSERT_EQ(scanner_.Scan(st).Added, 1);
  const std::string turn =
      R"({"type":"assistant","sessionId":"sess-2","timestamp":"2026-03-01T10:00:00Z","message":{"id":"msg_c","model":"claude-opus","usage":{"input_tokens":7,"output_tokens":8}}})";
  std::ofstream(main_, std::ios::app) << turn << "\n" << turn.substr(0, 30);
  ScanResult r = scanner_.Scan(st);
  EXPECT_EQ(r.Added, 1);
  EXPECT_EQ(st.Samples.size(), 2u);
  EXPECT_TRUE(IsZero(st.LimitHitAt));  // a real turn clears the limit hit
  EXPECT_EQ(scanner_.Scan(st).Added, 0);
  // Rewritten shorter: the samples are counted again from the first byte.
  WriteFile(main_, turn + "\n" + turn + "\n");
  r = scanner_.Scan(st);
  EXPECT_EQ(r.Added, 1);
  ASSERT_EQ(st.Samples.size(), 1u);
  EXPECT_EQ(st.Samples[0].Input, 7);
  EXPECT_EQ(st.Unparsed, 0);
  EXPECT_EQ(st.SessionID, "sess-2");  // the session's own facts stay
}

// Scanning a file as it is written, cut anywhere, ends in the state of one
// scan of the whole file.
TEST_F(ScannerTest, AFileReadInPiecesEndsAsOneRead) {
  const std::string all = ReadFile(main_);
  FileState whole;
  Words ww;
  ScanFile(main_, &whole, &ww);
  const std::string path = dir_.Sub("projects/p/growing.jsonl");
  for (size_t cut = 0; cut <= all.size(); cut += 37) {
    SCOPED_TRACE(cut);
    WriteFile(path, all.substr(0, cut));
    FileState st;
    Words w;
    ScanFile(path, &st, &w);
    WriteFile(path, all);
    ScanFile(path, &st, &w);
    EXPECT_EQ(st.Offset, whole.Offset);
    EXPECT_EQ(txindex::MetaJSON(st).value(), txindex::MetaJSON(whole).value());
    ASSERT_EQ(st.Samples.size(), whole.Samples.size());
    EXPECT_TRUE(txindex::SameSample(st.Samples[0], whole.Samples[0]));
    EXPECT_EQ(st.SeenIDs, whole.SeenIDs);
    EXPECT_EQ(w.answers, ww.answers);
    EXPECT_EQ(w.statements, ww.statements);
  }
}

TEST_F(ScannerTest, PathsOutsideTheRootAndUnreadableFilesAreErrors) {
  TempDir outside;
  const std::string p = outside.Sub("a.jsonl");
  WriteFile(p, "{}\n");
  FileState st;
  st.Path = p;
  ScanResult r = scanner_.Scan(st);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().text(), "read " + p + ": not inside a transcript folder");
  st.Path = dir_.Sub("projects/gone.jsonl");
  r = scanner_.Scan(st);
  ASSERT_FALSE(r.Err);
  EXPECT_EQ(r.Err.error().code(), Code::kNotFound);
}

TEST_F(ScannerTest, FirstPrompts) {
  struct Case {
    std::vector<std::string> contents;  // message.content of successive user records
    std::string prompt;
  };
  const std::vector<Case> cases = {
      {{R"("<local-command-stdout>x</local-command-stdout>")", R"("  plain words  ")"}, "plain words"},
      {{R"("<x>markup</x><command-name>/init</command-name><command-args>word</command-args>")"},
       "/init word"},
      {{R"("<command-name>/init</command-name><command-args>   </command-args>")"}, "/init"},
      {{R"("<command-name> review </command-name>")"}, "/review"},
      {{R"([{"type":"image"},{"type":"text","text":"<b>"},{"type":"text","text":"from a block"}])"},
       "from a block"},
      {{R"({"type":"text"})", R"("next")"}, "next"},
  };
  int n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prompt);
    std::vector<std::string> lines;
    for (const std::string& content : c.contents) {
      lines.push_back(R"({"type":"user","message":{"role":"user","content":)" + content + "}}");
    }
    EXPECT_EQ(ScanOf(lines, std::to_string(n++) + ".jsonl").FirstPrompt, c.prompt);
  }
}

// The clip is the words joined by one space, cut: checked against that
// very formulation over Unicode spaces, invalid bytes and long texts.
TEST(ClipName, IsTheWordsJoinedByOneSpaceThenCut) {
  auto reference = [](std::string_view text) {
    const std::string s = Join(Fields(text), " ");
    if (s.size() <= 80) return s;
    const size_t space = std::string_view(s).substr(0, 80).rfind(' ');
    const size_t cut = (space == std::string_view::npos || space <= 40) ? 80 : space;
    return s.substr(0, cut) + "…";
  };
  std::string words;
  for (int i = 0; i < 30; ++i) words += "word" + std::to_string(i) + (i % 3 == 0 ? "\u00a0" : " \t");
  const std::vector<std::string> cases = {
      "",
      "   ",
      "a\u00a0b\u3000c\u2028d\u0085e",
      "\xff\xfe x \xc3",
      "caf\u00e9  na\u00efve\n\rr\u00e9sum\u00e9",
      words,
      std::string(79, 'a') + " b",
      std::string(80, 'a') + " b",
      std::string(81, 'a'),
      std::string(40, 'a') + " " + std::string(50, 'b'),
      std::string(41, 'a') + " " + std::string(50, 'b'),
      std::string(78, 'a') + "\u00e9\u00e9",
  };
  for (const std::string& c : cases) {
    SCOPED_TRACE(c);
    EXPECT_EQ(ClipName(c), reference(c));
  }
}

TEST(ClipName, CutsNearEightyBytes) {
  const std::string a30(30, 'a'), b(69, 'b'), c(39, 'c');
  struct Case {
    std::string in, out;
  };
  const std::vector<Case> cases = {
      {"  short \n\t title ", "short title"},
      // 100 bytes, last space within the first 80 at byte 30: cut at 80.
      {a30 + " " + b, a30 + " " + b.substr(0, 49) + "…"},
      // Last space at byte 60: cut there.
      {std::string(60, 'x') + " " + c, std::string(60, 'x') + "…"},
      {std::string(80, 'y'), std::string(80, 'y')},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClipName(c.in), c.out);
  }
}

TEST(ClipRunes, KeepsNMinusOneCharactersAndAnEllipsis) {
  std::string long_text;
  for (int i = 0; i < 2500; ++i) long_text += "é";
  const std::string clipped = ClipRunes(long_text, 2000);
  EXPECT_EQ(clipped.size(), 1999 * 2 + std::string("…").size());
  EXPECT_TRUE(clipped.ends_with("é…"));
  EXPECT_EQ(ClipRunes("abc", 3), "abc");
  EXPECT_EQ(ClipRunes("abcd", 3), "ab…");
}

TEST(PathRules, MatchSidechainAndSlug) {
  EXPECT_TRUE(Match("/p/a.jsonl"));
  EXPECT_FALSE(Match("/p/a.jsonl.tmp"));
  EXPECT_TRUE(IsSidechain("/p/s/subagents/agent-x.jsonl"));
  EXPECT_FALSE(IsSidechain("/p/subagents.jsonl"));
  EXPECT_EQ(ProjectSlug("/home/dev/app"), "-home-dev-app");
  // Every character that is not an ASCII letter or digit, as Claude Code
  // names its project folders.
  EXPECT_EQ(ProjectSlug("/a/b/repos/fixture-elm"), "-a-b-repos-fixture-elm");
  EXPECT_EQ(ProjectSlug("/tmp/tmp.x1_y"), "-tmp-tmp-x1-y");
  EXPECT_EQ(ProjectSlug("/h/caf\xc3\xa9 x"), "-h-caf--x");
  EXPECT_EQ(ProjectSlug("/h/\xf0\x9f\x98\x80"), "-h---");
}

TEST_F(ScannerTest, UsageAndLimits) {
  auto turn = [](const char* id, const char* model, const char* at) {
    return std::string(R"({"type":"assistant","timestamp":")") + at + R"(","message":{"id":")" + id +
           R"(","model":")" + model + R"(","usage":{"input_tokens":1}}})";
  };
  const std::string limit =
      R"({"type":"assistant","isApiErrorMessage":true,"error":"rate_limit","timestamp":"2026-03-01T09:00:00Z","message":{"id":"l","model":"<synthetic>"}})";
  const std::string side_limit =
      R"({"type":"assistant","isSidechain":true,"isApiErrorMessage":true,"error":"rate_limit","timestamp":"2026-03-01T09:30:00Z"})";
  // One message over three records counts once; another id counts again.
  FileState st = ScanOf({turn("m1", "mx", "2026-03-01T08:00:00Z"), turn("m1", "mx", "2026-03-01T08:00:01Z"),
                         turn("m1", "mx", "2026-03-01T08:00:02Z"), turn("m2", "my", "2026-03-01T08:00:03Z")},
                        "a.jsonl");
  EXPECT_EQ(st.Samples.size(), 2u);
  EXPECT_EQ(st.Model, "my");
  // A limit hit stays set through a synthetic turn and a sub-agent's record,
  // and a real turn clears it.
  st = ScanOf({limit, turn("s", "<synthetic>", "2026-03-01T09:10:00Z"), side_limit}, "b.jsonl");
  EXPECT_EQ(st.LimitHitAt, T("2026-03-01T09:00:00Z"));
  EXPECT_TRUE(st.Samples.empty());
  st = ScanOf({limit, turn("r", "mx", "2026-03-01T09:10:00Z")}, "c.jsonl");
  EXPECT_TRUE(IsZero(st.LimitHitAt));
  // A counted message whose time does not parse stays seen and is unparsed.
  st = ScanOf({turn("t", "mx", "soon"), turn("t", "mx", "2026-03-01T09:10:00Z")}, "d.jsonl");
  EXPECT_TRUE(st.Samples.empty());
  EXPECT_EQ(st.Unparsed, 1);
  // A record of the wrong shape is unparsed; one without "assistant" is not
  // even decoded.
  st = ScanOf({R"({"type":"assistant","message":{"usage":{"input_tokens":"1"}}})", "not json"}, "e.jsonl");
  EXPECT_EQ(st.Unparsed, 1);
}

// LastConvAt as a full decode of every line gives it.
Time ConvAtByDecode(const std::vector<std::string>& lines) {
  Time last{};
  for (const std::string& raw : lines) {
    internal::Line ln(raw);
    if (!ln.Has(internal::kTimestamp) ||
        !ln.HasAny(internal::kTypeUser | internal::kTypeAssistant)) {
      continue;
    }
    const internal::Rec* r = ln.Decode(internal::kConv);
    if (r == nullptr || (r->type != "user" && r->type != "assistant") || r->timestamp.empty()) {
      continue;
    }
    Result<Time> t = ParseRFC3339(r->timestamp);
    if (t && *t > last) last = *t;
  }
  return last;
}

TEST_F(ScannerTest, LastConvAtIsTheLatestTimeOfTheLinesThatDecode) {
  // Sets every name and meta field, so later user lines are read for their
  // time alone.
  const std::string first =
      R"({"type":"user","sessionId":"s","cwd":"/w","timestamp":"2026-03-01T00:00:00Z","message":{"content":"hello"}})";
  auto user = [](const std::string& at, const std::string& more = "") {
    return R"({"type":"user","timestamp":)" + at + R"(,"sessionId":"s")" + more + "}";
  };
  auto q = [](const char* at) { return std::string("\"") + at + "\""; };
  const std::string deep = std::string(3000, '[') + std::string(3000, ']');
  const std::string good = user(q("2026-03-01T10:00:01Z"));
  const std::string late_broken = user(q("2026-03-01T11:00:00Z"), R"(,"uuid":"a\qb")");
  const std::vector<std::string> table = {
      good,
      // A later time inside a member the record does not read.
      user(q("2026-03-01T10:00:02Z"),
           R"(,"message":{"content":[{"type":"tool_result","content":"at 2026-03-01T23:59:59Z"}]},"toolUseResult":{"timestamp":"2026-03-01T23:59:58Z"})"),
      // Truncated.
      user(q("2026-03-01T11:00:01Z"), R"(,"cwd":"/w")").substr(0, 70),
      // Bad escapes: in a member read, in one skipped, in one kept raw.
      late_broken,
      user(q("2026-03-01T11:00:02Z"), R"(,"other":"a\qb")"),
      user(q("2026-03-01T11:00:03Z"), R"(,"toolUseResult":"a\qb")"),
      // Bad numbers: in a member read and in one skipped.
      user(q("2026-03-01T11:00:04Z"), R"(,"message":{"usage":{"input_tokens":1.5e}})"),
      user(q("2026-03-01T11:00:05Z"), R"(,"other":01)"),
      user(q("2026-03-01T11:00:06Z"), R"(,"message":{"usage":{"input_tokens":1.5}})"),
      // Bad UTF-8: beside the time and inside it.
      user(q("2026-03-01T11:00:07Z"), ",\"cwd\":\"\xff\xfe\""),
      user("\"2026-03-01T11:00:08Z\xff\""),
      // Members of the wrong kind: the time, one the conversation's time
      // does not need, and a bad atom.
      user("20260301", R"(,"other":"2026-03-01T11:00:09Z")"),
      user(q("2026-03-01T11:00:10Z"), R"(,"isSidechain":"yes","message":"text")"),
      user(q("2026-03-01T11:00:11Z"), R"(,"isMeta":tru)"),
      // Deep nesting, kept raw and skipped.
      user(q("2026-03-01T11:00:12Z"), R"(,"toolUseResult":)" + deep),
      user(q("2026-03-01T11:00:13Z"), R"(,"other":)" + deep),
      // Trailing bytes.
      user(q("2026-03-01T11:00:14Z")) + " x",
      user(q("2026-03-01T11:00:15Z")) + "{}",
      // The time given twice (the last counts), and in another letter case.
      user(q("2026-03-01T12:00:00Z"), R"(,"timestamp":"2026-03-01T09:00:00Z")"),
      user(q("2026-03-01T08:00:00Z"), R"(,"TimeStamp":"2026-03-01T12:00:01Z")"),
      // An offset, an escaped digit, a long fraction, a one-digit hour.
      user(q("2026-03-01T08:00:00-05:00")),
      user(q("\\u0032026-03-01T13:00:01Z")),
      user(q("2026-03-01T13:00:02.0000000000000000000000000000000000000000000000000000000000000001Z")),
      user(q("2026-03-01T9:00:03Z")),
      // A raw control character, a time that is none, a null time.
      user(q("2026-03-01T13:00:04Z"), ",\"cwd\":\"a\tb\""),
      user(q("soon"), R"(,"other":"2026-03-01T13:00:05Z")"),
      user("null", R"(,"other":"2026-03-01T13:00:06Z")"),
      // Quoted times inside text, and the word "assistant" in a user line.
      user(q("2026-03-01T09:00:04Z"), R"(,"other":"say \"2026-03-01T13:00:07Z\" \"2026-03-01T13:00:08Z")"),
      user(q("2026-03-01T13:00:09Z"), R"(,"other":"assistant")"),
      // Another type holding "type":"user".
      R"({"type":"system","timestamp":"2026-03-01T13:00:10Z","content":{"type":"user"}})",
      // Replies, the one well formed and one broken.
      R"({"type":"assistant","timestamp":"2026-03-01T10:30:00Z","message":{"id":"m","model":"mx"}})",
      R"({"type":"assistant","timestamp":"2026-03-01T14:00:00Z","message":{"id":"n","model":"mx"},"isMeta":tru})",
  };
  // The table holds lines that a full decode refuses and that would raise
  // the time: otherwise it would show nothing.
  ASSERT_EQ(ConvAtByDecode({first, late_broken}), T("2026-03-01T00:00:00Z"));
  ASSERT_EQ(ConvAtByDecode({first, good}), T("2026-03-01T10:00:01Z"));
  int n = 0;
  auto check = [&](const std::vector<std::string>& lines) {
    const FileState st = ScanOf(lines, "c" + std::to_string(n++) + ".jsonl");
    const Time want = ConvAtByDecode(lines);
    EXPECT_EQ(st.LastConvAt, want) << FormatRFC3339Nano(st.LastConvAt, 0) << " for\n"
                                   << Join(lines, "\n");
  };
  for (const std::string& a : table) {
    // The last line settles what the first two left owed.
    for (const std::string& b : table) check({first, a, b, first});
  }
  std::vector<std::string> all = {first};
  all.insert(all.end(), table.begin(), table.end());
  check(all);
  std::reverse(all.begin() + 1, all.end());
  check(all);
  // A line owed from early on, kept while the read moves the bytes of the
  // lines after it (the file is several read buffers long): the latest time,
  // well formed and broken.
  for (const std::string& early :
       {user(q("2030-01-01T00:00:00Z")), user(q("2030-01-01T00:00:00Z"), R"(,"uuid":"a\qb")")}) {
    std::vector<std::string> lines = {first, early};
    const std::string pad(1000, 'p');
    for (int i = 0; i < 4000; ++i) {
      lines.push_back(user(q(FormatRFC3339(T("2026-03-01T00:00:00Z") + i * kSecond, 0).c_str()),
                           R"(,"other":")" + pad + "\""));
    }
    check(lines);
  }
  // A user line too long to wait, alone and after others.
  const std::string big = user(q("2026-03-01T15:00:00Z"), R"(,"other":")" + std::string(size_t{3} << 19, 'b') + "\"");
  check({first, big});
  check({first, good, good, good, good, good, late_broken, big});
}

TEST_F(ScannerTest, RecapsAndTitles) {
  std::string recap(2500, 'r');
  FileState st = ScanOf(
      {R"({"type":"system","subtype":"away_summary","sessionId":"s","timestamp":"2026-03-01T09:00:00Z","content":")" +
           recap + R"("})",
       R"({"type":"system","subtype":"away_summary","sessionId":"s","timestamp":"2026-03-01T09:00:00Z","content":"   "})",
       R"({"type":"system","subtype":"away_summary","timestamp":"2026-03-01T09:00:00Z","content":"no session"})",
       R"({"type":"ai-title","aiTitle":"  ","sessionId":"s"})",
       R"({"type":"ai-title","aiTitle":"A title","sessionId":"s","isSidechain":true})"});
  EXPECT_EQ(st.Recap, std::string(1999, 'r') + "…");
  EXPECT_EQ(st.AITitle, "");
}

TEST_F(ScannerTest, BackfillByMetaVersion) {
  const Time now = clock_.Now();
  struct Case {
    const char* name;
    int64_t version;
    Duration age;
    int64_t live_at;
    int64_t want_version;
    bool reads;  // the meta is filled
  };
  const std::vector<Case> cases = {
      {"old words owed, file cold", 12, std::chrono::hours(24 * 30), 0, 13, false},
      {"words owed, file warm, not read live", 12, std::chrono::hours(24), 0, 12, false},
      {"words owed, warm, read live", 11, std::chrono::hours(24), 13, 13, false},
      {"older meta, cold", 5, std::chrono::hours(24 * 30), 0, 13, true},
      {"older meta, warm: words still owed", 0, std::chrono::hours(1), 0, 11, true},
      {"older meta, warm, read live", 0, std::chrono::hours(1), 13, 13, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileState st;
    st.Path = main_;
    st.MetaVersion = c.version;
    st.OwnerWordsLiveAt = c.live_at;
    SetModTime(main_, now - c.age);
    EXPECT_EQ(scanner_.StampsWithoutRead(st), (c.version == 11 || c.version == 12) && c.age > kOwnerWordsWindow);
    scanner_.Backfill(st);
    EXPECT_EQ(st.MetaVersion, c.want_version);
    EXPECT_EQ(st.MetaTried, c.want_version != c.version);
    EXPECT_EQ(!st.SessionID.empty(), c.reads);
    if (!c.reads) continue;
    EXPECT_EQ(st.Cwd, "/w/app");
    EXPECT_EQ(st.Title, "Old title with spaces");  // the first summary in the head
    EXPECT_EQ(st.FirstPrompt, "/init fast");
    EXPECT_EQ(st.Agent, "reviewer");
    EXPECT_EQ(st.Model, "claude-opus");
    EXPECT_EQ(st.LastConvAt, T("2026-03-01T09:05:00Z"));
    EXPECT_EQ(st.LimitHitAt, T("2026-03-01T09:03:00Z"));
    EXPECT_EQ(st.Recap, "You were fixing the parser.");
    EXPECT_EQ(st.AITitle, "Fix the parser");
    EXPECT_TRUE(st.Samples.empty());
    EXPECT_TRUE(st.SeenIDs.empty());
  }
  // An unreadable file is stamped and not tried again.
  FileState gone;
  gone.Path = dir_.Sub("projects/gone.jsonl");
  gone.ModTime = now;
  scanner_.Backfill(gone);
  EXPECT_EQ(gone.MetaVersion, 11);
  EXPECT_TRUE(gone.MetaTried);
}

TEST_F(ScannerTest, BackfillReadsTheEndsOfALargeFile) {
  const std::string filler =
      R"({"type":"progress","data":")" + std::string(1000, 'f') + R"("})";
  const std::string assistant =
      R"({"type":"assistant","message":{"id":"m","model":"claude-mid"},"timestamp":"2026-03-01T09:00:00Z"})";
  std::vector<std::string> lines;
  lines.push_back(R"({"type":"user","sessionId":"s","cwd":"/w","timestamp":"2026-03-01T08:00:00Z","message":{"content":"go"}})");
  for (int i = 0; i < 400; ++i) lines.push_back(filler);
  lines.push_back(assistant);
  for (int i = 0; i < 400; ++i) lines.push_back(filler);
  lines.push_back(R"({"type":"summary","summary":"Late title"})");
  std::string text;
  for (const std::string& l : lines) text += l + "\n";
  const std::string path = dir_.Sub("projects/p/big.jsonl");
  WriteFile(path, text);
  FileState st;
  st.Path = path;
  st.ModTime = clock_.Now() - std::chrono::hours(24 * 40);
  scanner_.Backfill(st);
  EXPECT_EQ(st.Model, "");           // its only assistant record lies between the ends
  EXPECT_EQ(st.Title, "Late title");  // no title in the head: the name search goes on
  EXPECT_EQ(st.FirstPrompt, "go");
  EXPECT_TRUE(IsZero(st.LastConvAt));  // the conversation time comes from the tail only

  // Title and first prompt both in the head: nothing further is read for
  // names (the later summary is not seen).
  WriteFile(path, R"({"type":"summary","summary":"Early title"})"
                  "\n" +
                      text);
  FileState early;
  early.Path = path;
  early.ModTime = st.ModTime;
  scanner_.Backfill(early);
  EXPECT_EQ(early.Title, "Early title");
}

// A scan from the start with notes, then the backfill reading them, ends
// exactly as the scan and the backfill that decodes the head itself.
TEST_F(ScannerTest, BackfillFromTheScansNotesEndsAsDecodingTheHead) {
  const std::string user =
      R"({"type":"user","isSidechain":false,"sessionId":"s","cwd":"/w","timestamp":"2026-03-01T08:00:00Z","message":{"content":"go"}})";
  const std::string reply =
      R"({"type":"assistant","isSidechain":false,"sessionId":"s","cwd":"/w","timestamp":"2026-03-01T08:00:05Z","message":{"id":"m1","model":"claude-mid","usage":{"input_tokens":3,"output_tokens":4}}})";
  const std::string agent = R"({"type":"agent-setting","agentSetting":"reviewer","sessionId":"s"})";
  auto summary = [](const std::string& t) {
    return R"({"type":"summary","summary":")" + t + R"("})";
  };
  const std::string filler = R"({"type":"progress","data":")" + std::string(1000, 'f') + R"("})";
  auto join = [](const std::vector<std::string>& lines, const std::string& end) {
    std::string text;
    for (const std::string& l : lines) text += l + end;
    return text;
  };
  // A large file whose head ends inside a summary line, another summary
  // later still.
  std::string big = join({summary("Head title"), user, reply}, "\n");
  while (big.size() < 262144 - 500) big += filler + "\n";
  big += summary("Cut " + std::string(1000, 'c')) + "\n";
  for (int i = 0; i < 50; ++i) big += filler + "\n";
  big += summary("Late title") + "\n" + reply + "\n";
  // Larger than the scan's read buffer, so the scan keeps no bytes of it.
  std::string huge = big;
  while (huge.size() < (size_t{1} << 20) + 1000) huge += filler + "\n";
  huge += summary("Huge late") + "\n" + reply + "\n";
  // A line that is two objects, cut by the head's end between them: only
  // the name search past the head reads the second one's title.
  std::string split = join({user, reply}, "\n");
  while (split.size() < 262144 - 3000) split += filler + "\n";
  const std::string opening = R"({"type":"progress","data":")";
  split += opening + std::string(262144 - split.size() - opening.size() - 2, 'p') + "\"}";
  split += R"( {"type":"summary","summary":"Past the head"})"
           "\n";
  for (int i = 0; i < 20; ++i) split += filler + "\n";
  // Runtime titles in the head and past it: the backfill takes the head's
  // and then the tail's last again, over the scan's last.
  auto ai_title = [](const std::string& t) {
    return R"({"type":"ai-title","aiTitle":")" + t + R"(","sessionId":"s"})";
  };
  auto wide = [&](const std::string& middle, const std::string& tail) {
    std::string text = join({user, reply, ai_title("Head AI")}, "\n");
    while (text.size() < 300000) text += filler + "\n";
    if (!middle.empty()) text += ai_title(middle) + "\n";
    while (text.size() < 600000) text += filler + "\n";
    if (!tail.empty()) text += ai_title(tail) + "\n";
    return text + filler + "\n";
  };
  // An answer that hit the limit, at its own time.
  auto limited = [](const std::string& at) {
    return R"({"type":"assistant","isSidechain":false,"sessionId":"s","timestamp":")" + at +
           R"(","isApiErrorMessage":true,"error":"rate_limit","message":{"id":"e","model":"<synthetic>"}})";
  };
  std::string early_limit = join({user, limited("2026-03-01T07:00:00Z")}, "\n");
  while (early_limit.size() < 300000) early_limit += filler + "\n";
  struct Case {
    std::string name, file, text;
    std::string title, thread, brief;
  };
  const std::vector<Case> cases = {
      // Every meta member set at the first summary: the head's first title
      // wins over the scan's last.
      {"title overwrite", "p/a.jsonl",
       join({summary("First title"), user, agent, reply, summary("Second title")}, "\n"),
       "First title", "", ""},
      // No agent: the loop goes on, the head's last title wins.
      {"last title of the head", "p/b.jsonl",
       join({summary("First title"), user, reply, summary("Second title")}, "\n"), "Second title",
       "", ""},
      // An agent id after the meta the scan needs: only the backfill takes it.
      {"late agent id", "p/c.jsonl",
       join({user, reply, R"({"type":"system","agentId":"late-a","sessionId":"s"})",
             R"({"type":"system","agentId":"later-b","sessionId":"s"})"},
            "\n"),
       "", "late-a", ""},
      {"sub-agent brief", "p/s/subagents/agent-x.jsonl",
       join(
           {R"({"type":"progress","isSidechain":true,"agentId":"x","sessionId":"s","cwd":"/w","timestamp":"2026-03-01T08:00:00Z"})",
            R"({"type":"user","isSidechain":true,"agentId":"x","sessionId":"s","message":{"content":"  Survey it  "}})",
            R"({"type":"user","isSidechain":true,"agentId":"x","sessionId":"s","message":{"content":"not this"}})"},
           "\n"),
       "", "x", "  Survey it  "},
      {"larger than the head", "p/big.jsonl", big, "Head title", "", ""},
      {"larger than the read buffer", "p/huge.jsonl", huge, "Head title", "", ""},
      {"title past the head", "p/split.jsonl", split, "Past the head", "", ""},
      {"runtime title between the ends", "p/ai1.jsonl", wide("Middle AI", ""), "", "", ""},
      {"runtime title in the tail", "p/ai2.jsonl", wide("Middle AI", "Tail AI"), "", "", ""},
      // The id under a key in another letter case, or spelt with an escape,
      // on a line of a type the scan does not decode otherwise.
      {"agent id under a folded key", "p/g.jsonl",
       join({user, reply, R"({"type":"system","AGENTID":"fold-a","sessionId":"s"})"}, "\n"), "",
       "fold-a", ""},
      {"agent id under an escaped key", "p/h.jsonl",
       join({user, reply, R"({"type":"system","\u0061gentI\u0064":"esc-a","sessionId":"s"})"},
            "\n"),
       "", "esc-a", ""},
      // A sub-agent's brief on a user line whose type is spelt with an
      // escape, or with spaces around its colon.
      {"brief under an escaped type", "p/t/subagents/agent-y.jsonl",
       join(
           {R"({"type":"progress","isSidechain":true,"agentId":"y","sessionId":"s","cwd":"/w","timestamp":"2026-03-01T08:00:00Z"})",
            R"({"type":"\u0075ser","isSidechain":true,"agentId":"y","sessionId":"s","message":{"content":"Escaped brief"}})"},
           "\n"),
       "", "y", "Escaped brief"},
      {"brief under a spaced type", "p/t/subagents/agent-z.jsonl",
       join(
           {R"({"type":"progress","isSidechain":true,"agentId":"z","sessionId":"s","cwd":"/w","timestamp":"2026-03-01T08:00:00Z"})",
            R"({"type" : "user","isSidechain":true,"agentId":"z","sessionId":"s","message":{"content":"Spaced brief"}})"},
           "\n"),
       "", "z", "Spaced brief"},
      // The scan leaves an unended last line; the backfill reads it.
      {"unended last line", "p/d.jsonl",
       join({user, reply, summary("Seen")}, "\n") + summary("Unended"), "Unended", "", ""},
      {"cut last line", "p/e.jsonl",
       join({user, summary("Seen"), reply}, "\n") + R"({"type":"summary","summ)", "Seen", "", ""},
      // The limit as the scan left it, or as only the tail's last decides.
      {"limit hit last", "p/l1.jsonl",
       join({user, reply, limited("2026-03-01T09:00:00Z"), summary("L")}, "\n") + "\n", "L", "", ""},
      {"limit then an answer", "p/l2.jsonl",
       join({user, limited("2026-03-01T09:00:00Z"), reply}, "\n") + "\n", "", "", ""},
      {"limit in the head only", "p/l3.jsonl", early_limit, "", "", ""},
      {"unended limit line", "p/l4.jsonl",
       join({user, reply}, "\n") + "\n" + limited("2026-03-01T09:30:00Z"), "", "", ""},
      {"limit over a CR", "p/l5.jsonl",
       join({user, reply, limited("2026-03-01T09:40:00Z")}, "\r\n") + "\r\n", "", "", ""},
      // Carriage returns, empty lines and a lone CR.
      {"carriage returns", "p/f.jsonl",
       join({summary("One"), user, "", reply, "\r", summary("Two")}, "\n") +
           join({R"({"type":"system","agentId":"cr-a","sessionId":"s"})", summary("Three")},
                "\r\n"),
       "Three", "cr-a", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_.Sub("projects/" + c.file);
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path, c.text);
    FileState old_way;
    old_way.Path = path;
    ASSERT_TRUE(scanner_.Scan(old_way).Err);
    scanner_.Backfill(old_way);
    FileState noted;
    noted.Path = path;
    HeadNotes notes;
    ASSERT_TRUE(scanner_.Scan(noted, nullptr, &notes).Err);
    EXPECT_TRUE(notes.Taken);
    scanner_.Backfill(noted, &notes);
    EXPECT_EQ(noted.Title, c.title);
    EXPECT_EQ(noted.ThreadID, c.thread);
    EXPECT_EQ(noted.Brief, c.brief);
    EXPECT_EQ(noted.Title, old_way.Title);
    EXPECT_EQ(noted.ThreadID, old_way.ThreadID);
    EXPECT_EQ(noted.Samples.size(), old_way.Samples.size());
    EXPECT_TRUE(txindex::Same(&noted, &old_way)) << *txindex::MetaJSON(noted) << "\n"
                                                 << *txindex::MetaJSON(old_way);
    const std::map<std::string, std::string> limits = {{"p/l1.jsonl", "2026-03-01T09:00:00Z"},
                                                       {"p/l2.jsonl", ""},
                                                       {"p/l3.jsonl", "2026-03-01T07:00:00Z"},
                                                       {"p/l4.jsonl", "2026-03-01T09:30:00Z"},
                                                       {"p/l5.jsonl", "2026-03-01T09:40:00Z"}};
    if (auto it = limits.find(c.file); it != limits.end()) {
      EXPECT_EQ(noted.LimitHitAt, it->second.empty() ? Time{} : T(it->second.c_str()));
    }
    if (c.file.starts_with("p/ai")) {
      EXPECT_EQ(noted.AITitle, c.file == "p/ai1.jsonl" ? "Head AI" : "Tail AI");
    }
  }

  // A file older than the horizon is not backfilled, so not noted.
  FileState old_file;
  old_file.Path = dir_.Sub("projects/p/a.jsonl");
  SetModTime(old_file.Path, T("2026-01-01T00:00:00Z"));
  HeadNotes late{.Horizon = T("2026-02-01T00:00:00Z")};
  ASSERT_TRUE(scanner_.Scan(old_file, nullptr, &late).Err);
  EXPECT_FALSE(late.Taken);
  EXPECT_TRUE(late.Lens.empty());
}

// The backfill takes the file's ends from the bytes the scan just read only
// while they are still the file's and still in the read buffer: after
// another file's read, or once the file has grown, it reads the ends again.
TEST_F(ScannerTest, BackfillAfterAnotherReadOrAGrowthReadsTheEndsAgain) {
  // Files of one size whose last answer did or did not hit the limit.
  auto file = [&](const std::string& name, const std::string& model, bool hit) {
    const std::string path = dir_.Sub("projects/q/" + name);
    fs::create_directories(fs::path(path).parent_path());
    WriteFile(path,
              R"({"type":"user","sessionId":"s","cwd":"/w","timestamp":"2026-03-01T08:00:00Z","message":{"content":"go"}})"
              "\n"
              R"({"type":"assistant","sessionId":"s","timestamp":"2026-03-01T08:00:05Z","isApiErrorMessage":)" +
                  std::string(hit ? " true" : "false") +
                  R"(,"error":"rate_limit","message":{"id":"m","model":")" + model + "\"}}\n");
    return path;
  };
  auto old_way = [&](const std::string& path) {
    FileState st;
    st.Path = path;
    EXPECT_TRUE(scanner_.Scan(st).Err);
    scanner_.Backfill(st);
    return st;
  };
  const std::string a = file("a.jsonl", "claude-a", false);
  const std::string b = file("b.jsonl", "claude-b", true);

  FileState sa, sb;
  sa.Path = a;
  sb.Path = b;
  HeadNotes na, nb;
  ASSERT_TRUE(scanner_.Scan(sa, nullptr, &na).Err);
  ASSERT_TRUE(scanner_.Scan(sb, nullptr, &nb).Err);
  ASSERT_FALSE(na.Whole.empty());
  scanner_.Backfill(sa, &na);  // b's read has taken the buffer since
  scanner_.Backfill(sb, &nb);
  EXPECT_TRUE(IsZero(sa.LimitHitAt));
  EXPECT_EQ(sb.LimitHitAt, T("2026-03-01T08:00:05Z"));
  for (const auto& [got, path] : {std::pair{&sa, a}, std::pair{&sb, b}}) {
    FileState want = old_way(path);
    EXPECT_TRUE(txindex::Same(got, &want)) << *txindex::MetaJSON(*got) << "\n"
                                           << *txindex::MetaJSON(want);
  }

  // Grown after the scan: an answer in the new tail clears the limit, as a
  // backfill reading the file finds.
  FileState grown;
  grown.Path = b;
  HeadNotes ng;
  ASSERT_TRUE(scanner_.Scan(grown, nullptr, &ng).Err);
  ASSERT_FALSE(ng.Whole.empty());
  std::ofstream(b, std::ios::app)
      << R"({"type":"assistant","sessionId":"s","timestamp":"2026-03-01T09:00:00Z","message":{"id":"m2","model":"claude-b"}})"
      << "\n";
  scanner_.Backfill(grown, &ng);
  EXPECT_TRUE(IsZero(grown.LimitHitAt));
}

TEST_F(ScannerTest, OwedWordsBookkeeping) {
  FileState st;
  st.Path = main_;
  st.ModTime = clock_.Now() - std::chrono::hours(24);
  st.MetaVersion = 12;
  EXPECT_TRUE(scanner_.OwnerWordsOwed(st));
  EXPECT_TRUE(scanner_.OwesOnlyTheOptions(st));
  st.MetaVersion = 11;
  EXPECT_FALSE(scanner_.OwesOnlyTheOptions(st));
  st.ThreadID = "t";  // a sub-agent file owes no words
  EXPECT_FALSE(scanner_.OwnerWordsOwed(st));
  st.ThreadID.clear();
  Scanner::StampOwnerWords(st, 2);
  EXPECT_EQ(st.MetaVersion, 13);
  EXPECT_TRUE(st.MetaTried);
  EXPECT_EQ(st.Unparsed, 2);
  Scanner::StampOwnerWords(st, 5);  // only 11 and 12 are stamped
  EXPECT_EQ(st.Unparsed, 2);
  EXPECT_FALSE(scanner_.OwnerWordsOwed(st));
}

}  // namespace
}  // namespace kesh::claudetx
