// What one repository's page reads, gathered on a real engine over a temp
// state folder: registry.db written through its own writers, outputs.db with
// pull-request states and detected outputs, the state folder's work.db and
// real git checkouts. A stand-in board reader is used only where the board
// must fail or block.
#include "topics/scratchpad/inputs.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "engine/stores.h"
#include "outputs/state/records.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "topics/scratchpad/tables/tables.h"
#include "topics/scratchpad/testing/tables_catalog.h"
#include "registry/store.h"
#include "forge/pr_sections.h"
#include "repos/git_queries.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/testing/engine_fixture.h"
#include "wire/questions.h"
#include "wire/records.h"
#include "wire/snapshot.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"
#include "work/board/recent.h"
#include "work/core/repository.h"

namespace kesh::topics::scratchpad {
namespace {

using kesh::testing::Git;
using kesh::testing::TempDir;

// Gatherings take their instant as an argument, so every age below is an exact offset from this
// value and the window edges do not depend on the wall clock.
const Time kNow = FromUnix(1'800'000'000);
constexpr Duration kDay = 24 * kHour;

// A board reader that answers, fails, or blocks until its context ends.
class StandInBoard : public kesh::work::ScratchpadReader {
 public:
  // Copied out on each good call. Clearing it later shows that tasks still on the page came from
  // the memo and not from the board.
  std::vector<kesh::work::ScratchpadTask> tasks;
  // Looked at after block, so a blocked board answers with one of the two errors below and not
  // with this one.
  std::optional<Error> fail;
  bool block = false;
  bool own_error_on_end = true;  // blocked: its own error, else the context's
  std::atomic<int> calls{0};

  // The repository and the time are ignored; the fields above alone decide the answer.
  Result<std::vector<kesh::work::ScratchpadTask>> ScratchpadTasks(const Context& ctx, std::string_view,
                                                                  Time) override {
    calls++;
    // Polls every 5 ms until the context ends, so a test that sets block must pass a context with
    // a deadline or the gathering hangs.
    if (block) {
      while (!ctx.IsDone()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      if (!own_error_on_end) return Fail(ctx.Err().error());
      // This error says nothing of a deadline, so a caller that wants to report one has to look at
      // the context itself.
      return Fail(Error("work: reading the scratchpad's tasks: interrupted"));
    }
    if (fail) return Fail(*fail);
    return tasks;
  }
};

// A work store offering only the board reader given (none when null).
class BoardOnly : public engine::WorkHandle {
 public:
  // The reader is borrowed. It must outlive the engine that owns this store, which is why tests
  // with a board on the stack reset the engine before the board's scope ends.
  explicit BoardOnly(kesh::work::ScratchpadReader* r) : r_(r) {}
  engine::WorkCapabilities Capabilities() override {
    engine::WorkCapabilities c;
    c.extra.Put(r_);
    return c;
  }

 private:
  kesh::work::ScratchpadReader* r_;
};

// Runs each test on a real engine over fresh temp folders. SetUp opens it with the default
// options; a test that needs another board reopens it over the same state folder, so rows already
// written stay.
class ScratchpadInputs : public ::testing::Test {
 protected:
  // HOME points at an empty temp folder for the whole test, so the git commands and the engine do
  // not pick up the settings in the home folder of whoever runs it.
  ScratchpadInputs() : home_("HOME", home_dir_.path()) {}

  void SetUp() override {
    // The temp path may go through a symbolic link while git reports resolved paths. Without the
    // canonical form, comparing a worktree's path with the checkout's folder could fail.
    base_ = std::filesystem::canonical(repos_.path()).string();
    Open({});
  }

  void Open(engine::EngineOptions o) {
    // The old engine is closed before the new one opens the same state folder, so two engines
    // never hold its databases at once.
    e_.reset();
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()), scratchtest::WithTables(std::move(o)));
    ASSERT_TRUE(e_);
    ASSERT_NE(e_->Reg(), nullptr);
    // Taken afresh on each open, because the pointer belongs to the engine just made and the
    // former one went with its engine.
    out_ = engine::OutputsDb(e_->Outputs());
    ASSERT_NE(out_, nullptr);
  }
  // Replaces just the work store; the registry and outputs still come from the state folder. The
  // lambda keeps the raw pointer, so the board must stay alive as long as the engine.
  void OpenWithBoard(kesh::work::ScratchpadReader* r) {
    engine::EngineOptions o;
    o.open_work = [r](const config::Config&, const engine::WorkHooks&) {
      return engine::WorkOpened{.store = std::make_unique<BoardOnly>(r)};
    };
    Open(std::move(o));
  }

  registry::Registry& Reg() { return *e_->Reg(); }
  ScratchpadState& St() { return scratchpadStateOf(*e_); }

  // A checkout on main with a remote named like the pull requests' host,
  // v0.1 tagged, three merges after it and a linked worktree.
  std::string Checkout(const std::string& name) {
    const std::string dir = base_ + "/" + name;
    kesh::testing::InitRepo(dir);
    Git(dir, {"remote", "add", "origin", "https://github.com/acme/" + name + ".git"});
    // Tagged before the loop, so that all three merges count as made since the release.
    Git(dir, {"tag", "v0.1"});
    for (int i = 1; i <= 3; ++i) {
      const std::string n = std::to_string(i);
      Git(dir, {"checkout", "-q", "-b", "side" + n});
      // Empty commits are enough to give each side branch something to merge, and they cannot
      // conflict.
      Git(dir, {"commit", "-q", "--allow-empty", "-m", "side " + n});
      Git(dir, {"checkout", "-q", "main"});
      // Main has not moved since the branch was cut, so a plain merge would fast-forward and leave
      // no merge commit to list; --no-ff forces one.
      Git(dir, {"merge", "-q", "--no-ff", "-m", "merge " + n, "side" + n});
    }
    // The linked worktree sits beside the checkout and gets a branch of its own, since git refuses
    // to check out main a second time.
    Git(dir, {"worktree", "add", "-q", "-b", "wt", dir + "-wt"});
    return dir;
  }

  void PutSessions(std::vector<registry::Session> sessions) {
    Status st = Reg().Model().Update([&](registry::State& s) {
      for (registry::Session& x : sessions) {
        s.Touch(x.ID);
        s.PutSession(x);
      }
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // A zero end stands for a session still running, which is what leaving out the last argument
  // gives.
  static registry::Session Ses(std::string id, std::string cwd, Time last, Time ended = {}) {
    registry::Session s;
    s.ID = std::move(id);
    s.NativeID = "native-" + s.ID;
    s.Runtime = "claude_code";
    s.BoundBy = "adhoc";
    s.Cwd = std::move(cwd);
    s.StartedAt = last - kHour;
    s.LastEventAt = last;
    s.EndedAt = ended;
    return s;
  }

  void UpdateOutputs(const std::function<void(kesh::outputs::State&)>& fn) {
    Status s = out_->Update([&](kesh::outputs::State& st) { fn(st); });
    ASSERT_TRUE(s) << s.error().text();
  }

  // Runs sql on registry.db through a connection of its own.
  void RegistrySQL(const std::string& sql) { scratchtest::RegistrySQL(state_.path(), sql); }

  // Does both halves at one instant with a fresh shared read, as a pass would. The background
  // context never ends, so a blocking board needs gatherScratchpadWith called directly with a
  // timeout.
  scratchpadInputs Gather(const scratchpadRepo& repo, Time now, std::string_view person = "") {
    const scratchpadShared shared = readScratchpadShared(*e_, now);
    return gatherScratchpadWith(*e_, Context::Background(), repo, person, now, shared);
  }

  // Members are destroyed in reverse order, so the engine closes before its folders are removed.
  // For the same reason home_dir_ must stay above home_, which is built from its path.
  TempDir state_;
  TempDir repos_;
  TempDir home_dir_;
  kesh::testing::ScopedEnv home_;
  std::string base_;
  std::unique_ptr<engine::Engine> e_;
  // Borrowed from the engine; it dangles once e_ is reset, until the next Open sets it again.
  kesh::outputs::Store* out_ = nullptr;
};

// The session, folder and words are the same in every row; tests tell rows apart by the tool use
// id.
registry::OwnerAnswerRow Answer(std::string tool, std::string repo, Time at) {
  registry::OwnerAnswerRow a;
  a.SessionID = "native-1";
  a.ToolUseID = std::move(tool);
  a.RepoKey = std::move(repo);
  a.RepoKnown = true;
  a.Cwd = "/w";
  a.AnsweredAt = at;
  a.Question = "Ship it?";
  a.Labels = {"Yes"};
  return a;
}

// Here the UUID is what tells the rows apart.
registry::OwnerStatementRow Statement(std::string uuid, std::string repo, Time at) {
  registry::OwnerStatementRow s;
  s.SessionID = "native-1";
  s.UUID = std::move(uuid);
  s.RepoKey = std::move(repo);
  s.RepoKnown = true;
  s.Cwd = "/w";
  s.At = at;
  s.Words = "remember to write the notes";
  return s;
}

std::shared_ptr<const kesh::outputs::Detected> Detected(std::string id, std::string kind, std::string ref,
                                                         std::string session, Time at) {
  auto d = std::make_shared<kesh::outputs::Detected>();
  d->ID = std::move(id);
  d->Kind = std::move(kind);
  d->Ref = std::move(ref);
  d->Session = std::move(session);
  d->At = at;
  return d;
}

TEST_F(ScratchpadInputs, OneRepositoryWithACheckout) {
  const std::string dir = Checkout("api");
  // A real folder that is no git checkout, so the session placed in it resolves to no repository
  // and must stay off the page.
  const std::string elsewhere = base_ + "/plain";
  std::filesystem::create_directories(elsewhere);
  // Asked of the same resolver the engine uses by default, so the repository's id and the one its
  // session's folder resolves to cannot differ.
  const std::string id = defaultScratchResolve()(dir);
  const std::string pr3 = "https://github.com/acme/api/pull/3";
  const std::string pr12 = "https://github.com/acme/api/pull/12";
  // The rest of the test relies on the checkout's remote and the pull request's address giving one
  // key. Checking it first keeps a mismatch from showing up later as a missing pull request.
  ASSERT_EQ(kesh::work::RepositoryKey(id), kesh::work::RepositoryKey(kesh::outputs::RepositoryOfPRAddress(pr3)));
  // The words are stored under another spelling of the repository.
  const std::string spelled = "  " + ToUpper(id) + " ";

  // The answers' window is 21 days, so the row 22 days old falls out and the one 20 days old
  // stays. The third is recent enough but belongs to another repository.
  ASSERT_TRUE(Reg().OwnerWords().AddOwnerAnswers({Answer("old", spelled, kNow - 22 * kDay), Answer("new", spelled, kNow - 20 * kDay),
                                     Answer("web", "remote:github.com/acme/web", kNow - kDay)}));
  // The statements' window is longer, 30 days: 29 days is inside and 31 outside.
  ASSERT_TRUE(Reg().OwnerWords().AddOwnerStatements(
      {Statement("s29", spelled, kNow - 29 * kDay), Statement("s31", spelled, kNow - 31 * kDay)}, Time{}));
  ASSERT_TRUE(ScratchpadTables(Reg()).PutScratchpadSetting(id, "pr_headings", R"(["Follow-ups"])", kNow));
  // Both sessions are equally recent, so the folder alone decides which one is listed.
  PutSessions({Ses("ses_in", dir, kNow - kHour), Ses("ses_out", elsewhere, kNow - kHour)});
  UpdateOutputs([&](kesh::outputs::State& st) {
    // The table is optional and is made only when absent; emplacing without the check would throw
    // away the rows already there.
    if (!st.PRs) st.PRs.emplace();
    for (const std::string& url : {pr3, pr12, std::string("https://github.com/acme/web/pull/1")}) {
      auto pr = std::make_shared<kesh::outputs::PRState>();
      pr->URL = url;
      pr->State = "open";
      pr->Title = "title of " + url;
      pr->At = kNow - kHour;
      if (url == pr3) pr->Sections = {{.Heading = "Follow-ups", .Items = {"write the notes"}}};
      (*st.PRs)[url] = pr;
      st.Mark("prs", url);
    }
    if (!st.Detected) st.Detected.emplace();
    // The last two must not count: one has no session and the other is not a pull request. Both
    // are older than the valid pair, so counting either would move the opening time from 3 hours
    // ago to 5 or 6.
    const std::vector<std::shared_ptr<const kesh::outputs::Detected>> found = {
        Detected("out_1", "pull_request", pr3, "ses_b", kNow - 2 * kHour),
        Detected("out_2", "pull_request", pr3, "ses_a", kNow - 3 * kHour),
        Detected("out_3", "pull_request", pr3, "", kNow - 5 * kHour),
        Detected("out_4", "file", pr3, "ses_c", kNow - 6 * kHour)};
    for (const auto& d : found) {
      (*st.Detected)[d->ID] = d;
      // Names the changed row by table and key, next to the change itself, as is done for the pull
      // requests above.
      st.Mark("detected", d->ID);
    }
  });

  const scratchpadInputs in = Gather({.ID = id, .ShortName = "api", .Dir = dir}, kNow);
  EXPECT_EQ(in.RepoID, id);
  EXPECT_EQ(in.Now, kNow);
  ASSERT_EQ(in.Answers.size(), 1u);
  EXPECT_EQ(in.Answers[0].ToolUseID, "new");
  ASSERT_EQ(in.Statements.size(), 1u);
  EXPECT_EQ(in.Statements[0].UUID, "s29");
  ASSERT_EQ(in.Sessions.size(), 1u);
  EXPECT_EQ(in.Sessions[0].ID, "ses_in");
  EXPECT_EQ(in.Sessions[0].NativeID, "native-ses_in");
  ASSERT_EQ(in.PRs.size(), 2u);
  EXPECT_EQ(in.PRs[0].URL, pr12);
  EXPECT_EQ(in.PRs[0].Number, "12");
  // No detection names this address, so nobody is known to have opened it and the list stays
  // empty.
  EXPECT_TRUE(in.PRs[0].OpenedBy.empty());
  EXPECT_EQ(in.PRs[1].URL, pr3);
  // The check time is the stored state's own time, not the instant of the gathering.
  EXPECT_EQ(in.PRs[1].CheckedAt, kNow - kHour);
  ASSERT_EQ(in.PRs[1].Sections.size(), 1u);
  // Stored with ses_b first, so this order comes from sorting the ids.
  EXPECT_EQ(in.PRs[1].OpenedBy, (std::vector<std::string>{"ses_a", "ses_b"}));
  // The earlier of the two counted detections, 2 and 3 hours ago.
  EXPECT_EQ(in.PRs[1].OpenedAt, kNow - 3 * kHour);
  EXPECT_EQ(in.Headings, std::vector<std::string>{"Follow-ups"});
  EXPECT_FALSE(in.ReleaseErr) << in.ReleaseErr->text();
  EXPECT_EQ(in.Release.Tag, "v0.1");
  ASSERT_EQ(in.Release.Merges.size(), 3u);
  // Merges come newest first, so the last one made leads.
  EXPECT_EQ(in.Release.Merges[0].Subject, "merge 3");
  EXPECT_EQ(in.Release.Merges[2].Subject, "merge 1");
  EXPECT_EQ(in.ReleaseCheckedAt, kNow);
  EXPECT_FALSE(in.WorktreesErr);
  ASSERT_EQ(in.Worktrees.size(), 2u);
  EXPECT_EQ(in.Worktrees[0].Path, dir);
  EXPECT_TRUE(in.Worktrees[0].Primary);
  EXPECT_EQ(in.Worktrees[1].Path, dir + "-wt");
  EXPECT_EQ(in.WorktreesCheckedAt, kNow);
  // The state folder's own work store offers the board.
  EXPECT_FALSE(in.BoardErr) << in.BoardErr->text();
  // This read succeeded and yet the flag is false: it tells of a good read in an earlier
  // gathering, not in this one.
  EXPECT_FALSE(in.BoardReadBefore);
  EXPECT_FALSE(in.RegistryErr);
  EXPECT_FALSE(in.MemoryErr);

  // Another repository with no setting reads the default headings.
  const scratchpadInputs web = Gather({.ID = "remote:github.com/acme/web", .ShortName = "web"}, kNow);
  EXPECT_EQ(web.Headings, kesh::outputs::DefaultPRSectionHeadings());
  // This is the recent answer that was left out of the first repository's record above.
  EXPECT_EQ(web.Answers.size(), 1u);
  EXPECT_EQ(web.PRs.size(), 1u);
  EXPECT_TRUE(web.Sessions.empty());
}

TEST_F(ScratchpadInputs, NoCheckoutReadsNoGit) {
  // Counts calls to both git readers, so one zero at the end covers the release and the worktrees.
  int git = 0;
  St().scratchpadRelease = [&](const Context&, const std::string&) -> Result<kesh::outputs::Release> {
    git++;
    return kesh::outputs::Release{};
  };
  St().scratchpadWorktrees = [&](const Context&, const std::string&) -> Result<std::vector<kesh::outputs::WorktreeAge>> {
    git++;
    return std::vector<kesh::outputs::WorktreeAge>{};
  };
  const scratchpadInputs in = Gather({.ID = "remote:github.com/acme/api", .ShortName = "api"}, kNow);
  // A missing checkout is an error for the release but not for the worktrees, whose list is simply
  // empty.
  ASSERT_TRUE(in.ReleaseErr);
  EXPECT_EQ(in.ReleaseErr->text(), "no checkout of this repository on this machine");
  EXPECT_TRUE(in.Release.Tag.empty());
  EXPECT_TRUE(in.Release.Merges.empty());
  EXPECT_TRUE(in.Worktrees.empty());
  EXPECT_FALSE(in.WorktreesErr);
  EXPECT_EQ(git, 0);
}

TEST_F(ScratchpadInputs, TheBoardsFailures) {
  const scratchpadRepo repo{.ID = "remote:github.com/acme/api", .ShortName = "api"};
  {
    SCOPED_TRACE("a store without the reader");
    // The store opens normally but its capabilities hold a null reader, which must give the fixed
    // error below and not a crash.
    OpenWithBoard(nullptr);
    const scratchpadInputs in = Gather(repo, kNow);
    ASSERT_TRUE(in.BoardErr);
    EXPECT_EQ(in.BoardErr->text(), "this work store cannot be read for the scratchpad");
    EXPECT_TRUE(in.Tasks.empty());
  }
  {
    SCOPED_TRACE("a read failing after a good one");
    StandInBoard board;
    board.tasks = {{.ID = "T-1", .Title = "write the notes", .State = "open"}};
    OpenWithBoard(&board);
    // This good read fills the memo that the failing read a second later falls back on.
    scratchpadInputs in = Gather(repo, kNow);
    EXPECT_FALSE(in.BoardErr);
    EXPECT_FALSE(in.BoardReadBefore);
    board.fail = Error("work: reading the scratchpad's tasks: disk I/O error");
    board.tasks.clear();
    in = Gather(repo, kNow + kSecond);
    ASSERT_TRUE(in.BoardErr);
    EXPECT_EQ(in.BoardErr->text(), "work: reading the scratchpad's tasks: disk I/O error");
    // With the flag set, the page can tell tasks kept from an earlier read from a board that was
    // never read.
    EXPECT_TRUE(in.BoardReadBefore);
    ASSERT_EQ(in.Tasks.size(), 1u);
    EXPECT_EQ(in.Tasks[0].ID, "T-1");
    // The engine holds a pointer to the board, which dies at the end of this block, so the engine
    // has to go first.
    e_.reset();
  }
  for (bool own : {true, false}) {
    SCOPED_TRACE(own ? "blocked: the read's own error" : "blocked: the context's error");
    StandInBoard board;
    board.block = true;
    board.own_error_on_end = own;
    OpenWithBoard(&board);
    // Done before the timeout starts, so the 200 ms cover the gathering alone.
    const scratchpadShared shared = readScratchpadShared(*e_, kNow);
    auto [ctx, cancel] = WithTimeout(Context::Background(), 200 * kMillisecond);
    const auto start = std::chrono::steady_clock::now();
    const scratchpadInputs in = gatherScratchpadWith(*e_, ctx, repo, "", kNow, shared);
    cancel();
    // The board waits until its context ends, so returning within a second shows that the deadline
    // reached the board's read.
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(1));
    ASSERT_TRUE(in.BoardErr);
    // Holds in both rounds, even when the board's own error does not mention the deadline.
    EXPECT_TRUE(Is(*in.BoardErr, kErrDeadlineExceeded));
    // The store's words are added in brackets when they differ from the context's error; when the
    // board returned that very error, it is not repeated.
    EXPECT_EQ(in.BoardErr->text(), own ? "context deadline exceeded (work: reading the scratchpad's tasks: interrupted)"
                                       : "context deadline exceeded");
    // Each round opens a new engine with an empty memo, so there are no earlier tasks to show, not
    // even T-1 from the block above.
    EXPECT_TRUE(in.Tasks.empty());
    EXPECT_FALSE(in.BoardReadBefore);
    e_.reset();
  }
}

TEST_F(ScratchpadInputs, ReleaseIsReadAtMostOnceAMinute) {
  const std::string dir = Checkout("api");
  const scratchpadRepo repo{.ID = "remote:github.com/acme/api", .ShortName = "api", .Dir = dir};
  int reads = 0;
  // Copied before the field is replaced, so that the counting wrapper can still call the real
  // reader.
  const scratchReleaseFn real = St().scratchpadRelease;
  St().scratchpadRelease = [&](const Context& ctx, const std::string& folder) {
    reads++;
    return real(ctx, folder);
  };
  struct Step {
    Duration at;
    int reads;
  };
  // The memo is reused under a minute; at a minute, and once the clock went
  // back behind it, it is read again.
  const std::vector<Step> steps = {
      {Duration{}, 1}, {59 * kSecond, 1}, {60 * kSecond, 2}, {30 * kSecond, 3}, {45 * kSecond, 3}};
  // The count runs on over the steps. The read at 60 s is kept as of 60, so 30 lies before it and
  // is read anew; 45 is then 15 s after the read at 30 and reuses it.
  for (const Step& s : steps) {
    SCOPED_TRACE(FormatDuration(s.at));
    const scratchpadInputs in = Gather(repo, kNow + s.at);
    EXPECT_EQ(reads, s.reads);
    EXPECT_FALSE(in.ReleaseErr);
    EXPECT_EQ(in.Release.Tag, "v0.1");
  }
  const scratchpadInputs kept = Gather(repo, kNow + 45 * kSecond);
  // A reused release keeps the time it was read at, so the page does not present it as newer than
  // it is.
  EXPECT_EQ(kept.ReleaseCheckedAt, kNow + 30 * kSecond);

  // Without the .git folder the real git reads fail, and ten minutes later the memo is too old to
  // be reused without trying.
  std::filesystem::remove_all(dir + "/.git");
  LogCapture log;
  const scratchpadInputs in = Gather(repo, kNow + 10 * kMinute);
  // The read was tried and failed; the release below is the fallback, not a reuse.
  EXPECT_EQ(reads, 4);
  ASSERT_TRUE(in.ReleaseErr);
  EXPECT_EQ(in.Release.Tag, "v0.1");
  EXPECT_EQ(in.Release.Merges.size(), 3u);
  // A failed read leaves the memo's time as it was, so the page can still say how old the release
  // is.
  EXPECT_EQ(in.ReleaseCheckedAt, kNow + 30 * kSecond);
  // The worktrees fall back the same way.
  ASSERT_TRUE(in.WorktreesErr);
  EXPECT_EQ(in.Worktrees.size(), 2u);
  EXPECT_EQ(in.WorktreesCheckedAt, kNow + 30 * kSecond);
  EXPECT_TRUE(log.Contains("scratchpad: " + in.ReleaseErr->text()));
}

// Counts by prefix, so lines the engine logs for other reasons do not disturb the exact numbers
// expected below.
int ScratchpadLines(const LogCapture& log) {
  const std::vector<std::string> m = log.Messages();
  return static_cast<int>(std::count_if(m.begin(), m.end(), [](const std::string& l) { return l.starts_with("scratchpad: "); }));
}

// The blocks build on each other: a table dropped in one stays dropped in the next, which is why
// the number of log lines grows.
TEST_F(ScratchpadInputs, RegistryFailures) {
  const std::string id = "remote:github.com/acme/api";
  const scratchpadRepo repo{.ID = id, .ShortName = "api"};
  ASSERT_TRUE(ScratchpadTables(Reg()).PutScratchpadMark({.Fingerprint = "answer:1", .RepoKey = id, .Kind = "kept", .At = kNow}));
  ASSERT_TRUE(ScratchpadTables(Reg()).MarkScratchpadSeen(id, "owner", kNow - kHour, kNow));
  ASSERT_TRUE(Reg().OwnerWords().AddOwnerStatements({Statement("s1", id, kNow - kDay)}, Time{}));
  ASSERT_TRUE(Reg().OwnerWords().AddOwnerAnswers({Answer("a1", id, kNow - kDay)}));
  {
    const scratchpadInputs in = Gather(repo, kNow, "owner");
    EXPECT_EQ(in.Marks.size(), 1u);
    EXPECT_EQ(in.SeenThrough, kNow - kHour);
    EXPECT_FALSE(in.MemoryErr);
  }
  {
    SCOPED_TRACE("the marks' table dropped");
    // Dropped through another connection while the engine is running, so the engine opened well
    // and it is the read itself that fails.
    RegistrySQL("DROP TABLE scratchpad_marks");
    // Read before the log capture starts, so the lines counted are those of the gathering alone.
    const scratchpadShared shared = readScratchpadShared(*e_, kNow);
    LogCapture log;
    const scratchpadInputs in = gatherScratchpadWith(*e_, Context::Background(), repo, "owner", kNow, shared);
    ASSERT_TRUE(in.MemoryErr);
    EXPECT_TRUE(in.Marks.empty());
    EXPECT_TRUE(in.Items.empty());
    EXPECT_EQ(ScratchpadLines(log), 1);
    EXPECT_TRUE(log.Contains("scratchpad: " + in.MemoryErr->text()));
    EXPECT_FALSE(in.RegistryErr);
    // The seen mark has a table of its own, so losing the marks does not lose it.
    EXPECT_EQ(in.SeenThrough, kNow - kHour);
  }
  {
    SCOPED_TRACE("the seen marks' table dropped");
    RegistrySQL("DROP TABLE scratchpad_seen");
    const scratchpadShared shared = readScratchpadShared(*e_, kNow);
    LogCapture log;
    const scratchpadInputs in = gatherScratchpadWith(*e_, Context::Background(), repo, "owner", kNow, shared);
    EXPECT_EQ(in.SeenThrough, Time{});
    EXPECT_EQ(ScratchpadLines(log), 2);  // the marks, still gone, and the seen mark
    EXPECT_FALSE(in.RegistryErr);
    // No person: no seen read at all.
    LogCapture quiet;
    (void)gatherScratchpadWith(*e_, Context::Background(), repo, "", kNow, shared);
    EXPECT_EQ(ScratchpadLines(quiet), 1);
  }
  {
    SCOPED_TRACE("the answers' table dropped");
    RegistrySQL("DROP TABLE owner_answers");
    // Here the capture starts before the shared read, because that is where the answers are read
    // and their failure logged.
    LogCapture log;
    const scratchpadShared shared = readScratchpadShared(*e_, kNow);
    ASSERT_TRUE(shared.registryErr);
    EXPECT_EQ(ScratchpadLines(log), 1);
    // The gathering logs nothing new to look for here; what matters is that it carries the shared
    // read's error into the repository's record.
    const scratchpadInputs in = gatherScratchpadWith(*e_, Context::Background(), repo, "", kNow, shared);
    ASSERT_TRUE(in.RegistryErr);
    EXPECT_NE(in.RegistryErr->text().find("registry: reading the owner's answers"), std::string::npos)
        << in.RegistryErr->text();
    EXPECT_TRUE(in.Answers.empty());
    // One failed table does not empty the others: the statements are still read and placed.
    ASSERT_EQ(in.Statements.size(), 1u);
    EXPECT_EQ(in.Statements[0].UUID, "s1");
  }
}

TEST_F(ScratchpadInputs, LostQuestionsAndTheirSessions) {
  const std::string id = "remote:github.com/acme/api";
  // Stands in for git, so the folders need not exist. Any folder but /w/api resolves to nothing,
  // which keeps ses_old out of the repository's sessions.
  St().resolveScratchpadSessionRepo = [](const std::string& folder) {
    return folder == "/w/api" ? std::string("remote:github.com/acme/api") : std::string();
  };
  PutSessions({Ses("ses_live", "/w/api", kNow - kHour), Ses("ses_known", "/w/api", kNow - 2 * kHour, kNow - 26 * kHour),
               Ses("ses_old", "/w/else", kNow - kHour)});
  // Five items: one left 25 hours ago, one 23, three still listed.
  auto item = [&](std::string fp) {
    return ScratchpadItem{.Fingerprint = std::move(fp), .RepoKey = id, .Kind = "still_open", .Headline = "h"};
  };
  // The session id is what stands between "lost:" and the slash, and ses_gone shows that the
  // question part may be absent. The answer item has another prefix and must add no session.
  const auto old_q = item("lost:ses_old/q1"), known_q = item("lost:ses_known/q2"), gone_q = item("lost:ses_gone"),
             live_q = item("lost:ses_live/q3"), answer = item("answer:x");
  // Each call gives the full list as of its instant, so an item missing from a later call left at
  // that call's time. The calls must run from oldest to newest.
  ASSERT_TRUE(ScratchpadTables(Reg()).RecordScratchpadItems(id, {old_q, known_q, gone_q, live_q, answer}, kNow - 30 * kHour));
  ASSERT_TRUE(ScratchpadTables(Reg()).RecordScratchpadItems(id, {known_q, gone_q, live_q, answer}, kNow - 25 * kHour));
  ASSERT_TRUE(ScratchpadTables(Reg()).RecordScratchpadItems(id, {gone_q, live_q, answer}, kNow - 23 * kHour));
  const scratchpadRepo repo{.ID = id, .ShortName = "api"};

  {
    SCOPED_TRACE("before any build");
    const scratchpadInputs in = Gather(repo, kNow);
    EXPECT_TRUE(in.QuestionsUnread);
    EXPECT_TRUE(in.LostQuestions.empty());
    // No map at all rather than an empty one, so that unread questions are not mistaken for
    // sessions that are gone.
    EXPECT_FALSE(in.LostSessions);
    ASSERT_EQ(in.Sessions.size(), 2u);
    EXPECT_EQ(in.Sessions[0].ID, "ses_known");
    EXPECT_FALSE(in.Sessions[0].Live);
    EXPECT_EQ(in.Sessions[1].ID, "ses_live");
    // With no topic built yet, live or ended can come only from the registry's end time, which
    // this session lacks.
    EXPECT_TRUE(in.Sessions[1].Live);
  }

  // The last build's topics: ses_live runs; ses_known ended.
  wire::Sessions sessions;
  sessions.sessions.push_back({.id = "ses_live"});
  wire::Session ended;
  ended.id = "ses_known";
  ended.ended_at = kNow - 26 * kHour;
  sessions.sessions.push_back(ended);
  wire::Work work;
  auto question = [](std::string qid, std::string session, bool lost, std::vector<std::string> repos) {
    wire::Question q;
    q.id = std::move(qid);
    q.session = std::move(session);
    q.agent = "Fenlow";
    q.question = "Which port?";
    q.lost = lost;
    for (std::string& r : repos) q.repositories.push_back({.id = std::move(r)});
    return q;
  };
  // The first question names one repository in two spellings with a blank between, and must be
  // placed there once. Of the last three, q3 is not lost, q4 names no repository and q5 will be
  // answered.
  work.live_questions = {question("q9", "ses_known", true, {"Remote:GitHub.com/acme/API", "", id}),
                         question("q2", "ses_known", true, {id}),
                         question("q1", "ses_b", true, {"remote:github.com/acme/web", id}),
                         question("q3", "ses_known", false, {id}),
                         question("q4", "ses_known", true, {}),
                         question("q5", "ses_known", true, {id})};
  // Answers q5, the last in the list; adding a question after it would move the answer to the
  // wrong one.
  work.live_questions.back().answer = wire::QuestionAnswer{};
  e_->WithLock([&] {
    auto f = std::make_shared<engine::FastInputs>();
    f->Hold(std::make_shared<const wire::Agents>());
    f->Hold(std::make_shared<const wire::Sessions>(sessions));
    f->Hold(std::make_shared<const wire::Work>(work));
    e_->SetFastLocked(f);
  });

  const scratchpadShared shared = readScratchpadShared(*e_, kNow);
  EXPECT_FALSE(shared.questionsUnread);
  EXPECT_EQ(shared.topicLive, std::set<std::string>{"ses_live"});
  // The question without repositories reaches no page.
  size_t placed = 0;
  for (const auto& [key, qs] : shared.lost) placed += qs.size();
  // q9 and q2 are placed once each and q1 twice, under web and api, which makes four.
  EXPECT_EQ(placed, 4u);
  const scratchpadInputs in = gatherScratchpadWith(*e_, Context::Background(), repo, "", kNow, shared);
  EXPECT_FALSE(in.QuestionsUnread);
  std::vector<std::string> ids;
  for (const scratchLostQuestion& q : in.LostQuestions) ids.push_back(q.Session + "/" + q.ID);
  // Sorted by session and then by question id, although the topic lists q9 first.
  EXPECT_EQ(ids, (std::vector<std::string>{"ses_b/q1", "ses_known/q2", "ses_known/q9"}));
  EXPECT_EQ(in.LostQuestions[1].EndedAt, kNow - 26 * kHour);
  EXPECT_EQ(in.LostQuestions[1].Agent, "Fenlow");
  // ses_b is in neither the registry nor the sessions topic, so no end is known.
  EXPECT_EQ(in.LostQuestions[0].EndedAt, Time{});
  ASSERT_TRUE(in.LostSessions);
  // ses_old is missing because its item left 25 hours ago, past the 24 kept; ses_known left 23
  // hours ago and stays. ses_b has a question but no item, and this map is made from the items.
  EXPECT_EQ(*in.LostSessions,
            (scratchLostSessions{{"ses_known", "ended"}, {"ses_gone", "gone"}, {"ses_live", "live"}}));
  ASSERT_EQ(in.Sessions.size(), 2u);
  EXPECT_FALSE(in.Sessions[0].Live);
  EXPECT_TRUE(in.Sessions[1].Live);
}

TEST(ScratchpadMemo, BuildsAreKeptOnlyForListedRepositories) {
  scratchpadMemo m;
  m.putTasks("a", {{.ID = "T-1"}});
  m.putBuilt("a", {.at = kNow}, true);
  m.putBuilt("b", {.at = kNow}, true);
  m.putBuilt("c", {.at = kNow}, true);
  // Storing without a key deletes the build put just before, so c is gone before keepOnly runs.
  m.putBuilt("c", {}, false);
  m.keepOnly({"b"});
  m.with([](scratchpadMemoTables& t) {
    EXPECT_EQ(t.built.size(), 1u);
    EXPECT_TRUE(t.built.contains("b"));
    // Repository a is no longer listed and lost its build, but its tasks stay as the fallback for
    // a later failed board read.
    EXPECT_EQ(t.tasks.size(), 1u);
  });
}

TEST_F(ScratchpadInputs, SixteenRepositoriesAtOnce) {
  constexpr int kRepos = 16;
  std::vector<scratchpadRepo> repos;
  std::vector<registry::OwnerAnswerRow> answers;
  for (int i = 0; i < kRepos; ++i) {
    const std::string n = std::to_string(i);
    // These folders do not exist; the replaced readers below return the path without opening it.
    repos.push_back({.ID = "remote:github.com/acme/r" + n, .ShortName = "r" + n, .Dir = "/w/r" + n});
    answers.push_back(Answer("t" + n, repos.back().ID, kNow - kDay));
  }
  ASSERT_TRUE(Reg().OwnerWords().AddOwnerAnswers(answers));
  // Atomic because the reader runs on sixteen threads at once.
  std::atomic<int> git{0};
  St().scratchpadRelease = [&](const Context&, const std::string& folder) -> Result<kesh::outputs::Release> {
    git++;
    // Returning the folder as the tag makes a result handed to the wrong repository visible.
    return kesh::outputs::Release{.Tag = folder};
  };
  St().scratchpadWorktrees = [&](const Context&, const std::string& folder) -> Result<std::vector<kesh::outputs::WorktreeAge>> {
    return std::vector<kesh::outputs::WorktreeAge>{{.Path = folder, .Primary = true}};
  };
  // One shared record serves all the threads and both rounds; this works without a lock because
  // gatherings only read it.
  const scratchpadShared shared = readScratchpadShared(*e_, kNow);
  for (int round = 0; round < 2; ++round) {
    // Sized before any thread starts, so each thread writes its own slot and the vector never
    // moves under them.
    std::vector<scratchpadInputs> got(kRepos);
    std::vector<std::thread> threads;
    for (int i = 0; i < kRepos; ++i) {
      // The index is copied because the loop goes on changing it; the rest is taken by reference,
      // which holds since every thread is joined before the round ends.
      threads.emplace_back([&, i] {
        // The second round comes one second later, well within the minute a release is reused.
        got[i] = gatherScratchpadWith(*e_, Context::Background(), repos[i], "owner", kNow + round * kSecond, shared);
      });
    }
    for (std::thread& t : threads) t.join();
    for (int i = 0; i < kRepos; ++i) {
      SCOPED_TRACE(repos[i].ID);
      EXPECT_EQ(got[i].RepoID, repos[i].ID);
      ASSERT_EQ(got[i].Answers.size(), 1u);
      EXPECT_EQ(got[i].Answers[0].RepoKey, repos[i].ID);
      EXPECT_EQ(got[i].Release.Tag, repos[i].Dir);
      ASSERT_EQ(got[i].Worktrees.size(), 1u);
      EXPECT_EQ(got[i].Worktrees[0].Path, repos[i].Dir);
      EXPECT_FALSE(got[i].BoardErr);
      // False in the first round and true in the second, for each repository on its own: one
      // repository's good read must not set another's flag.
      EXPECT_EQ(got[i].BoardReadBefore, round == 1);
    }
  }
  // The second round reused every release.
  EXPECT_EQ(git.load(), kRepos);
}

}  // namespace
}  // namespace kesh::topics::scratchpad
