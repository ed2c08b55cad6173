// `kesh outputs`, `kesh outputs review` and `kesh outputs verdict`: the
// list's text form as a pure function, and the verbs through the real
// binary over a real outputs.db filled by the real `kesh announce`, with the
// verdict tool through a real `kesh mcp`.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/open_short.h"
#include "cli/outputs/outputs_verb.h"
#include "cli/common/termout.h"
#include "cli/common/testing/mcp_session.h"
#include "config/config.h"
#include "mcp/tools.h"
#include "outputs/state/state_ops.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "wire/topics_outputs.h"

namespace kesh::cli::outputs_verb_test {
namespace {

using e2e::Home;

// ---- The text form --------------------------------------------------------

wire::Output Row(std::string cls, std::string state, std::string ref) {
  // A row starts out neither announced nor reviewed, with no version, creation time or resolved
  // path. A test that needs one of those sets it on the returned value.
  wire::Output r;
  r.class_ = std::move(cls);
  r.state = std::move(state);
  // The id is computed from ref here, before the next line moves ref away. With the two swapped,
  // ID would be taken of a moved-from string.
  r.id = outputs::ID(ref);
  r.ref = std::move(ref);
  r.kind = "document";
  r.class_because = "a document the owner reads";
  return r;
}

// The search resumes one character after the last hit, so overlapping matches count too: "aa" is
// found twice in "aaa".
size_t Count(std::string_view s, std::string_view needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string_view::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// Scope guard for a process-wide display setting. Tests that compare printed times or the zone
// line hold one on the stack, so the switch is turned off again even when an ASSERT leaves the
// test early. It goes back to false, whatever the setting was before.
struct UTC {
  UTC() { SetUTCDisplay(true); }
  ~UTC() { SetUTCDisplay(false); }
};

// Used both inside an exact comparison and as a search string, so a change to the printed wording
// must be matched here to the letter, the two-space indent included.
const std::string kNothing =
    "  nothing needing review. That is not the same as nothing produced: see the\n"
    "  scan line above, and the routine count below.\n";
const std::string kLegend =
    "\nWHAT THE STATES MEAN\n"
    "  announced+seen   the agent said so and Kesh saw it\n"
    "  NEVER ANNOUNCED  Kesh saw the agent produce this and it never said so\n"
    "  NOT VISIBLE      the agent says this exists and Kesh cannot see it — the sharper finding\n";

// Both halves compare the whole text, so column widths, blank lines and paragraph order are part
// of what is fixed here.
TEST(OutputsText, AnEmptyTopicAndAFullOne) {
  UTC utc;
  // With no rows the columns shrink to the width of their headings, two spaces apart. The "read
  // ..." line is absent because the topic carries no scan result, and the closing PENDING
  // paragraph is absent because nothing is pending.
  EXPECT_EQ(OutputsText(wire::Outputs{}, {}, "/home/al"),
            ZoneLegend() + "\n\n" +
                "OUTPUTS · 0 known · 0 need review · no documents published this week · 0 routine\n"
                "  0 produced and never announced · 0 announced and not visible · 0 pending\n"
                "\n"
                "  ID  WHAT  CLASS  KIND  STATE  VERSION  CREATED  WHY\n" +
                kNothing + kLegend);

  wire::Outputs t;
  // These numbers disagree with the rows on purpose: the topic says 4 known while five rows
  // follow, and the heading is expected to say 4. The heading repeats the topic's counts and does
  // not recount the rows.
  t.counts = {4, 1, 2, 3, 2, 1, 1, 1};
  // Printed as "read 7 sessions / 12 files inside the last 24h"; the 24h is 86400 seconds.
  t.scanned = wire::OutputScan{7, 12, 0, 86400, {}, ""};
  // This row and blind both have the state announced_only, yet this one, which has a resolved
  // path, is expected as "announced+seen" and blind as "NOT VISIBLE". The printed state is
  // therefore not a plain translation of the state field.
  wire::Output seen = Row("review", "announced_only", "/home/al/docs/plan.md");
  seen.resolved_path = "/home/al/docs/plan.md";
  seen.version = wire::OutputVersion{"commit", "abc1234", ""};
  seen.created_at = FromCivil(2026, 3, 4, 5, 6, 7);
  seen.announced = true;  // a document published two days before the count
  // The ref is the home folder itself. It is expected to print as /home/al, while the path below
  // home prints with "~", even though home is passed with a trailing slash.
  wire::Output blind = Row("document", "announced_only", "/home/al");
  blind.version = wire::OutputVersion{"uncommitted", "x", ""};
  // Sixty characters are more than WHY holds: 41 are kept and an ellipsis added, 42 columns in
  // all.
  blind.class_because = std::string(60, 'w');
  // The ref is 65 characters long. WHAT keeps "/srv/" and 42 more, then the ellipsis: 5 + 42 + 1 =
  // 48 columns, which also sets the padding of the shorter refs.
  wire::Output never = Row("review", "detected_only", "/srv/" + std::string(60, 'p'));
  // The input order is mixed to show the sorting: review rows come out first, in the order given,
  // and the document after them although it was first. The working row appears nowhere, not even
  // among the held-back rows, while the routine row is only counted.
  t.outputs = {blind, seen, Row("working", "detected_only", "/hidden/working"), never,
               Row("routine", "detected_only", "/src/main.cpp")};
  // now is exactly two days after seen was created, which puts that document inside the week and
  // gives "1 document published this week". Creation times print to the minute, so the 7 seconds
  // are dropped.
  EXPECT_EQ(OutputsText(t, {.now = FromCivil(2026, 3, 6, 5, 6, 7)}, "/home/al/"),
            ZoneLegend() + "\n\n" +
                "OUTPUTS · 4 known · 2 need review · 1 document published this week · 1 routine\n"
                "  1 produced and never announced · 2 announced and not visible · 3 pending\n"
                "  read 7 sessions / 12 files inside the last 24h — anything older was not "
                "looked at\n"
                "\n"
                "  ID                WHAT                                              CLASS     KIND      STATE            "
                "VERSION      CREATED            WHY\n"
                "  " + outputs::ID("/home/al/docs/plan.md") + "  ~/docs/plan.md                                    review    document  announced+seen   "
                "abc1234      2026-03-04 05:06Z  a document the owner reads\n"
                "  " + never.id + "  /srv/" + std::string(42, 'p') + "…  review    document  NEVER ANNOUNCED  —            —  "
                "                a document the owner reads\n"
                "  " + blind.id + "  /home/al                                          document  document  NOT VISIBLE      "
                "uncommitted  —                  " + std::string(41, 'w') + "…\n"
                "\n"
                "  1 routine rows not shown — source files, commits, finished pull requests.\n"
                "  They are collapsed, not discarded: `kesh outputs --routine` shows them.\n" +
                kLegend +
                "\n"
                "3 of these are PENDING: unreviewed deliverables and open pull requests. That is "
                "what\n"
                "keeps their agent shown as `idle`. `kesh outputs review <id>` clears one.\n");
}

TEST(OutputsText, RowsChosenByClassFindingsAndLimit) {
  UTC utc;
  wire::Outputs t;
  // Together with the four rows added below, the topic holds 51 review rows, 1 document and 2
  // routine rows. One review row and one routine row were announced and also detected; the rest
  // are findings.
  for (int i = 0; i < 50; ++i) t.outputs.push_back(Row("review", "detected_only", "/r/" + std::to_string(i)));
  t.outputs.push_back(Row("document", "announced_only", "/d/1"));
  t.outputs.push_back(Row("routine", "announced_and_detected", "/routine/seen"));
  t.outputs.push_back(Row("routine", "detected_only", "/routine/never"));
  t.outputs.push_back(Row("review", "announced_and_detected", "/r/seen"));

  struct Case {
    const char* name;
    // The cases fill this by position, in the order findings, routine, limit. A field inserted
    // before limit in OutputsListFlags would silently change what they mean.
    OutputsListFlags flags;
    size_t review, document, routine;
    int64_t held;  // 0: no held-back lines
    bool nothing;
  };
  // Review rows use up the limit first: by default 40 of the 51 print and the document gets no
  // place, while a limit of 60 leaves room for 51 + 1. With findings the row announced and
  // detected drops out, giving 50, and the held-back routine rows fall from 2 to 1 for the same
  // reason. Zero and negative limits mean no rows, not unlimited rows, and bring the "nothing
  // needing review" text.
  const Case cases[] = {
      {"default", {}, 40, 0, 0, 2, false},
      {"limit 0", {false, false, 0}, 0, 0, 0, 2, true},
      {"limit 60", {false, false, 60}, 51, 1, 0, 2, false},
      {"findings", {true, false, 60}, 50, 1, 0, 1, false},
      {"findings with routine", {true, true, 60}, 50, 1, 1, 0, false},
      {"routine", {false, true, 60}, 51, 1, 2, 0, false},
      {"negative limit", {false, false, -1}, 0, 0, 0, 2, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string text = OutputsText(t, c.flags, "/home/al");
    // The two leading spaces are the gap before the WHAT column, so the needle counts table cells
    // and not a path mentioned elsewhere in the text.
    EXPECT_EQ(Count(text, "  /r/"), c.review) << text;
    EXPECT_EQ(Count(text, "  /d/"), c.document);
    EXPECT_EQ(Count(text, "  /routine/"), c.routine);
    // The held-back count does not depend on the limit: with a limit of 0 the line still says 2.
    if (c.held > 0) {
      EXPECT_NE(text.find("\n  " + std::to_string(c.held) + " routine rows not shown"),
                std::string::npos);
    } else {
      EXPECT_EQ(text.find("routine rows not shown"), std::string::npos);
    }
    EXPECT_EQ(text.find(kNothing) != std::string::npos, c.nothing);
  }
}

TEST(OutputsText, AnAgentsWordsReachTheTerminalWithTheirControlsVisible) {
  UTC utc;
  wire::Outputs t;
  // ESC followed by "]0;" and ended by BEL is the terminal sequence that sets the window title.
  // Printed raw, an agent's file name could drive the owner's terminal.
  wire::Output row = Row("review", "detected_only", "/r/\x1b]0;owned\a.md");
  row.kind = "doc\rument";
  row.class_because = "because \x1b[2J";
  t.outputs = {row};
  const std::string text = OutputsText(t, {}, "/home/al");
  // Widths are taken from the escaped text, so KIND is as wide as the ten visible characters of
  // doc\rument. The dash counts as one column although it is several bytes: under the seven-letter
  // VERSION it gets 6 spaces of padding and 2 of gap, hence the 8 spaces.
  EXPECT_NE(text.find("  " + row.id + "  /r/\\x1b]0;owned\\a.md  review  doc\\rument  NEVER ANNOUNCED  —        —        "
                      "because \\x1b[2J\n"),
            std::string::npos)
      << text;
  for (const char c : {'\x1b', '\r', '\a'}) EXPECT_EQ(text.find(c), std::string::npos) << text;
}

// ---- The verbs through the real binary -------------------------------------

// A checkout outside the temporary folders (a path there reads as scratch
// work) with its own git user, and two documents in it.
struct Repo {
  // Must stay declared before dir, whose initializer asks root for the path.
  testing::TempDir root{"/var/tmp"};
  std::string dir = root.Sub("shop");
  // The user name goes into the repository's own git config, so git reports it only for commands
  // run inside this checkout. The identity tests rely on that by running the same command here and
  // from the home folder. The documents are written but not committed.
  Repo() {
    testing::InitRepo(dir);
    testing::Git(dir, {"config", "user.name", "Ada Lovelace"});
    testing::WriteFile(dir + "/docs/plan.md", "# the plan\n");
    testing::WriteFile(dir + "/notes.md", "notes\n");
  }
};

testing::ProgramResult KeshIn(const Home& h, const std::string& dir, std::vector<std::string> args,
                              std::vector<std::string> env = {}) {
  // env -C changes folder and then starts the binary, so relative paths and git lookups see dir
  // and this test process stays where it is. No shell is involved, so arguments with spaces need
  // no quoting.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, KESH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProgram(argv, h.Env(std::move(env)));
}

void Announce(const Home& h, const std::string& dir, const std::string& ref) {
  testing::ProgramResult r = KeshIn(h, dir, {"announce", "doc", ref});
  // ASSERT leaves this helper only, not the calling test, so a failed announcement is reported
  // here and the test then runs on without that output.
  ASSERT_EQ(r.exit_code, 0) << r.err;
}

// The outputs store as the export gives it.
json::Document Export(const Home& h) {
  // The function returns a value, so it can use EXPECT but not ASSERT. When the output does not
  // parse it hands back an empty object, and the callers' lookups then fail as comparisons.
  testing::ProgramResult r = h.Kesh({"outputs", "export"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto doc = json::Document::Parse(r.out);
  EXPECT_TRUE(doc) << r.out;
  return doc ? std::move(*doc) : *json::Document::Parse("{}");
}

TEST(OutputsReview, MarksEachOnceWithAllAndTakesIdsAsTyped) {
  Home h;
  Repo repo;
  Announce(h, repo.dir, "docs/plan.md");
  Announce(h, repo.dir, "notes.md");
  const std::string plan = outputs::ID(repo.dir + "/docs/plan.md");
  const std::string notes = outputs::ID(repo.dir + "/notes.md");

  testing::ProgramResult r = h.Kesh({"outputs", "review", "--all"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // regex_match has to cover the whole output, so an extra line, or a missing newline at the end,
  // fails as well.
  static const std::regex kMarked(
      R"(marked (\d+) output\(s\) reviewed at \d{4}-\d\d-\d\dT\d\d:\d\d:\d\dZ\n)");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(r.out, m, kMarked)) << r.out;
  EXPECT_EQ(m[1], "2");
  json::Document doc = Export(h);
  // Copied into a string of its own because doc is replaced further down while this first review
  // time is still being compared.
  const std::string plan_at(doc.root().Get("reviewed").Get(plan).String().value_or(""));
  EXPECT_NE(plan_at, "");
  EXPECT_NE(doc.root().Get("reviewed").Get(notes).String().value_or(""), "");

  // Nothing left to review: no success, and no mark moved.
  r = h.Kesh({"outputs", "review", "--all"});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kesh outputs review: no output needs review, so nothing was marked.\n");
  EXPECT_EQ(Export(h).root().Get("reviewed").Get(plan).String().value_or(""), plan_at);

  // Flags are read only before the first id: "--all" is a word here, and
  // words that name no output refuse the review, which marks nothing.
  r = h.Kesh({"outputs", "review", plan, "out_000000000001", "--all"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  // Only the words that name nothing are quoted; plan is a known id and is left out of the
  // message. One unknown word is enough to refuse the whole call.
  EXPECT_EQ(r.err,
            "kesh outputs review: no output is named \"out_000000000001\", \"--all\".\n"
            "Nothing was marked. `kesh outputs` lists each output with the id to type (a path as it "
            "shows it works too).\n");
  doc = Export(h);
  EXPECT_FALSE(doc.root().Get("reviewed").Get("--all").IsString());
  EXPECT_FALSE(doc.root().Get("reviewed").Get("out_000000000001").IsString());
  EXPECT_EQ(doc.root().Get("reviewed").Get(plan).String().value_or(""), plan_at);
  // A reviewed output named again keeps its first review and is said to.
  r = h.Kesh({"outputs", "review", plan, plan});
  EXPECT_EQ(r.exit_code, 1) << r.out;
  EXPECT_EQ(r.out, "");
  // The id was typed twice but is named once, so repeated words count as one output. Throughout
  // this test exit code 1 means the request was understood and marked nothing, and 2 means the
  // command line itself was wrong.
  EXPECT_EQ(r.err, "kesh outputs review: " + plan + " was already reviewed, so nothing was marked.\n");
  EXPECT_EQ(Export(h).root().Get("reviewed").Get(plan).String().value_or(""), plan_at);

  r = h.Kesh({"outputs", "review"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kesh outputs review: missing the ids of the outputs to mark (or --all)\n"
            "Run \"kesh outputs review --help\" for the usage.\n");
  r = h.Kesh({"outputs", "review", "--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "kesh outputs review: flag provided but not defined: --bogus\nRun \"kesh outputs review --help\" for the usage.\n");
}

// The table shows each output's id beside its path; either names it, the
// path as the table writes it or as a path from where the owner stands, and
// a reviewed row leaves the need-review count.
TEST(OutputsReview, TakesTheIdOrThePathTheTableShows) {
  Home h;
  Repo repo;
  Announce(h, repo.dir, "docs/plan.md");
  Announce(h, repo.dir, "notes.md");
  const std::string plan = outputs::ID(repo.dir + "/docs/plan.md");
  const std::string notes = outputs::ID(repo.dir + "/notes.md");

  // Without the scan the table rests on the two announcements, which makes the count of 2
  // independent of what a detection pass might find.
  testing::ProgramResult r = h.Kesh({"outputs", "--scan=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find(" · 2 need review · "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  " + notes + "  notes.md "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  " + plan + "  docs/plan.md "), std::string::npos) << r.out;

  struct Case {
    const char* name;
    std::string dir;
    std::string word;
    std::string id;
  };
  // The first case runs from a folder without a notes.md, so the word can match only as the table
  // writes it. In the second the table says docs/plan.md, so "plan.md" matches only once it is
  // resolved against the current folder. Each case reviews a different output, which brings the
  // count below to 0.
  const Case cases[] = {
      {"the path as the table shows it, from anywhere", h.home(), "notes.md", notes},
      {"a path from the folder the owner stands in", repo.dir + "/docs", "plan.md", plan},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = KeshIn(h, c.dir, {"outputs", "review", c.word});
    EXPECT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("marked 1 output(s) reviewed at ")) << r.out;
    EXPECT_TRUE(Export(h).root().Get("reviewed").Get(c.id).IsString());
  }
  r = h.Kesh({"outputs", "--scan=false"});
  EXPECT_NE(r.out.find(" · 0 need review · "), std::string::npos) << r.out;

  // A name two outputs share is refused rather than guessed.
  Repo other;
  // Ids come from the full path, so this is a second output that goes by the same short name. The
  // first notes.md has been reviewed by now and still takes part in the match, which makes the
  // word ambiguous.
  Announce(h, other.dir, "notes.md");
  r = h.Kesh({"outputs", "review", "notes.md"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(r.err.starts_with(
      "kesh outputs review: \"notes.md\" names more than one output; give the id.\nNothing was marked."))
      << r.err;
  EXPECT_FALSE(Export(h).root().Get("reviewed").Get(outputs::ID(other.dir + "/notes.md")).IsString());
}

// Calls the functions in this process and not through the binary, since the opener can be replaced
// only here.
TEST(OutputsReview, AStoreThatCannotOpenWritesNothing) {
  testing::TempDir state;
  config::Config cfg;
  cfg.StateDir = state.path();
  cfg.Socket = state.Sub("kesh.sock");
  std::vector<std::string> asked;
  // The returned opener is the one in use before and has to be put back: this lambda refers to
  // asked, a local that is gone once the test ends.
  ShortOpener was = SetShortOpener(
      [&](const std::string&, const std::vector<std::string>& shelves)
          -> Result<std::unique_ptr<outputs::Store>> {
        asked = shelves;
        return Fail(Code::kUnavailable, "outputs: the disk is gone");
      });
  ::testing::internal::CaptureStderr();
  ::testing::internal::CaptureStdout();
  EXPECT_EQ(outputsReview({"out_1"}, false, Now(), cfg), 1);
  // The null caller stands for a terminal. The callback fails the test if it runs, because a
  // verdict that was not stored must not be announced as recorded.
  EXPECT_EQ(runOutputsVerdictFor({"out_1", "--approved", "--by", "Ada"}, nullptr,
                                 [](std::string_view) { ADD_FAILURE() << "no result line"; }, cfg),
            1);
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "kesh outputs review: outputs: the disk is gone\n"
            "kesh outputs verdict: outputs: the disk is gone\n");
  SetShortOpener(was);
  // Each call to the opener overwrites asked, so this is the list the verdict asked for, the later
  // of the two calls.
  EXPECT_EQ(asked, (std::vector<std::string>{"announced", "detected", "pr_discoveries", "verdicts"}));
  EXPECT_FALSE(std::filesystem::exists(state.Sub("outputs.db")));

  // The real opener refuses a shelf the store does not have.
  Result<std::unique_ptr<outputs::Store>> bad = openShort(state.path(), {"announced", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "outputs: there is no shelf \"nope\"");
}

TEST(OutputsReview, ASubscriberSeesTheReviewAfterThePoke) {
  Home h;
  Repo repo;
  Announce(h, repo.dir, "docs/plan.md");
  const std::string plan = outputs::ID(repo.dir + "/docs/plan.md");
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  auto c = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  c->Send(R"({"type":"subscribe","topics":["outputs"],"client":"e2e"})");
  // Returns a pointer into the topic it is given, or null when the row has not arrived yet. The
  // pointer is good only while that topic lives, so the predicates use it on the spot and test it
  // for null first.
  const auto row_of = [&](const wire::Outputs& t) -> const wire::Output* {
    for (const wire::Output& o : t.outputs)
      if (o.id == plan) return &o;
    return nullptr;
  };
  // The unreviewed row has to be seen before the review runs. Otherwise the second wait could be
  // met by a first snapshot taken after the mark, and would say nothing about a change reaching a
  // client already subscribed.
  ASSERT_TRUE(e2e::WaitTopic<wire::Outputs>(
      *c, [&](const wire::Outputs& t) { return row_of(t) && !row_of(t)->reviewed; }, 20 * kSecond));
  testing::ProgramResult r = h.Kesh({"outputs", "review", plan});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(e2e::WaitTopic<wire::Outputs>(
      *c, [&](const wire::Outputs& t) { return row_of(t) && row_of(t)->reviewed; }, 20 * kSecond))
      << serving.daemon->Err();
  e2e::StopAndExpectDrain(*serving.daemon);
}

TEST(OutputsList, BuiltInItsOwnProcessAsTextOrJSON) {
  Home h;
  Repo repo;
  Announce(h, repo.dir, "docs/plan.md");
  Announce(h, repo.dir, "notes.md");

  // No daemon is started in this test, so a successful listing shows that the verb needs none.
  testing::ProgramResult r = h.Kesh({"outputs", "--utc"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("times in UTC")) << r.out;
  EXPECT_NE(r.out.find("OUTPUTS · 2 known · "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n  read "), std::string::npos) << r.out;  // the scan ran
  EXPECT_NE(r.out.find("  docs/plan.md "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  notes.md "), std::string::npos) << r.out;

  // A stray word after the flags is no sub-verb: refused, not dropped.
  r = h.Kesh({"outputs", "--json", "--scan=false", "review"});
  EXPECT_EQ(r.exit_code, 2) << r.err;
  EXPECT_EQ(r.out, "");
  r = h.Kesh({"outputs", "--json", "--scan=false"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  auto doc = json::Document::Parse(r.out);
  ASSERT_TRUE(doc) << r.out;
  EXPECT_EQ(doc->root().Get("topic").String().value_or(""), "outputs");
  EXPECT_EQ(doc->root().Get("data").Get("outputs").size(), 2u) << r.out;
  // With the scan off, scanned is null and not a scan of zero files, so a reader can tell "not
  // looked" from "found nothing".
  EXPECT_TRUE(doc->root().Get("data").Get("scanned").IsNull());

  r = h.Kesh({"outputs", "--bogus"});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "kesh outputs: flag provided but not defined: --bogus\nRun \"kesh outputs --help\" for the usage.\n");
  r = h.Kesh({"outputs", "--help"});
  EXPECT_EQ(r.exit_code, 0);
  // The same 40 is the default of OutputsListFlags::limit; the two have to change together.
  EXPECT_NE(r.out.find("how many rows to print (default 40)"), std::string::npos) << r.out;
}

// The topic's local person is the one the verdict names: KESH_IDENTITY,
// else git's user name, here the checkout's.
TEST(OutputsList, TheLocalPersonDecidesWhoseReviewARowIs) {
  Home h;
  Repo repo;
  ASSERT_EQ(KeshIn(h, repo.dir, {"announce", "doc", "notes.md", "--for", "Ada Lovelace"}).exit_code, 0);
  ASSERT_EQ(KeshIn(h, repo.dir, {"announce", "doc", "docs/plan.md", "--for", "Grace"}).exit_code, 0);
  // Maps each ref to "class: reason" for one run. On output that does not parse the map is empty,
  // and the [] lookups below then yield empty strings that fail the comparison.
  const auto classes = [&](const std::string& dir, std::vector<std::string> env) {
    testing::ProgramResult r = KeshIn(h, dir, {"outputs", "--json", "--scan=false"}, std::move(env));
    EXPECT_EQ(r.exit_code, 0) << r.err;
    std::map<std::string, std::string> by_ref;
    auto doc = json::Document::Parse(r.out);
    if (!doc) return by_ref;
    doc->root().Get("data").Get("outputs").ForEachElement([&](json::Value row) {
      by_ref[std::string(row.Get("ref").String().value_or(""))] =
          std::string(row.Get("class").String().value_or("")) + ": " +
          std::string(row.Get("class_because").String().value_or(""));
      return true;
    });
    return by_ref;
  };
  const std::string mine = "review: addressed to you by the announcement";
  const std::string theirs = "working: announced for someone else — their review, not yours";
  auto got = classes(repo.dir, {});
  EXPECT_EQ(got["notes.md"], mine);
  EXPECT_EQ(got["docs/plan.md"], theirs);
  // Nothing was announced again between the two runs, yet both classes swap. Whose review a row is
  // gets decided when the list is built, not when the output is announced.
  got = classes(h.home(), {"KESH_IDENTITY=Grace"});
  EXPECT_EQ(got["notes.md"], theirs);
  EXPECT_EQ(got["docs/plan.md"], mine);
}

TEST(OutputsVerdict, RecordsWhoDecidedAndRefusesWhatNamesNoRow) {
  Home h;
  Repo repo;
  Announce(h, repo.dir, "docs/plan.md");
  const std::string plan = outputs::ID(repo.dir + "/docs/plan.md");
  // Puts the sub-verb in front of the words and runs from dir, which matters because both the path
  // typed and the git user name depend on the folder.
  const auto verdict = [&](const std::string& dir, std::vector<std::string> words,
                           std::vector<std::string> env = {}) {
    words.insert(words.begin(), {"outputs", "verdict"});
    return KeshIn(h, dir, std::move(words), std::move(env));
  };
  // Runs the export anew at each call, so it shows what is on disk at that moment.
  const auto stored = [&] { return Export(h).root().Get("verdicts").Get(plan).Dump(); };

  // No KESH_IDENTITY, no git settings in HOME: the checkout's user.name.
  testing::ProgramResult r = verdict(repo.dir, {"docs/plan.md", "--approved"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "recorded: Ada Lovelace approved " + plan + "\n");
  EXPECT_NE(stored().find(R"("verdict":"approved")"), std::string::npos) << stored();

  // Unlike review, verdict reads flags on both sides of the output's name. The first plain word is
  // the output, and a second one such as "ignored.md" is passed over without an error.
  r = verdict(repo.dir, {"--changes", "docs/plan.md", "ignored.md", "--note", "split it"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "recorded: Ada Lovelace asked for changes on " + plan +
                       "\n  it stays in the review queue: they are not finished with it\n");
  const std::string changes = stored();
  EXPECT_NE(changes.find(R"("verdict":"changes-requested")"), std::string::npos) << changes;
  EXPECT_NE(changes.find(R"("note":"split it")"), std::string::npos) << changes;

  // Who decided: --by, else the local person, else "the owner".
  struct Case {
    const char* name;
    std::string dir;
    std::vector<std::string> words;
    std::vector<std::string> env;
    std::string want;
  };
  // An empty --by= counts as not given. The search then goes on to KESH_IDENTITY, then git's user
  // name, then "the owner". The last two cases run from the home folder, where the checkout's git
  // name does not apply.
  const Case cases[] = {
      {"by", repo.dir, {plan, "--approved", "--by", "Grace"}, {}, "Grace"},
      {"by joined, last wins", repo.dir, {plan, "--by=Grace", "--by=Joan", "--approved"}, {}, "Joan"},
      {"by empty: git", repo.dir, {plan, "--approved", "--by="}, {}, "Ada Lovelace"},
      {"the setting", h.home(), {plan, "--approved", "--by="}, {"KESH_IDENTITY=Set Name"}, "Set Name"},
      {"nobody", h.home(), {plan, "--approved", "--by="}, {}, "the owner"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    r = verdict(c.dir, c.words, c.env);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_EQ(r.out, "recorded: " + c.want + " approved " + plan + "\n");
    // The quote in front of by keeps the search from matching inside "reported_by".
    EXPECT_NE(stored().find(R"("by":")" + c.want + "\""), std::string::npos) << stored();
  }

  const std::string before = stored();
  r = verdict(repo.dir, {"nothing.md", "--approved"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err,
            "kesh outputs verdict: Kesh knows no deliverable at \"nothing.md\".\n"
            "Name it exactly as you announced it — the same path or URL.\n");
  EXPECT_EQ(stored(), before);
  // Every verdict so far was for the same output, and each replaced the one before, so a single
  // entry remains.
  EXPECT_EQ(Export(h).root().Get("verdicts").size(), 1u);

  struct Bad {
    std::vector<std::string> words;
    int code;
    // Both are compared as prefixes, so an empty string asks nothing of that stream.
    std::string out, err_start;
  };
  // A missing verdict and a missing output both end in the usage text on standard error with code
  // 2. The word "help" in the output's place wins over --approved: the same usage goes to standard
  // output with code 0 and nothing is recorded.
  const Bad bad[] = {
      {{plan, "--approved", "--bogus"}, 2, "",
       "kesh outputs verdict: flag provided but not defined: --bogus\nRun \"kesh outputs verdict --help\" for the usage.\n"},
      {{plan, "--approved=yes"}, 2, "",
       "kesh outputs verdict: --approved takes no value\nRun \"kesh outputs verdict --help\" for the usage.\n"},
      {{plan, "--approved", "--by"}, 2, "",
       "kesh outputs verdict: flag needs an argument: --by\nRun \"kesh outputs verdict --help\" for the usage.\n"},
      {{plan}, 2, "", "kesh outputs verdict <path|url|id> --approved | --changes  [--by <who>]"},
      {{"--approved"}, 2, "", "kesh outputs verdict <path|url|id>"},
      {{}, 2, "", "kesh outputs verdict: missing the output's id and the verdict\nRun \"kesh outputs verdict --help\" for the usage.\n"},
      {{"help", "--approved"}, 0, "kesh outputs verdict <path|url|id>", ""},
  };
  for (const Bad& b : bad) {
    SCOPED_TRACE(Join(b.words, " "));
    r = verdict(repo.dir, b.words);
    EXPECT_EQ(r.exit_code, b.code);
    EXPECT_TRUE(r.out.starts_with(b.out)) << r.out;
    EXPECT_TRUE(r.err.starts_with(b.err_start)) << r.err;
    if (b.code == 0) {
      EXPECT_TRUE(r.out.ends_with("so you never need to look an id up.\n"));
    }
  }
  EXPECT_EQ(stored(), before);
}

TEST(VerdictTool, RecordsTheOwnersVerdictAsTheCallingAgentsRelay) {
  Home h;
  Repo repo;
  Announce(h, repo.dir, "docs/plan.md");
  const std::string plan = outputs::ID(repo.dir + "/docs/plan.md");
  {
    // The agent and its session are written straight into the registry. The block ends with the
    // registry closed, before the tool server starts and has to find them.
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
    ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
      registry::Agent a;
      a.ID = "agt_ostra";
      a.Name = "ostra";
      st.PutAgent(std::move(a));
      st.TouchRow("agt_ostra");
      registry::Session s;
      s.ID = "ses_00000000beef";
      s.Runtime = "claude_code";
      s.NativeID = "native-ostra";
      // This link leads from the session to the agent, and so to the name "ostra" expected in
      // reported_by below.
      s.AgentID = "agt_ostra";
      s.Cwd = repo.dir;
      s.StartedAt = s.LastEventAt = Now();
      st.PutSession(std::move(s));
      st.TouchRow("ses_00000000beef");
    }));
    ASSERT_TRUE(reg->Close());
  }
  testing::TempDir scratch;
  // KESH_SESSION carries the id of the session stored above, which is how the tool server knows
  // which agent is calling. scratch is declared first so that the folder holding the server's
  // standard error outlives the session.
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=ses_00000000beef"}),
                            scratch.Sub("stderr"), repo.dir);
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(scratch.Sub("stderr"));
  testing_mcp::ToolReply r =
      s.Call("verdict", R"({"output":"docs/plan.md","verdict":"approved","by":"Ada","note":"ship it"})");
  EXPECT_FALSE(r.isError) << r.line;
  EXPECT_EQ(r.text, mcp::kVerdictRelayed);
  const std::string v = Export(h).root().Get("verdicts").Get(plan).Dump();
  // The two names are kept apart: by is the person who decided, reported_by the agent that passed
  // the decision on.
  EXPECT_NE(v.find(R"("by":"Ada")"), std::string::npos) << v;
  EXPECT_NE(v.find(R"("reported_by":"ostra")"), std::string::npos) << v;
  EXPECT_NE(v.find(R"("note":"ship it")"), std::string::npos) << v;

  // The agent gets a fixed failure text with no detail.
  r = s.Call("verdict", R"({"output":"nothing.md","verdict":"approved"})");
  EXPECT_TRUE(r.isError) << r.line;
  EXPECT_EQ(r.text, mcp::kVerdictFailed);
  // Closing its input is what makes the server exit. Waiting for that exit before reading the file
  // means its standard error has been written in full.
  s.child().CloseInput();
  EXPECT_EQ(s.child().WaitExit(10 * kSecond), 0);
  // The refusal itself went to the tool server's standard error only.
  EXPECT_NE(testing::ReadFile(scratch.Sub("stderr")).find("Kesh knows no deliverable at \"nothing.md\""),
            std::string::npos);
}

}  // namespace
}  // namespace kesh::cli::outputs_verb_test
