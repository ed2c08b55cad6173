// The onboard verb's report against a socket server of the test's own that
// serves a fixed onboard topic: the printed layout, the Markdown file, the
// layout check, what counts as no answer, and the heartbeat of a wait.
#include "cli/install/onboard_verb.h"
#include "cli/install/onboard_text.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "base/json_record.h"
#include "cli/install/open_app.h"
#include "platform/dirs.h"
#include "testing/captured_file.h"
#include "testing/temp_dir.h"
#include "wire/envelope.h"
#include "wire/topics_workspaces.h"

namespace kesh::cli {
namespace {

using kesh::testing::CapturedFile;
using kesh::testing::ReadFile;
using kesh::testing::TempDir;

// A Unix-socket server that answers each connection's first line with the
// given lines, then keeps the connection open until it is stopped.
class OnboardFakeDaemon {
 public:
  // Binds and listens before the thread starts, so a client may connect as soon as the constructor
  // returns; its connection waits in the backlog until Serve accepts it.
  OnboardFakeDaemon(std::string path, std::vector<std::string> lines)
      : path_(std::move(path)), lines_(std::move(lines)) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    // The path has to fit sun_path, 108 bytes on Linux, with room for the closing zero that the
    // zeroed struct provides.
    std::memcpy(addr.sun_path, path_.data(), path_.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)), 0);
    EXPECT_EQ(::listen(fd_, 4), 0);
    t_ = std::thread([this] { Serve(); });
  }
  // The order counts: the flag ends the loop, the join waits for it, and the listening socket is
  // closed last, so Serve does not poll a closed descriptor. An idle Serve notices the flag within
  // its 50 ms poll.
  ~OnboardFakeDaemon() {
    stop_ = true;
    t_.join();
    ::close(fd_);
  }
  // The first line each client sent.
  std::vector<std::string> Heard() {
    // The copy is made under the lock because Serve appends from its own thread.
    std::lock_guard lock(mu_);
    return heard_;
  }

 private:
  // Serves clients one after another on a single thread, reading a request up to its line feed
  // before it sends the fixed lines.
  void Serve() {
    std::vector<int> open;
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) != 1) continue;
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      // Kept open after the answer, so an unsatisfied client runs into its own time limit and does
      // not see an end of stream.
      open.push_back(c);
      std::string line;
      char ch;
      while (::read(c, &ch, 1) == 1 && ch != '\n') line += ch;
      {
        std::lock_guard lock(mu_);
        // Recorded before the answer is sent, so a client that has its answer is sure to find its
        // request in Heard.
        heard_.push_back(line);
      }
      // The client may hang up after the line it wants; the later lines
      // then fail here alone instead of raising SIGPIPE in the test.
      for (const std::string& l : lines_) {
        const std::string out = l + "\n";
        (void)!::send(c, out.data(), out.size(), MSG_NOSIGNAL);
      }
    }
    for (int c : open) ::close(c);
  }

  std::string path_;
  std::vector<std::string> lines_;
  int fd_ = -1;
  std::atomic<bool> stop_{false};
  std::thread t_;
  std::mutex mu_;
  std::vector<std::string> heard_;
};

// A whole minute, so a run 30 s later still falls in the same minute and gets the same file name.
const Time kAt = FromUnix(1772618400);  // 2026-03-04 10:00 UTC

// The topic most tests start from. Its three slots cover the forms Body handles: lines with a
// suggestion that hides the pointer, lines with a pointer, and an absence.
wire::Onboard Fixed() {
  wire::Onboard o;
  o.generated_at = kAt;
  o.opening = wire::OnboardOpening{
      .text = "Kesh is installed. It read 2 repositories and 9 sessions going back to March; it "
              "will write in 1.",
      .read = 2,
      .written_in = 1,
      .sessions = 9};
  wire::OnboardSlot spend{.slot = "spend",
                          .title = "Your spend",
                          .lines = {"$12 this week at API list prices, across 1 agent.",
                                    "Mostly Sonnet."},
                          .suggestion = "Fenlow could run on a smaller model for two gates.",
                          .next = wire::OnboardNext{.kind = "open_dashboard", .section = "spend"},
                          .source = "the transcripts' token counts · prices.toml"};
  wire::OnboardSlot works{
      .slot = "works",
      .title = "How it works",
      .lines = {"fenlow ran 3 sessions this week and has no flow chart yet."},
      .next = wire::OnboardNext{.kind = "author_chart",
                                .agent = "fenlow",
                                .command = "kesh flowchart author fenlow"},
      .source = "the sessions bound to fenlow; no chart is on file for it"};
  wire::OnboardSlot foryou{.slot = "foryou",
                           .title = "For you",
                           .absence = "Nothing is waiting for you right now.",
                           .source = "GitHub via your gh auth · announced in a session's tool calls · "
                                     "message threads on disk"};
  o.three = {spend, works, foryou};
  wire::OnboardRepos r;
  // The candidates run through the wordings: 2, 1 and 0 agents; 1,234, 1 and 0 sessions; selected
  // or not. The second has no display name, so its path is shown.
  r.candidates = {
      {.path = "/home/o/code/a", .display = "~/code/a", .declared = 2, .sessions = 1234,
       .selected = true},
      {.path = "/p/b", .declared = 1, .sessions = 1},
      {.path = "/p/c", .display = "/p/c", .declared = 0, .sessions = 0},
  };
  r.excluded = {{.reason = "temporary directory", .sessions = 5, .paths = 2}};
  // One day before the run, so the report dates it 2026-03-03.
  r.seen_since_install = {{.path = "/p/d", .display = "~/d", .first_seen = kAt - 24 * kHour}};
  o.repos = r;
  return o;
}

// The JSON is pasted in unescaped, so it must be one complete value without line feeds, as the
// protocol ends an envelope at the first one.
std::string SnapshotLine(const std::string& onboard_json) {
  return R"({"type":"snapshot","at":"2026-03-04T10:00:00Z","data":{"onboard":)" + onboard_json +
         "}}";
}

std::string JSONOf(const wire::Onboard& o) {
  Result<std::string> js = json::Encode(o);
  // EXPECT and not ASSERT, because ASSERT returns without a value and this function has to return
  // a string; a failed encode goes on with an empty one.
  EXPECT_TRUE(js) << js.error().text();
  return js.value_or("");
}

// A report run against the fake daemon at dir's socket, printing into out.
OnboardOpts OptsIn(const TempDir& d, CapturedFile& out) {
  OnboardOpts o;
  o.stateDir = d.Sub("state");
  o.socket = d.path() + "/kesh.sock";
  o.now = kAt;
  o.out = out.file();
  o.print = o.write = true;
  o.failed = std::make_shared<FailedSteps>();
  // Shorter than the 5 s notice below, so the heartbeat stays silent unless a test changes these
  // two.
  o.wait = 2 * kSecond;
  o.notice = 5 * kSecond;
  // Gives no topic, so a test whose daemon exchange fails ends with an error and does not start
  // the real engine.
  o.localBuild = [](const OnboardOpts&, Time) { return std::optional<std::string>(); };
  return o;
}

// The report's last lines on a machine where the app is found nowhere,
// after a plain `kesh onboard`: the report in the state folder is written,
// not announced, so it is not in the review queue yet.
std::string NoApp(const std::string& state) {
  // The path line goes through the real openAppWrap, because the temporary folder's length, and
  // with it the line breaks, differs from run to run.
  return "Kesh's app does not run on this machine — the terminal shows the same: kesh\n"
         "work for the work board, kesh outputs for what awaits review.\n" +
         openAppWrap("— this report is at " +
                     platform::ShortHome(state + "/onboard/report-20260304-1000.md", platform::HomeDir()) +
                     "; `kesh onboard --announce` puts it in the review queue (`kesh outputs`).") +
         "\n";
}

// The opening stays on one line, while slot text is wrapped at 78. The line ending in "Run `kesh
// flowchart" is exactly 78 code points before its margin, so "author" moves down. The last blank
// line is the line feed OnboardReport adds to the printed text.
constexpr std::string_view kPrinted =
    "Kesh is installed. It read 2 repositories and 9 sessions going back to March; it will write "
    "in 1.\n"
    "\n"
    "1 · Your spend\n"
    "  $12 this week at API list prices, across 1 agent.\n"
    "  Mostly Sonnet.\n"
    "  Fenlow could run on a smaller model for two gates.\n"
    "  the transcripts' token counts · prices.toml\n"
    "\n"
    "2 · How it works\n"
    "  fenlow ran 3 sessions this week and has no flow chart yet. Run `kesh flowchart\n"
    "  author fenlow`.\n"
    "  the sessions bound to fenlow; no chart is on file for it\n"
    "\n"
    "3 · For you\n"
    "  Nothing is waiting for you right now.\n"
    "  GitHub via your gh auth · announced in a session's tool calls · message\n"
    "        threads on disk\n"
    "\n";

// The same topic unwrapped, with the repository section that the printed form leaves out. The
// closing sentence is the one for a report that was not announced.
constexpr std::string_view kMarkdown =
    "# Kesh install report — 2026-03-04\n"
    "\n"
    "Kesh is installed. It read 2 repositories and 9 sessions going back to March; it will write "
    "in 1.\n"
    "\n"
    "## 1 · Your spend\n"
    "\n"
    "$12 this week at API list prices, across 1 agent.\n"
    "\n"
    "Mostly Sonnet.\n"
    "\n"
    "Fenlow could run on a smaller model for two gates.\n"
    "\n"
    "*the transcripts' token counts · prices.toml*\n"
    "\n"
    "## 2 · How it works\n"
    "\n"
    "fenlow ran 3 sessions this week and has no flow chart yet. Run `kesh flowchart author "
    "fenlow`.\n"
    "\n"
    "*the sessions bound to fenlow; no chart is on file for it*\n"
    "\n"
    "## 3 · For you\n"
    "\n"
    "Nothing is waiting for you right now.\n"
    "\n"
    "*GitHub via your gh auth · announced in a session's tool calls · message threads on disk*\n"
    "\n"
    "## Repositories\n"
    "\n"
    "Kesh will write in 1 of the 3 repositories it has seen.\n"
    "\n"
    "- [x] ~/code/a — 2 agents declared · 1,234 sessions\n"
    "- [ ] /p/b — 1 agent declared · 1 session\n"
    "- [ ] /p/c — no agents · 0 sessions\n"
    "\n"
    "not offered: 5 sessions in temporary directory\n"
    "\n"
    "Seen since install, and never written in:\n"
    "\n"
    "- ~/d — first seen 2026-03-03\n"
    "\n"
    "Change this with `kesh repos` in a terminal.\n"
    "\n"
    "---\n"
    "\n"
    "`kesh onboard --announce` puts this report in the review queue, which `kesh outputs` lists.\n";

class OnboardReportTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The report's stamp and dates are written in the local zone.
    const char* tz = std::getenv("TZ");
    // Copied at once, since the setenv below may invalidate the pointer. The optional tells an
    // unset TZ from an empty one, and TearDown restores either.
    if (tz != nullptr) saved_tz_ = tz;
    ::setenv("TZ", "UTC", 1);
    ::tzset();
  }
  void TearDown() override {
    // The environment belongs to the whole process, so without this later tests would run in UTC.
    if (saved_tz_) {
      ::setenv("TZ", saved_tz_->c_str(), 1);
    } else {
      ::unsetenv("TZ");
    }
    ::tzset();
  }
  std::vector<std::string> Reports() {
    std::vector<std::string> out;
    std::error_code ec;
    // With the error code, a folder that does not exist gives an empty list and no exception.
    for (const auto& e : std::filesystem::directory_iterator(d_.Sub("state/onboard"), ec))
      out.push_back(e.path().filename().string());
    return out;
  }
  TempDir d_;
  std::optional<std::string> saved_tz_;
};

TEST_F(OnboardReportTest, TheDaemonsTopicIsPrintedAndWrittenAsTheGolden) {
  // The hello line comes first to show that reading goes on past an envelope that is not an
  // answer.
  OnboardFakeDaemon fake(d_.path() + "/kesh.sock", {R"({"type":"hello"})", SnapshotLine(JSONOf(Fixed()))});
  CapturedFile out;
  OnboardOpts o = OptsIn(d_, out);
  ASSERT_EQ(OnboardReport(o), 0);
  // The exact request line, seen once: the report asks for the single topic and does not retry.
  EXPECT_EQ(fake.Heard(), std::vector<std::string>{R"({"type":"subscribe","topics":["onboard"]})"});
  EXPECT_EQ(out.text(), std::string(kPrinted) + NoApp(o.stateDir));
  // The run writes without announcing, so the text must not claim that the report is in the queue.
  EXPECT_EQ(out.text().find("this report is in the review queue (`kesh outputs`)"), std::string::npos) << out.text();
  const std::string file = d_.Sub("state/onboard/report-20260304-1000.md");
  EXPECT_EQ(ReadFile(file), kMarkdown);
  struct stat st{};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  // The report is readable by its owner alone, and so is the folder checked next.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  ASSERT_EQ(::stat(d_.Sub("state/onboard").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  EXPECT_TRUE(o.failed->steps.empty());

  // A second run in the same minute leaves one file, with the later content.
  wire::Onboard later = Fixed();
  later.opening->text = "Kesh is installed.";
  // Without repositories the section disappears, so its absence from the file further down proves
  // that the old content was replaced.
  later.repos.reset();
  // A second socket path is needed, because the first server is still bound to its own.
  OnboardFakeDaemon again(d_.path() + "/kesh2.sock", {SnapshotLine(JSONOf(later))});
  CapturedFile out2;
  OnboardOpts o2 = OptsIn(d_, out2);
  o2.socket = d_.path() + "/kesh2.sock";
  // 10:00:30 formats to the same minute as 10:00:00, so both runs share one file name.
  o2.now = kAt + 30 * kSecond;
  ASSERT_EQ(OnboardReport(o2), 0);
  EXPECT_EQ(Reports(), std::vector<std::string>{"report-20260304-1000.md"});
  EXPECT_TRUE(ReadFile(file).starts_with("# Kesh install report — 2026-03-04\n\nKesh is installed.\n\n## 1"));
  EXPECT_EQ(ReadFile(file).find("## Repositories"), std::string::npos);
}

TEST_F(OnboardReportTest, ABrokenSlotStopsBeforeAnythingIsPrintedOrWritten) {
  // Each breakIt changes the valid spend slot in one way, so the message can be traced to that
  // change alone.
  struct Case {
    std::string name;
    std::function<void(wire::OnboardSlot&)> breakIt;
    std::string message;
  };
  const std::vector<Case> cases = {
      {"lines and absence", [](wire::OnboardSlot& s) { s.absence = "nothing"; },
       "kesh onboard: the \"spend\" slot must say exactly one of lines or absence"},
      {"neither", [](wire::OnboardSlot& s) { s.lines.clear(); },
       "kesh onboard: the \"spend\" slot must say exactly one of lines or absence"},
      {"no source", [](wire::OnboardSlot& s) { s.source = "  "; },
       "kesh onboard: the \"spend\" slot names no source, so it is not printed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new folder for each case gives a free socket path and makes the check for a missing
    // onboard folder independent of earlier cases.
    TempDir d;
    wire::Onboard t = Fixed();
    c.breakIt(t.three[0]);
    OnboardFakeDaemon fake(d.path() + "/kesh.sock", {SnapshotLine(JSONOf(t))});
    CapturedFile out;
    OnboardOpts o = OptsIn(d, out);
    EXPECT_EQ(OnboardReport(o), 1);
    EXPECT_EQ(out.text(), "");
    // The run asks for writing too, so this shows that the failed layout check returns before
    // WriteReport makes the folder.
    EXPECT_FALSE(std::filesystem::exists(d.Sub("state/onboard")));
    ASSERT_EQ(o.failed->steps.size(), 1u);
    // The text before the dash is the step's name from ReportFailed; the rest is the line it also
    // prints on standard error.
    EXPECT_EQ(o.failed->steps[0].line, "Install report — " + c.message);
  }
}

TEST_F(OnboardReportTest, ASnapshotWithoutTheTopicIsNoAnswerAndTheLocalBuildSaysSo) {
  // Three ways of having no topic: the member missing from a snapshot, the member null, and an
  // update for the topic with null data. Each must end the exchange at once.
  const std::vector<std::string> firsts = {
      R"({"type":"snapshot","data":{"agents":{"agents":[]}}})",
      R"({"type":"snapshot","data":{"onboard":null}})",
      R"({"type":"update","topic":"onboard","data":null})",
  };
  for (const std::string& first : firsts) {
    SCOPED_TRACE(first);
    TempDir d;
    // What follows the first line must not be taken.
    OnboardFakeDaemon fake(d.path() + "/kesh.sock", {first, SnapshotLine(JSONOf(Fixed()))});
    CapturedFile out;
    OnboardOpts o = OptsIn(d, out);
    wire::Onboard local = Fixed();
    // Differs from the opening the daemon would send next, so the output shows which source was
    // used.
    local.opening->text = "Kesh is installed. Read here.";
    local.three.clear();
    local.repos.reset();
    int builds = 0;
    o.localBuild = [&](const OnboardOpts&, Time at) {
      // Counted so that a second build, or none, fails the test.
      ++builds;
      // The builder is given the run's own time, not a fresh reading of the clock.
      EXPECT_EQ(at, kAt);
      return std::optional<std::string>(JSONOf(local));
    };
    ASSERT_EQ(OnboardReport(o), 0);
    EXPECT_EQ(builds, 1);
    // One text checks three things: the local opening, the one-time note right under it, and the
    // sentence for a topic without slots, wrapped and indented.
    EXPECT_EQ(out.text(),
              "Kesh is installed. Read here.\n"
              "(the daemon is not running; this is a one-time read)\n"
              "\n"
              "  this daemon does not compose the three things yet — only the repository answer\n"
              "  is on file. Update Kesh and run `kesh onboard` again.\n"
              "\n" +
                  NoApp(o.stateDir));
  }
}

TEST_F(OnboardReportTest, NoDaemonAndNoLocalTopicFails) {
  CapturedFile out;
  OnboardOpts o = OptsIn(d_, out);  // nothing listens on its socket
  // The socket has no listener and the local build from OptsIn gives none, so both sources fail.
  EXPECT_EQ(OnboardReport(o), 1);
  ASSERT_EQ(o.failed->steps.size(), 1u);
  EXPECT_EQ(o.failed->steps[0].line,
            "Install report — kesh onboard: no daemon answered and no snapshot could be built here");
  // The message goes to standard error; the report's writer stays empty.
  EXPECT_EQ(out.text(), "");
}

TEST_F(OnboardReportTest, ADaemonThatNeverAnswersGetsTheLabelOnceThenTheLocalBuild) {
  // With no lines to send, the server accepts and reads the request but says nothing, so the
  // exchange ends by its time limit.
  OnboardFakeDaemon silent(d_.path() + "/kesh.sock", {});
  CapturedFile out;
  OnboardOpts o = OptsIn(d_, out);
  o.wait = 1500 * kMillisecond;
  // The label is due 200 ms into a wait of 1.5 s. The local build returns at once, so its own
  // label has no time to appear.
  o.notice = 200 * kMillisecond;
  wire::Onboard local = Fixed();
  local.three.clear();
  o.localBuild = [&](const OnboardOpts&, Time) {
    return std::optional<std::string>(JSONOf(local));
  };
  const auto start = std::chrono::steady_clock::now();
  ASSERT_EQ(OnboardReport(o), 0);
  // The full wait must have been spent before falling back; the bound is 100 ms below 1.5 s to
  // allow for timing slack.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
  const std::string text = out.text();
  // Not a terminal: the label once, never the seconds line.
  EXPECT_TRUE(text.starts_with("waiting for the daemon to finish reading your sessions…\n"
                               "Kesh is installed. It read 2"))
      << text;
  // The captured file is no terminal, so the thread sleeps after its label although the wait lasts
  // more than one interval.
  EXPECT_EQ(text.find("still reading"), std::string::npos);
  EXPECT_NE(text.find("(the daemon is not running; this is a one-time read)\n"), std::string::npos);
}

TEST_F(OnboardReportTest, JSONPrintsTheTopicAloneAndWritesNothing) {
  const std::string js = JSONOf(Fixed());
  OnboardFakeDaemon fake(d_.path() + "/kesh.sock", {SnapshotLine(js)});
  CapturedFile out;
  OnboardOpts o = OptsIn(d_, out);
  o.asJSON = true;
  // The same combination RunOnboard sets for --json.
  o.print = o.write = o.announce = false;
  ASSERT_EQ(OnboardReport(o), 0);
  // The topic in its envelope, as every verb that shows a topic prints it.
  Result<wire::Envelope> env = json::Decode<wire::Envelope>(out.text());
  ASSERT_TRUE(env) << out.text();
  EXPECT_EQ(env->type, "snapshot");
  EXPECT_EQ(env->topic, "onboard");
  Result<wire::Onboard> got = json::Decode<wire::Onboard>(env->data.bytes);
  Result<wire::Onboard> want = json::Decode<wire::Onboard>(js);
  ASSERT_TRUE(got && want);
  // Both sides are decoded and encoded again, so differences in spacing or member order do not
  // count, only differences in content.
  EXPECT_EQ(*json::Encode(*got), *json::Encode(*want));
  EXPECT_FALSE(std::filesystem::exists(d_.Sub("state/onboard")));
}

TEST_F(OnboardReportTest, ADryRunCountsTheSelectionAndSaysNothingWasWritten) {
  OnboardFakeDaemon fake(d_.path() + "/kesh.sock", {SnapshotLine(JSONOf(Fixed()))});
  CapturedFile out;
  OnboardOpts o = OptsIn(d_, out);
  // Writing is turned off by hand and dryRun stays false, so the opening keeps its wording and
  // just the count changes.
  o.write = false;
  // Different from the 1 in the fixed topic, so a count that was not replaced would show as "in
  // 1."
  o.writtenIn = 3;
  ASSERT_EQ(OnboardReport(o), 0);
  EXPECT_TRUE(out.text().starts_with(
      "Kesh is installed. It read 2 repositories and 9 sessions going back to March; it will write "
      "in 3.\n"
      "(counted from the selection above — nothing was written)\n\n1 · Your spend\n"))
      << out.text();
  EXPECT_FALSE(std::filesystem::exists(d_.Sub("state/onboard")));
}

// A slot's pointer at its next action names the command that shows it on
// this machine, never a place in the desktop app.
TEST(OnboardPrinted, PointersNameTheCommandsOfThisMachine) {
  struct Case {
    const char* name;
    wire::OnboardNext next;
    std::string pointer;
  };
  const Case cases[] = {
      {"the dashboard", {.kind = "open_dashboard", .section = "prs"}, "Run `kesh outputs`."},
      {"an agent's page", {.kind = "open_agent", .agent = "fenlow"}, "See Fenlow in `kesh agents`."},
      {"an agent's chart", {.kind = "open_chart", .agent = "fenlow"}, "See Fenlow in `kesh agents`."},
      {"a chart to author", {.kind = "author_chart", .agent = "fenlow", .command = "kesh flowchart author fenlow"},
       "Run `kesh flowchart author fenlow`."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::Onboard topic = Fixed();
    // A suggestion would keep Body from adding the pointer.
    topic.three[0].suggestion.clear();
    topic.three[0].next = c.next;
    Result<std::string> printed = OnboardPrinted({}, topic);
    ASSERT_TRUE(printed) << printed.error().text();
    // Splitting into words and joining them with single spaces undoes the wrapping, so the search
    // does not depend on where a line breaks.
    const std::string flat = Join(std::span<const std::string>(Fields(*printed)), " ");
    // The pointer belongs at the end of the first line, so it has to stand between that line's
    // last words and the second line.
    EXPECT_NE(flat.find("across 1 agent. " + c.pointer + " Mostly Sonnet."), std::string::npos) << *printed;
    EXPECT_EQ(flat.find("Open Kesh"), std::string::npos) << *printed;
  }
}

TEST(OnboardWrap, GreedyLinesByCodePoints) {
  // "one two" is 3 + 1 + 3 = 7 and just fits a width of 7; adding "three" would make 13. The é
  // case is 7 code points but 13 bytes, so counting bytes would break it. Text without words gives
  // one empty line.
  const struct {
    std::string text;
    size_t width;
    std::vector<std::string> lines;
  } cases[] = {
      {"", 10, {""}},
      {"  \n ", 10, {""}},
      {"one two three", 7, {"one two", "three"}},
      {"one two three", 8, {"one two", "three"}},
      {"ééé ééé", 7, {"ééé ééé"}},
      {"a verylongword b", 4, {"a", "verylongword", "b"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(OnboardWrap(c.text, c.width), c.lines);
  }
  // Longer than the width of 78: the word is kept whole and no empty line is put before it.
  const std::string word(100, 'w');
  EXPECT_EQ(OnboardIndent(word), "  " + word);
  // 76 + 1 + 1 = 78 still fits on the line; with "bc" the sum is 79 and the word moves down. The
  // margin is not part of the count.
  EXPECT_EQ(OnboardIndent(std::string(76, 'a') + " b"), "  " + std::string(76, 'a') + " b");
  EXPECT_EQ(OnboardIndent(std::string(76, 'a') + " bc"), "  " + std::string(76, 'a') + "\n  bc");
}

TEST(Heartbeat, ATerminalGetsTheSecondsLineAndItsErasure) {
  // A pseudo-terminal makes isatty true for the writer, which a captured file cannot do. O_NOCTTY
  // keeps it from becoming the test's controlling terminal.
  const int master = ::posix_openpt(O_RDWR | O_NOCTTY);
  ASSERT_GE(master, 0);
  ASSERT_EQ(::grantpt(master), 0);
  ASSERT_EQ(::unlockpt(master), 0);
  std::FILE* term = std::fopen(::ptsname(master), "w");
  ASSERT_NE(term, nullptr);
  std::function<void()> stop = Heartbeat(term, "label", 10 * kMillisecond, 100 * kMillisecond);
  // Leaves time for the label at 10 ms and about three redraws, 100 ms apart.
  std::this_thread::sleep_for(std::chrono::milliseconds(350));
  stop();
  stop();  // a second stop is harmless
  std::fclose(term);
  std::string got;
  char buf[4096];
  for (;;) {
    pollfd p{master, POLLIN, 0};
    // Reading ends after 200 ms of silence, or below when read reports the closed other end as an
    // end or an error.
    if (::poll(&p, 1, 200) != 1) break;
    const ssize_t n = ::read(master, buf, sizeof(buf));
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  ::close(master);
  // The terminal turns the label's line feed into \r\n; the next \r starts the first redraw. That
  // one comes about 100 ms after the label, which is cut down to 0s.
  EXPECT_TRUE(got.starts_with("label\r\n\r\x1b[2K  still reading — 0s")) << got;
  // The last bytes are the erasure, so no seconds line is left on the screen after the stop.
  EXPECT_TRUE(got.ends_with("\r\x1b[2K")) << got;
}

TEST(Heartbeat, StoppedBeforeTheDelayPrintsNothing) {
  CapturedFile out;
  // The delay is far longer than the test, so the stop has to wake the thread from its first wait
  // and the label must not appear.
  std::function<void()> stop = Heartbeat(out.file(), "label", 5 * kSecond, kSecond);
  stop();
  EXPECT_EQ(out.text(), "");
}

}  // namespace
}  // namespace kesh::cli
