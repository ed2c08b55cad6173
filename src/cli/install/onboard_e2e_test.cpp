// `kesh onboard` and the install's end through the real binary: the report
// from the real daemon and from a one-time read, the statement, the topic a
// subscriber sees rebuilt when repos.json is rewritten, and the report an
// install prints, writes and announces.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <regex>
#include <thread>

#include "base/json_read.h"
#include "cli/common/testing/e2e_home.h"
#include "onboard/canonical.h"
#include "onboard/selection_file.h"
#include "poke/poke.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "wire/envelope.h"
#include "wire/topics_workspaces.h"

namespace kesh::cli::onboard_e2e {

namespace fs = std::filesystem;
using e2e::Home;
using kesh::testing::ReadFile;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// The onboard topic of `kesh onboard --json`, read out of its envelope.
Result<wire::Onboard> OnboardOf(const std::string& out) {
  // Decodes in two steps: the envelope first, then the raw bytes of its data. The topic is checked
  // in between, so another topic's data is reported by name instead of being decoded as this one.
  KESH_ASSIGN_OR_RETURN(wire::Envelope env, json::Decode<wire::Envelope>(out));
  if (env.topic != "onboard") return Fail(Error("the envelope's topic is \"" + env.topic + "\""));
  return json::Decode<wire::Onboard>(env.data.bytes);
}

// Homes under /var/tmp: a repository under the system's temporary folder is
// never offered.
#define ONBOARD_HOME(h)                                     \
  kesh::testing::ScopedEnv var_tmp_("TMPDIR", "/var/tmp"); \
  Home h

// The process works in a folder of the test while it lives, so the working
// folder the binary's candidates start from is no checkout of this project.
class InFolder {
 public:
  // was_ is set before the constructor's body changes the folder, so it holds the old one. Declare
  // an InFolder after the home it enters: it is then destroyed first, and the process has left the
  // folder before the home is torn down.
  explicit InFolder(const std::string& dir) : was_(fs::current_path()) { fs::current_path(dir); }
  ~InFolder() { fs::current_path(was_); }

 private:
  fs::path was_;
};

// A selection that asked and selected exactly repo.
void Select(const std::string& state, const std::string& repo) {
  // Written straight to disk with no command involved, so a test can put a selection in place
  // before a daemon starts or while it runs.
  onboard::Selection s;
  s.version = 1;
  s.Confirm({onboard::Canonical(repo)}, "flag", Now());
  // A zero asked_at is how the topic shows that nobody was asked yet, so a confirmed selection
  // needs the time as well as the ticked repository.
  s.asked_at = Now();
  s.asked_by = "flag";
  // A failed ASSERT leaves only this helper. The test is marked failed but its body goes on.
  ASSERT_TRUE(onboard::SaveSelection(state, s));
}

// With the error code, a missing folder gives an empty list instead of an exception, so "no report
// was written" can be checked before the folder exists. The order of the names is unspecified.
std::vector<std::string> ReportFiles(const std::string& state) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(state + "/onboard", ec))
    out.push_back(e.path().filename().string());
  return out;
}

// Steps on by one character after each hit, so overlapping hits count: "aa" is found twice in
// "aaa".
size_t Count(const std::string& s, const std::string& needle) {
  size_t n = 0;
  for (size_t at = s.find(needle); at != std::string::npos; at = s.find(needle, at + 1)) ++n;
  return n;
}

// One selected repository with one session is reported twice, first by the running daemon and
// then, after it stops, by a read the command does itself. The note about the one-time read is
// what tells the two apart.
TEST(OnboardVerb, TheRealDaemonsReportThenAOneTimeReadAfterItStops) {
  ONBOARD_HOME(h);
  InFolder in(h.home());
  const std::string repo = h.home() + "/code/app";
  fs::create_directories(repo);
  testing::InitRepo(repo);
  Select(h.state(), repo);

  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                   e2e::StartPayload("onb-1", repo))
                .exit_code,
            0);

  // --json prints the topic alone and writes nothing.
  std::optional<wire::Onboard> topic;
  testing::ProgramResult js;
  // The hook returns before the daemon's topic need show the session, so the topic is polled: 80
  // tries with 250 ms between them, about 20 seconds plus the time the commands take.
  for (int i = 0; i < 80 && !topic; ++i) {
    // --announce is passed along on purpose: even with it, --json must leave no report file
    // behind, which is checked below.
    js = h.Kesh({"onboard", "--json", "--announce"});
    ASSERT_EQ(js.exit_code, 0) << js.err;
    auto t = OnboardOf(js.out);
    if (t && t->opening && t->opening->sessions == 1) topic = *t;
    if (!topic) std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  ASSERT_TRUE(topic) << js.out << d->Err();
  EXPECT_TRUE(js.out.starts_with("{\n  \"type\": \"snapshot\",")) << js.out;
  EXPECT_NE(js.out.find("\n  \"topic\": \"onboard\",\n"), std::string::npos) << js.out;
  EXPECT_TRUE(ReportFiles(h.state()).empty());
  ASSERT_TRUE(topic->repos);
  ASSERT_EQ(topic->repos->candidates.size(), 1u);
  EXPECT_TRUE(topic->repos->candidates[0].selected);
  EXPECT_EQ(topic->repos->candidates[0].why, "ticked");
  EXPECT_EQ(topic->repos->asked_by, "flag");

  const testing::ProgramResult r = h.Kesh({"onboard"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The match stops before the date, which depends on the clock.
  EXPECT_TRUE(r.out.starts_with("Kesh is installed. It read 1 repository and 1 session going back to "))
      << r.out;
  EXPECT_NE(r.out.find("; it will write in 1.\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("one-time read"), std::string::npos) << r.out;
  for (const char* heading : {"\n1 · ", "\n2 · ", "\n3 · "})
    EXPECT_EQ(Count(r.out, heading), 1u) << heading << "\n" << r.out;
  // Each slot ends with its source line: three blocks, each heading, body,
  // source.
  const std::vector<std::string> files = ReportFiles(h.state());
  // Exactly one file, from the plain run just above; the polling runs before it added none.
  ASSERT_EQ(files.size(), 1u);
  // regex_match has to cover the whole name: eight digits, a dash, four digits. A file with
  // anything added before or after would fail.
  EXPECT_TRUE(std::regex_match(files[0], std::regex(R"(report-\d{8}-\d{4}\.md)"))) << files[0];
  const std::string md = ReadFile(h.state() + "/onboard/" + files[0]);
  EXPECT_TRUE(md.starts_with("# Kesh install report — ")) << md;
  EXPECT_NE(md.find("- [x] ~/code/app — no agents · 1 session\n"), std::string::npos) << md;

  // The daemon must be fully stopped before the next run, or that run could still be answered by
  // it and would lack the note.
  e2e::StopAndExpectDrain(*d);
  const testing::ProgramResult local = h.Kesh({"onboard"});
  ASSERT_EQ(local.exit_code, 0) << local.err;
  EXPECT_NE(local.out.find("; it will write in 1.\n(the daemon is not running; this is a one-time "
                           "read)\n\n1 · "),
            std::string::npos)
      << local.out;
}

// Sessions in a folder that is no repository are not offered, but they were
// read: the opening counts them apart instead of saying none were read.
// The figure a "documents published this week" phrase gives in text; -1
// when the phrase is not there.
int64_t PublishedIn(const std::string& text) {
  // "no documents" gives 0 and a missing phrase gives -1, so an absent line is not taken for a
  // count of zero. The pattern has plain spaces, so the phrase must stand on one line of the
  // output.
  std::smatch m;
  if (!std::regex_search(text, m, std::regex(R"((\d+|no) documents? published this week)"))) return -1;
  return m[1] == "no" ? 0 : std::stoll(m[1]);
}

// The install report's for-you slot and `kesh outputs` count the documents
// published this week by one rule: a document and a report announced
// today count in both, a file announced beside them in neither.
TEST(OnboardVerb, PublishedDocumentsAreCountedAsKeshOutputsCountsThem) {
  ONBOARD_HOME(h);
  InFolder in(h.home());
  const std::string repo = h.home() + "/code/app";
  fs::create_directories(repo);
  testing::InitRepo(repo);
  Select(h.state(), repo);
  for (const char* f : {"notes.md", "weekly.md", "main.cpp"}) WriteFile(repo + "/" + f, "text\n");
  // Each entry is a kind and a file name. The first spells out its type so that the list's element
  // type can be deduced, and each is copied because the loop builds the full command around it.
  for (std::vector<std::string> a : {std::vector<std::string>{"doc", "notes.md"}, {"report", "weekly.md"},
                                     {"file", "main.cpp"}}) {
    // Ends up as `env -C <repo> kesh announce doc notes.md --what ...`. env changes the folder
    // first, so the bare file name is found in the repository and not in the test's working
    // folder.
    a.insert(a.begin(), {"/usr/bin/env", "-C", repo, KESH_BINARY, "announce"});
    a.insert(a.end(), {"--what", "a deliverable", "--agent", "fenlow"});
    const testing::ProgramResult r = testing::RunProgram(a, h.Env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const testing::ProgramResult outs = h.Kesh({"outputs"});
  ASSERT_EQ(outs.exit_code, 0) << outs.err;
  const testing::ProgramResult onb = h.Kesh({"onboard"});
  ASSERT_EQ(onb.exit_code, 0) << onb.err;
  // The fixed figure is checked first: comparing only the two outputs would also pass if both
  // lacked the phrase and gave -1. Of the three announced files, main.cpp is the one left out.
  EXPECT_EQ(PublishedIn(outs.out), 2) << outs.out;
  EXPECT_EQ(PublishedIn(onb.out), PublishedIn(outs.out)) << onb.out;
}

TEST(OnboardVerb, TheOpeningCountsSessionsInLeftOutFoldersApart) {
  ONBOARD_HOME(h);
  InFolder in(h.home());
  const std::string repo = h.home() + "/code/app";
  const std::string notes = h.home() + "/notes";
  fs::create_directories(repo);
  fs::create_directories(notes);
  testing::InitRepo(repo);
  // The sessions of both folders are stored here together, so only the cwd inside each record
  // tells them apart.
  const std::string dir = h.home() + "/.claude/projects/-x";
  fs::create_directories(dir);
  // An hour back, so the sessions lie in the past when the report reads them.
  const std::string ts = FormatRFC3339Nano(Now() - kHour);
  int n = 0;
  for (const auto& [cwd, count] : {std::pair<std::string, int>{repo, 2}, {notes, 3}}) {
    for (int i = 0; i < count; ++i) {
      // The counter runs on across both folders: left-1 and left-2 belong to the repository,
      // left-3 to left-5 to the notes. Starting again at 1 would overwrite the first files.
      const std::string id = "left-" + std::to_string(++n);
      // One JSON record on one line per session. The closing line break is a separate ordinary
      // literal, because inside the raw string \n would stay a backslash and an n.
      WriteFile(dir + "/" + id + ".jsonl", R"({"type":"user","sessionId":")" + id + R"(","cwd":")" + cwd +
                                               R"(","timestamp":")" + ts + R"(","uuid":"u)" + id +
                                               R"(","message":{"role":"user","content":"start"}})" "\n");
    }
  }
  const testing::ProgramResult r = h.Kesh({"onboard"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // The opening gives the sum, 2 + 3 = 5, and the next check looks for its two parts.
  EXPECT_TRUE(r.out.starts_with("Kesh is installed. It read 5 sessions going back to ")) << r.out;
  EXPECT_NE(r.out.find(": 2 in 1 repository and 3 in folders it leaves out (not a repository).\n"),
            std::string::npos)
      << r.out;

  // A plain report is written, not announced: it is not in the review queue
  // and the end says how to put it there; --announce puts it there.
  std::string flat = r.out;  // the end is wrapped to the terminal's width
  // Line breaks become spaces, so a phrase that the wrapping split in two is still found.
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  EXPECT_EQ(flat.find("this report is in the review queue (`kesh outputs`)"), std::string::npos) << r.out;
  EXPECT_NE(flat.find("; `kesh onboard --announce` puts it in the review queue (`kesh outputs`)."), std::string::npos) << r.out;
  // Looks in the queue itself too, because the closing words of the report alone would not prove
  // that nothing was announced.
  EXPECT_EQ(h.Kesh({"outputs", "export"}).out.find("Kesh install report"), std::string::npos);
  const testing::ProgramResult announced = h.Kesh({"onboard", "--announce"});
  ASSERT_EQ(announced.exit_code, 0) << announced.err;
  EXPECT_NE(announced.out.find("— this report is in the review queue (`kesh outputs`)."), std::string::npos) << announced.out;
  EXPECT_NE(h.Kesh({"outputs", "export"}).out.find("Kesh install report"), std::string::npos);
}

// purposes is optional because a recipient may come without it: the runtime entry has it, the team
// entry does not. Raw keeps its JSON text undecoded, as the test only asks whether it is there.
struct StatementSend {
  std::string to;
  std::optional<json::Raw> purposes;
};
KESH_JSON_RECORD(StatementSend, KESH_F(to, "to"), KESH_F(purposes, "purposes"));
// generated_at is kept raw so that a JSON null can be checked as the text "null". three is
// optional because the statement is expected to leave it out.
struct Statement {
  json::Raw generated_at;
  std::vector<std::string> reads;
  std::string stays;
  std::vector<StatementSend> sends;
  std::optional<json::Raw> three;
};
KESH_JSON_RECORD(Statement, KESH_F(generated_at, "generated_at"), KESH_F(reads, "reads"),
                 KESH_F(stays, "stays"), KESH_F(sends, "sends"), KESH_F(three, "three"));

TEST(OnboardVerb, TheStatementWithNoStateFolderAtAll) {
  TempDir home;
  // Named but never created. Both runs below must print the statement without making this folder.
  const std::string state = home.path() + "/never";
  const testing::ProgramResult r = testing::RunProgram(
      {KESH_BINARY, "onboard", "--statement"},
      {"HOME=" + home.path(), "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  // One line break in all means the plain statement is a single line of JSON.
  EXPECT_EQ(Count(r.out, "\n"), 1u);
  auto st = json::Decode<Statement>(r.out);
  ASSERT_TRUE(st) << r.out;
  EXPECT_EQ(st->generated_at.bytes, "null");
  EXPECT_EQ(st->reads.size(), 4u);
  EXPECT_EQ(st->stays, "Everything Kesh keeps is in ~/.local/state/kesh. No account, no cloud copy.");
  ASSERT_EQ(st->sends.size(), 2u);
  EXPECT_EQ(st->sends[0].to, "runtime");
  EXPECT_TRUE(st->sends[0].purposes);
  EXPECT_EQ(st->sends[1].to, "team");
  EXPECT_FALSE(st->sends[1].purposes);
  EXPECT_FALSE(st->three);
  EXPECT_FALSE(fs::exists(state));
  // With --json, the same record in the envelope the verb's --json prints.
  const testing::ProgramResult js = testing::RunProgram(
      {KESH_BINARY, "onboard", "--statement", "--json"},
      {"HOME=" + home.path(), "KESH_STATE_DIR=" + state, "PATH=/usr/bin:/bin"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  // OnboardOf does not fit here: the envelope has the same topic, but its data is a statement and
  // not the onboard record. So the document is parsed and the text of data is decoded on its own.
  Result<json::Document> doc = json::Document::Parse(js.out);
  ASSERT_TRUE(doc) << js.out;
  EXPECT_EQ(doc->root().Get("type").String(), "snapshot");
  EXPECT_EQ(doc->root().Get("topic").String(), "onboard");
  auto in = json::Decode<Statement>(doc->root().Get("data").RawText());
  ASSERT_TRUE(in) << js.out;
  EXPECT_EQ(in->reads, st->reads);
  EXPECT_EQ(in->stays, st->stays);
  EXPECT_EQ(in->sends.size(), st->sends.size());
  EXPECT_FALSE(fs::exists(state));
}

// A wrong flag gives status 2 with its message on standard error; asking for help is a success and
// prints on standard output. Neither may write a report.
TEST(OnboardVerb, AMalformedFlagIsNamedAndGivesTwo) {
  Home h;
  const testing::ProgramResult bad = h.Kesh({"onboard", "--nope"});
  EXPECT_EQ(bad.exit_code, 2);
  EXPECT_EQ(bad.err, "kesh onboard: flag provided but not defined: --nope\nRun \"kesh onboard --help\" for the usage.\n");
  const testing::ProgramResult help = h.Kesh({"onboard", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_EQ(help.err, "");
  EXPECT_TRUE(help.out.starts_with("  kesh onboard [--json]")) << help.out;
  EXPECT_NE(help.out.find("\n        kesh onboard — the install report"), std::string::npos) << help.out;
  EXPECT_FALSE(fs::exists(h.state() + "/onboard"));
}

TEST(OnboardTopic, IsPublishedAndARewrittenReposJsonRebuildsIt) {
  ONBOARD_HOME(h);
  InFolder in(h.home());
  const std::string repo = h.home() + "/code/lib";
  fs::create_directories(repo);
  testing::InitRepo(repo);
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                   e2e::StartPayload("onb-2", repo))
                .exit_code,
            0);
  auto c = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  // Subscribing before the selection exists lets one connection see both states, the repository
  // first merely found and later ticked.
  c->Send(R"({"type":"subscribe","topics":["onboard"],"client":"e2e"})");
  // Waits for a topic that satisfies the test, since earlier ones may still lack the candidate.
  auto offered = e2e::WaitTopic<wire::Onboard>(
      *c, [](const wire::Onboard& o) { return o.repos && o.repos->candidates.size() == 1; },
      20 * kSecond);
  ASSERT_TRUE(offered) << d->Err();
  EXPECT_TRUE(IsZero(offered->repos->asked_at));
  EXPECT_FALSE(offered->repos->candidates[0].selected);
  EXPECT_EQ(offered->repos->candidates[0].why, "found");

  Select(h.state(), repo);
  // The file is saved before the poke, so a rebuild the poke sets off reads the new selection.
  poke::Poke(h.socket());
  auto ticked = e2e::WaitTopic<wire::Onboard>(
      *c,
      [](const wire::Onboard& o) {
        // The size is tested before the first candidate is read, because an earlier topic may have
        // an empty list.
        return o.repos && o.repos->asked_by == "flag" && o.repos->candidates.size() == 1 &&
               o.repos->candidates[0].selected;
      },
      20 * kSecond);
  ASSERT_TRUE(ticked) << d->Err();
  EXPECT_EQ(ticked->repos->candidates[0].why, "ticked");
  e2e::StopAndExpectDrain(*d);
}

TEST(OnboardVerb, TheReposLeadAndEachCandidatesFact) {
  ONBOARD_HOME(h);
  InFolder in(h.home());
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  auto c = testing::SocketClient::Connect(h.socket());
  ASSERT_TRUE(c) << c.error().text();
  c->Send(R"({"type":"subscribe","topics":["onboard"],"client":"e2e"})");
  int n = 0;
  // Two repositories under ~/src and one under ~/code give the lead its figures: "2 in ~/src and 1
  // in ~/code". Each gets a session id of its own, onb-l1 to onb-l3.
  for (const char* rel : {"src/a", "src/b", "code/c"}) {
    const std::string repo = h.home() + "/" + rel;
    fs::create_directories(repo);
    testing::InitRepo(repo);
    ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                     e2e::StartPayload("onb-l" + std::to_string(++n), repo))
                  .exit_code,
              0);
  }
  // Three candidates show before each one's session is read: wait until
  // every one tells its work.
  auto three = e2e::WaitTopic<wire::Onboard>(
      *c,
      [](const wire::Onboard& o) {
        // The count is needed as well as all_of, which is true for an empty list and would also
        // accept one or two finished candidates.
        return o.repos && o.repos->candidates.size() == 3 &&
               std::all_of(o.repos->candidates.begin(), o.repos->candidates.end(),
                           [](const wire::OnboardCandidate& cand) {
                             return cand.fact.starts_with("work ");
                           });
      },
      60 * kSecond);
  ASSERT_TRUE(three) << d->Err();

  // Asked only after the subscriber saw all three facts, so the command's answer can be checked
  // once, without polling.
  const testing::ProgramResult js = h.Kesh({"onboard", "--json"});
  ASSERT_EQ(js.exit_code, 0) << js.err;
  auto topic = OnboardOf(js.out);
  ASSERT_TRUE(topic) << js.out;
  ASSERT_TRUE(topic->repos);
  EXPECT_EQ(topic->repos->lead,
            "Kesh found 3: 2 in ~/src and 1 in ~/code. Select the ones Kesh should show, or add "
            "one Kesh missed.");
  ASSERT_EQ(topic->repos->candidates.size(), 3u) << js.out;
  for (const wire::OnboardCandidate& cand : topic->repos->candidates) {
    EXPECT_TRUE(cand.fact.starts_with("work ")) << cand.display << ": " << cand.fact;
  }
  EXPECT_NE(js.out.find("\"fact\": \"work "), std::string::npos) << js.out;
  e2e::StopAndExpectDrain(*d);
}

// The install from an installed copy, with the runtimes and the start at
// login skipped, and the system's temporary folder one of the test's.
class InstallReportEnd : public ::testing::Test {
 protected:
  // The binary is copied into the home and run from there, so the install sees itself as an
  // installed copy and not as a build in a checkout.
  void SetUp() override {
    kesh_ = h_.home() + "/.local/bin/kesh";
    fs::create_directories(h_.home() + "/.local/bin");
    fs::copy_file(KESH_BINARY, kesh_);
    fs::permissions(kesh_, fs::perms::owner_all);
    repo_ = h_.home() + "/code/app";
    fs::create_directories(repo_);
    testing::InitRepo(repo_);
  }
  // The arguments go after `kesh integrate install`. TMPDIR is set to tmp_ for the child alone, so
  // scratch folders it leaves there are found by Scratch.
  testing::ProgramResult Install(std::vector<std::string> args) const {
    args.insert(args.begin(), {kesh_, "integrate", "install"});
    return testing::RunProgram(args, h_.Env({"KESH_SKIP_RUNTIMES=1", "KESH_SKIP_AUTOSTART=1",
                                             "KESH_TEST_PROGRAM=1", "TMPDIR=" + tmp_.path()}));
  }
  std::vector<std::string> Scratch() const {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(tmp_.path()))
      if (e.path().filename().string().starts_with("kesh-dry-run-state-"))
        out.push_back(e.path().string());
    return out;
  }

  // Members are built in the order they are declared, so TMPDIR already points to /var/tmp when
  // the home is made. Moved below h_, it would come too late.
  kesh::testing::ScopedEnv var_tmp_{"TMPDIR", "/var/tmp"};
  Home h_;
  TempDir tmp_;
  std::string kesh_;
  std::string repo_;
};

// The last text the install prints before the report. Tests find it and add its length to get the
// report's first character.
constexpr std::string_view kClosing =
    "`kesh catch-up` for what they are missing and the line to paste into each.\n\n";

// The dry run must speak of what would happen, count the repository given on the command line, and
// leave neither a report, a receipt nor a scratch folder.
TEST_F(InstallReportEnd, ADryRunCountsTheSelectionAndLeavesNoScratchFolder) {
  InFolder in(h_.home());
  const testing::ProgramResult dry = Install({"--dry-run", "--repos", repo_});
  EXPECT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  const size_t end = dry.out.find(kClosing);
  ASSERT_NE(end, std::string::npos) << dry.out;
  const std::string report = dry.out.substr(end + kClosing.size());
  EXPECT_TRUE(report.starts_with("Kesh would be installed.")) << report;
  EXPECT_EQ(report.find("Kesh is installed."), std::string::npos) << report;
  EXPECT_NE(report.find("; it would write in 1.\n(counted from the selection above — nothing was "
                        "written)\n(the daemon is not running; this is a one-time read)\n"),
            std::string::npos)
      << report;
  EXPECT_TRUE(Scratch().empty());
  EXPECT_FALSE(fs::exists(h_.state() + "/onboard"));
  EXPECT_FALSE(fs::exists(h_.state() + "/repos.json"));
}

// A session a hook announced waits in the state folder's spool until a
// build applies it: the dry run counts it as the real run a moment later
// does, and leaves the spool where it was.
TEST_F(InstallReportEnd, ADryRunCountsWhatTheRealRunThenCounts) {
  InFolder in(h_.home());
  const testing::ProgramResult hook =
      h_.Kesh({"hook", "SessionStart", "--runtime", "claude_code"}, e2e::StartPayload("abc-1", repo_));
  ASSERT_EQ(hook.exit_code, 0) << hook.err;
  const std::string spool = h_.state() + "/hooks.spool";
  ASSERT_TRUE(fs::exists(spool));
  // The bytes are read before the dry run and compared after it, which shows that the spool was
  // neither applied nor rewritten.
  const std::string spooled = ReadFile(spool);
  // Cuts out the first line after the closing text, the report's opening sentence. It gives an
  // empty string when the closing text is missing, so the later starts_with check fails clearly.
  auto opening = [](const std::string& out) {
    const size_t end = out.find(kClosing);
    if (end == std::string::npos) return std::string();
    const std::string report = out.substr(end + kClosing.size());
    return report.substr(0, report.find('\n'));
  };
  // The dry run has to come first, while the session is still only in the spool; the real install
  // may apply it.
  const testing::ProgramResult dry = Install({"--dry-run", "--repos", repo_});
  ASSERT_EQ(dry.exit_code, 0) << dry.out << dry.err;
  EXPECT_EQ(ReadFile(spool), spooled);
  // No registry.db may appear either: counting the waiting session must not create the database in
  // the real state folder.
  EXPECT_FALSE(fs::exists(h_.state() + "/registry.db"));
  EXPECT_TRUE(Scratch().empty());
  const testing::ProgramResult real = Install({"--repos", repo_});
  ASSERT_EQ(real.exit_code, 0) << real.out << real.err;
  ASSERT_TRUE(opening(real.out).starts_with("Kesh is installed. It read 1 ")) << real.out;
  // The list shows the repository named on the command line ticked, though
  // it declares no agent: the sentence over the ticks says what they are.
  EXPECT_NE(real.out.find("\nTicked: repositories Kesh may write in.\n"), std::string::npos) << real.out;
  // Together with the check on the opening words, this guarantees that both phrases replaced below
  // are present. Without it rfind could find nothing, and replace would throw.
  ASSERT_NE(opening(real.out).find("; it will write in 1."), std::string::npos) << real.out;
  // The expected dry sentence is made from the real one, so the counts and the date must agree and
  // only two verbs differ: "is installed" becomes "would be installed" and "will write" becomes
  // "would write".
  std::string want = opening(real.out);
  want.replace(0, std::string_view("Kesh is installed.").size(), "Kesh would be installed.");
  want.replace(want.rfind("; it will write in "), std::string_view("; it will write in ").size(),
               "; it would write in ");
  EXPECT_EQ(opening(dry.out), want) << dry.out;
}

// Unlike a plain `kesh onboard`, the install announces its report without being asked, so the
// export must list both the file's path and its title.
TEST_F(InstallReportEnd, ARealInstallWritesAndAnnouncesTheReport) {
  InFolder in(h_.home());
  const testing::ProgramResult r = Install({"--repos", repo_});
  EXPECT_EQ(r.exit_code, 0) << r.out << r.err;
  const size_t end = r.out.find(kClosing);
  ASSERT_NE(end, std::string::npos) << r.out;
  // No session ran in the repository named on the command line: none was read.
  EXPECT_TRUE(r.out.substr(end + kClosing.size())
                  .starts_with("Kesh is installed. It read no repositories and no sessions; it will "
                               "write in 1.\n(the daemon is not running; this is a one-time read)\n"
                               "\n1 · "))
      << r.out;
  EXPECT_EQ(r.out.find("Install report"), std::string::npos) << r.out;
  const std::vector<std::string> files = ReportFiles(h_.state());
  // Exactly one report, so the path built from the first name is the file the export has to
  // mention.
  ASSERT_EQ(files.size(), 1u);
  const std::string file = h_.state() + "/onboard/" + files[0];
  const testing::ProgramResult exported = h_.Kesh({"outputs", "export"});
  ASSERT_EQ(exported.exit_code, 0) << exported.err;
  EXPECT_NE(exported.out.find(file), std::string::npos) << exported.out;
  EXPECT_NE(exported.out.find("Kesh install report — "), std::string::npos) << exported.out;
  // A real install must leave no dry-run scratch folder behind either.
  EXPECT_TRUE(Scratch().empty());
}

}  // namespace kesh::cli::onboard_e2e
