// The scratchpad request over a real socket, answered by a real engine:
// a checkout selected in repos.json and scanned, its page built by a real
// pass, a board in work.db, a merged pull request in outputs.db and the
// receipts kept as the daemon keeps them. Subscribers see an edit on the
// topic without waiting for the next pass.
#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/json_record.h"
#include "base/path.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "identity/identity.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "outputs/state/records.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "registry/model.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/pass.h"
#include "wire/commands/board.h"
#include "wire/envelope.h"
#include "wire/lines.h"
#include "wire/topics_maps.h"
#include "wire/topics_scratchpad.h"
#include "work/core/requests.h"
#include "work/store.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::daemon::scratchpad_verbs_cases {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;
using topics::scratchpad::scratchBuild;
using topics::scratchpad::scratchpadEntry;

// An upper bound on one wait, not a delay: it limits the wait for the engine's first publish and
// the reads of socket lines, so a slow machine has time and a missing line fails the test instead
// of hanging it.
constexpr Duration kWait = 60 * kSecond;

// Makes one page entry whose headline and words repeat the id, so a search of a raw topic line for
// the id finds it. Its time lies an hour back, so the entry is older than the pass that lists it.
scratchpadEntry Line(std::string id, std::string section) {
  scratchpadEntry e;
  e.ID = std::move(id);
  e.section = std::move(section);
  e.State = "item";
  e.Headline = "headline of " + e.ID;
  e.Words = "words of " + e.ID;
  e.CheckVersion = "v2";
  e.at = SystemClock().Now() - kHour;
  e.Source.Kind = "answer";
  return e;
}

// Gives a pointer into r, so it is good only while that topic value lives; take it again after
// reading a new one. Null means the page has no section of that kind, which the tests use to show
// that a section went away with its last line.
const wire::ScratchpadSection* SectionOf(const wire::ScratchpadRepository& r, std::string_view kind) {
  for (const wire::ScratchpadSection& s : r.sections) {
    if (s.kind == kind) return &s;
  }
  return nullptr;
}

// Keeps two connections: sub_ reads topic updates and c_ carries requests and replies. A read
// passes over lines that do not match, so on a shared connection waiting for a reply could swallow
// the update a test wants next.
class ScratchpadVerbsSocket : public ::testing::Test {
 protected:
  ScratchpadVerbsSocket() : repos_("/var/tmp") {}

  // The order matters. HOME and the build seam are set before the engine starts, the checkout is
  // selected before it is scanned, and repo_ must be known before the task is written. The
  // subscriber comes before the pass, so the page that pass publishes cannot be missed.
  void SetUp() override {
    env_.Set("HOME", home_dir_.path());
    // Adds the same two lines to what a build gathers: said:open can be kept or dismissed, while
    // said:ok is in the accepted section, where kept is refused.
    topics::scratchpad::SetBuildSeamsForTesting({.extra = [](scratchBuild& b) {
      b.entries.push_back(Line("said:open", "still_open"));
      b.entries.push_back(Line("said:ok", "accepted"));
    }});
    testing::DaemonHarnessOptions o;
    // The resent request in the receipt test is answered from what this keeps.
    o.keep_receipts = true;
    o.engine_options = [](engine::EngineOptions& eo) {
      // A fixed login, so the seen mark can be looked up under "octo" later.
      eo.identity = [] { return identity::Identity{.Display = "Octo", .Login = "octo"}; };
    };
    auto d = DaemonHarness::StartEngine(o);
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    ASSERT_TRUE(d_->server().FullPublished()->WaitFor(kWait));

    // The scan's path is compared with dir_ as plain text below, so symbolic links are resolved
    // first; otherwise the same folder under another spelling would not match and repo_ would stay
    // empty.
    dir_ = std::filesystem::canonical(repos_.path()).string() + "/app";
    kesh::testing::InitRepo(dir_);
    kesh::testing::Git(dir_, {"remote", "add", "origin", "https://github.com/acme/app.git"});
    onboard::Selection sel;
    sel.Confirm({dir_}, "test", SystemClock().Now());
    ASSERT_TRUE(onboard::SaveSelection(d_->state(), sel));
    places::ScanRepos(E(), SystemClock().Now());
    // The maps are read under the engine's lock and the id is copied out, so nothing points into
    // engine state once the lock is released. With no matching map repo_ stays empty and the check
    // below ends the setup.
    E().WithLock([&] {
      for (const wire::RepositoryMap& m : places::StateOf(E()).mapsRecord->maps) {
        if (m.path == dir_) repo_ = m.repository_id;
      }
    });
    ASSERT_EQ(repo_, "remote:github.com/acme/app");

    // One session without an agent, which creates the task, and two bound to different agents.
    // ses_rev may pin as reviewer; ses_build is bound to builder, so its claim to be reviewer is
    // refused.
    Session("ses_app", "", "");
    Session("ses_rev", "agt_reviewer", "reviewer");
    Session("ses_build", "agt_builder", "builder");
    // A second handle on the running daemon's work.db, closed when SetUp returns. The task it
    // creates stays open, so a pin can be made to end with it.
    auto writer = work::SQLite::Open(path::Join({d_->state(), "work.db"}), work::Options{});
    ASSERT_TRUE(writer) << writer.error().text();
    work::Draft dr;
    dr.Title = "Tidy the flags";
    dr.Summary = "Fewer flags.";
    dr.Assignment = "builder";
    dr.Repository = repo_;
    dr.BySession = "ses_app";
    dr.IdempotencyKey = "flags";
    auto t = (*writer)->Create(Context::Background(), dr);
    ASSERT_TRUE(t) << t.error().text();
    task_ = t->ID;
    auto* out = engine::OutputsDb(E().Outputs());
    ASSERT_NE(out, nullptr);
    Status put = out->Update([&](outputs::State& st) {
      // The map is created only when there is none; an unconditional emplace would drop the pull
      // requests already in it.
      if (!st.PRs) st.PRs.emplace();
      auto pr = std::make_shared<outputs::PRState>();
      // The URL is also the record's key, and its number is what a pin's "#12" refers to. The
      // merged state below makes that pin come too late.
      pr->URL = "https://github.com/acme/app/pull/12";
      pr->State = "merged";
      pr->Title = "Cache the prices";
      pr->At = SystemClock().Now() - kHour;
      (*st.PRs)[pr->URL] = pr;
      st.Mark("prs", pr->URL);
    });
    ASSERT_TRUE(put) << put.error().text();

    auto sub = d_->Subscribe({"scratchpad"}, kWait);
    ASSERT_TRUE(sub) << sub.error().text();
    sub_ = std::make_unique<testing::SocketClient>(std::move(*sub));
    ASSERT_TRUE(topics::scratchpad::ScratchpadPass(E(), SystemClock().Now()));
    // Reads up to the update that holds the built page, so a test starts with a published page and
    // later calls to NextTopic look at what came after it.
    ASSERT_TRUE(NextTopic("said:open"));
    auto c = d_->Connect();
    ASSERT_TRUE(c) << c.error().text();
    c_ = std::make_unique<testing::SocketClient>(std::move(*c));
  }

  // The build seam outlives the fixture object, so it is emptied for the tests that run next.
  // SetUp may have stopped before there was a daemon, hence the check of d_.
  void TearDown() override {
    topics::scratchpad::SetBuildSeamsForTesting({});
    if (d_) d_->Stop();
  }

  engine::Engine& E() { return *d_->engine(); }

  // A conversation of the last hour in the checkout, bound to agent_id.
  void Session(const std::string& id, const std::string& agent_id, const std::string& name) {
    const Time now = SystemClock().Now();
    Status st = E().Reg()->Model().Update([&](registry::State& state) {
      // An empty agent_id writes no agent, and the session is then bound as "adhoc" instead of
      // "announce".
      if (!agent_id.empty()) {
        registry::Agent a;
        a.ID = agent_id;
        a.Name = name;
        state.Touch(a.ID);
        state.PutAgent(a);
      }
      registry::Session s;
      s.ID = id;
      s.NativeID = "native-" + id;
      s.Runtime = "claude";
      s.AgentID = agent_id;
      s.BoundBy = agent_id.empty() ? "adhoc" : "announce";
      s.Cwd = dir_;
      s.StartedAt = now - kHour;
      s.LastEventAt = now - kMinute;
      state.Touch(s.ID);
      state.PutSession(s);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  // The reply line to one request line.
  std::string Ask(const wire::ScratchpadRequest& r) {
    // Replies are matched by their type, not by an id, so one request is sent and answered before
    // the next; an unread reply would be taken for the next one's. Failures use EXPECT because
    // ASSERT cannot be used in a function that returns a value; the caller then gets an empty
    // line.
    Result<std::string> line = json::Encode(r);
    EXPECT_TRUE(line) << line.error().text();
    EXPECT_TRUE(c_->Send(*line));
    auto got = ReadUntil(
        *c_, [](std::string_view l) { return l.starts_with(R"({"type":"scratchpad_result")"); }, kWait);
    EXPECT_TRUE(got) << "no reply to " << *line;
    return got.value_or("");
  }
  wire::ScratchpadResult Answer(const wire::ScratchpadRequest& r) {
    const std::string line = Ask(r);
    // A line that does not decode is reported here and gives a default result, so the caller's own
    // checks still run instead of reading an absent value.
    auto got = wire::DecodeLine<wire::ScratchpadResult>(line);
    EXPECT_TRUE(got) << line;
    return got.value_or(wire::ScratchpadResult{});
  }

  // The next scratchpad update the subscriber reads that holds part.
  std::optional<wire::Scratchpad> NextTopic(std::string_view part) {
    // Updates without part are read and dropped, so calls must follow the order of the changes.
    // The search runs over the raw JSON, so part can be words on the page or a key with its value.
    // The result is empty when nothing matched in time.
    auto line = ReadUntil(
        *sub_, [&](std::string_view l) { return IsUpdate(l, "scratchpad") && l.find(part) != l.npos; }, kWait);
    if (!line) return std::nullopt;
    return kesh::testing::UpdateOf<wire::Scratchpad>(*line);
  }

  // Counts the stored marks of repo_ alone. Pins and kept lines both count: one pin and one kept
  // line give 2.
  size_t Marks() {
    auto m = topics::scratchpad::ScratchpadTables(*E().Reg()).ScratchpadMarks(repo_);
    EXPECT_TRUE(m) << m.error().text();
    return m ? m->size() : 0;
  }

  // Works through a connection of its own to the daemon's registry.db. A trigger made here belongs
  // to the database file, so it also acts on the daemon's writes. A failed ASSERT leaves this
  // helper but does not end the test that called it.
  void RegistrySQL(const std::string& sql) {
    auto db = store::Db::Open(path::Join({d_->state(), "registry.db"}));
    ASSERT_TRUE(db) << db.error().text();
    Status st = (*db)->Exec(sql);
    ASSERT_TRUE(st) << st.error().text();
  }

  // Names repo_ as the repository; cases about another repository or an agent write the request
  // out in full.
  wire::ScratchpadRequest Req(std::string verb, std::string item = "", std::string words = "") const {
    return {.verb = std::move(verb), .repository = repo_, .item = std::move(item), .words = std::move(words)};
  }

  kesh::testing::TempDir home_dir_;
  kesh::testing::TempDir repos_;
  kesh::testing::ScopedEnv env_;
  std::unique_ptr<DaemonHarness> d_;
  std::unique_ptr<testing::SocketClient> sub_;
  std::unique_ptr<testing::SocketClient> c_;
  std::string dir_;
  std::string repo_;
  std::string task_;
};

TEST_F(ScratchpadVerbsSocket, RequestsAndTheirExactAnswers) {
  // Sits exactly on the limit: these 500 characters are pinned, and with one more "w" the 501 are
  // refused.
  const std::string at_most(500, 'w');
  wire::ScratchpadRequest merged = Req("pin", "", "wait for the cache");
  merged.ends = "#12";
  // The accepted pin comes last and is the one row that stores a mark for repo_, so a count of 1
  // after the loop shows that the refusals before it stored nothing.
  const struct {
    const char* name;
    wire::ScratchpadRequest req;
    bool ok;
    std::string detail;
  } cases[] = {
      {"capital verb", Req("Seen"), false, "unknown scratchpad verb Seen"},
      {"spaced verb", Req("seen "), false, "unknown scratchpad verb seen "},
      {"bare remote", {.verb = "pin", .repository = "remote:", .words = "w"}, false,
       "a pin names a repository: its id as Kesh shows it (remote:github.com/owner/name); nothing was pinned"},
      {"another repository", {.verb = "kept", .repository = "remote:github.com/o/other", .item = "said:open"}, false,
       "Kesh does not know the repository remote:github.com/o/other; nothing was changed"},
      {"seen of one never built", {.verb = "seen", .repository = "remote:github.com/o/other"}, true,
       "Kesh has not built this repository's scratchpad yet"},
      {"501 characters", Req("pin", "", at_most + "w"), false, "a pin holds at most 500 characters; nothing was pinned"},
      {"merged pull request", merged, false, "pull request #12 has already closed; nothing was pinned"},
      {"kept of an accepted line", Req("kept", "said:ok"), false, "that line offers no kept; nothing was marked"},
      {"an agent it is not", {.verb = "pin", .repository = repo_, .words = "w", .agent = "reviewer",
                              .session = "ses_build"}, false,
       "Kesh does not know session ses_build as reviewer; nothing was pinned"},
      {"500 characters", Req("pin", "", at_most), true, "Pinned."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const wire::ScratchpadResult r = Answer(c.req);
    EXPECT_EQ(r.ok, c.ok);
    EXPECT_EQ(r.detail, c.detail);
    EXPECT_EQ(r.verb, c.req.verb);
  }
  // Also covers the "seen" row, which is answered ok but pins nothing.
  EXPECT_EQ(Marks(), 1u);
  // The line as the app reads it.
  EXPECT_EQ(Ask(Req("Seen")), R"({"type":"scratchpad_result","ok":false,"verb":"Seen",)"
                              R"("detail":"unknown scratchpad verb Seen"})");
}

TEST_F(ScratchpadVerbsSocket, AFreePinUntilATaskIsRepublishedAtOnceAndNotPinnedTwice) {
  wire::ScratchpadRequest pin = Req("pin", "", "call the bank");
  // The task is still open, so it can end the pin, unlike the merged pull request in the table
  // above.
  pin.ends = task_;
  const wire::ScratchpadResult r = Answer(pin);
  ASSERT_TRUE(r.ok) << r.detail;
  EXPECT_EQ(r.detail, "Pinned, until " + task_ + " closes.");
  EXPECT_EQ(r.repository, repo_);
  // No pass runs: the verb's own republish reaches the subscriber.
  std::optional<wire::Scratchpad> t = NextTopic("call the bank");
  ASSERT_TRUE(t);
  ASSERT_EQ(t->repositories.size(), 1u);
  const wire::ScratchpadSection* pinned = SectionOf(t->repositories[0], "pinned");
  ASSERT_NE(pinned, nullptr);
  ASSERT_EQ(pinned->items.size(), 1u);
  EXPECT_EQ(pinned->items[0].id, r.item);
  EXPECT_EQ(pinned->title, "Pinned");

  // Sent again without a request id, so no receipt answers it: the verb itself finds the equal
  // pin, returns its id and adds no mark.
  const wire::ScratchpadResult again = Answer(pin);
  EXPECT_TRUE(again.ok);
  EXPECT_EQ(again.detail, "Already pinned, until " + task_ + " closes.");
  EXPECT_EQ(again.item, r.item);
  EXPECT_EQ(Marks(), 1u);

  // The agent's pin from the session bound to it.
  wire::ScratchpadRequest agent = Req("pin", "", "check the flags");
  // Name, agent id and session agree with what SetUp registered.
  agent.agent = "reviewer";
  agent.agent_id = "agt_reviewer";
  agent.session = "ses_rev";
  const wire::ScratchpadResult a = Answer(agent);
  ASSERT_TRUE(a.ok) << a.detail;
  EXPECT_EQ(a.detail,
            "Pinned to the app Scratchpad: \u201ccheck the flags\u201d, shown as \u201creviewer, at your word\u201d. "
            "Your owner can unpin it there.");
  // Assigning t destroys the value pinned points into, so the section is looked up again below.
  t = NextTopic("check the flags");
  ASSERT_TRUE(t);
  pinned = SectionOf(t->repositories.at(0), "pinned");
  ASSERT_NE(pinned, nullptr);
  bool shown = false;
  // The owner's pin is in this section too, so the agent's is found by the id from its reply, not
  // by position. The pin part is checked before it is read, since an item may have none.
  for (const wire::ScratchpadItem& i : pinned->items) {
    if (i.id == a.item && i.pin) shown = i.pin->line == "reviewer, at your word";
  }
  EXPECT_TRUE(shown);
}

TEST_F(ScratchpadVerbsSocket, AResentIdIsAnsweredFromItsReceiptAndAFailedWriteKeepsNone) {
  wire::ScratchpadRequest pin = Req("pin", "", "call the bank");
  pin.correlated.id = wire::RequestID("p-1");
  const std::string first = Ask(pin);
  ASSERT_NE(first.find(R"("ok":true)"), std::string::npos) << first;
  ASSERT_NE(first.find(R"("id":"p-1")"), std::string::npos) << first;
  // The whole line is equal, which shows a replay: running the verb again would have said the pin
  // was already there.
  EXPECT_EQ(Ask(pin), first);
  EXPECT_EQ(Marks(), 1u);

  // Makes each insert into scratchpad_marks fail from here until the trigger is dropped, so the
  // next verb fails at its write.
  RegistrySQL("CREATE TRIGGER no_marks BEFORE INSERT ON scratchpad_marks "
              "BEGIN SELECT RAISE(ABORT, 'the disk refused'); END");
  wire::ScratchpadRequest kept = Req("kept", "said:open");
  // The same id goes out twice. Had the failure left a receipt, the second request would get the
  // old refusal back instead of being tried.
  kept.correlated.id = wire::RequestID("k-1");
  const wire::ScratchpadResult failed = Answer(kept);
  EXPECT_FALSE(failed.ok);
  EXPECT_EQ(failed.detail, "Kesh could not save that just now, so nothing changed. Try again in a moment.");
  RegistrySQL("DROP TRIGGER no_marks");
  const wire::ScratchpadResult tried = Answer(kept);
  EXPECT_TRUE(tried.ok) << tried.detail;
  EXPECT_EQ(tried.detail, "Kept. It leaves the list and is named under Kept this week.");
  // The pin and the kept line; the failed attempt left nothing.
  EXPECT_EQ(Marks(), 2u);
}

TEST_F(ScratchpadVerbsSocket, DismissUnpinAndSeenReachTheTopic) {
  const wire::ScratchpadResult d = Answer(Req("dismiss", "said:open"));
  ASSERT_TRUE(d.ok) << d.detail;
  std::optional<wire::Scratchpad> t = NextTopic(R"("dismissed":[{"id":"said:open")");
  ASSERT_TRUE(t);
  // said:open was the section's one line, so the section goes with it instead of staying empty.
  EXPECT_EQ(SectionOf(t->repositories.at(0), "still_open"), nullptr);

  const wire::ScratchpadResult p = Answer(Req("pin", "", "call the bank"));
  ASSERT_TRUE(p.ok) << p.detail;
  // The pin's update must be read before the unpin. The next wait accepts any update with
  // repositories, and would otherwise take this one, where the pin still shows.
  ASSERT_TRUE(NextTopic("call the bank"));
  const wire::ScratchpadResult u = Answer(Req("unpin", p.item));
  EXPECT_TRUE(u.ok);
  EXPECT_EQ(u.detail, "Unpinned.");
  t = NextTopic(R"("repositories")");
  ASSERT_TRUE(t);
  EXPECT_EQ(SectionOf(t->repositories.at(0), "pinned"), nullptr);
  // Has the form of a pin's id, but no pin here has it.
  EXPECT_EQ(Answer(Req("unpin", "pin:0000000000000000")).detail,
            "that pin is not on this scratchpad; nothing was unpinned");

  // The page lists a line first seen by the pass; seen moves the mark there.
  ASSERT_TRUE(topics::scratchpad::ScratchpadTables(*E().Reg()).ScratchpadItems(repo_));
  const wire::ScratchpadResult seen = Answer(Req("seen"));
  EXPECT_TRUE(seen.ok);
  EXPECT_EQ(seen.detail, "");
  t = NextTopic(R"("unseen":false)");
  ASSERT_TRUE(t);
  const wire::ScratchpadRepository& r = t->repositories.at(0);
  EXPECT_EQ(r.notice, "");
  for (const wire::ScratchpadSection& s : r.sections) {
    for (const wire::ScratchpadItem& i : s.items) EXPECT_FALSE(i.new_) << i.id;
  }
  // The mark is stored by repository and login; a time that is not zero shows that one was
  // written.
  Result<Time> through = topics::scratchpad::ScratchpadTables(*E().Reg()).ScratchpadSeen(repo_, "octo");
  ASSERT_TRUE(through);
  EXPECT_FALSE(IsZero(*through));
  const wire::ScratchpadResult twice = Answer(Req("seen"));
  EXPECT_TRUE(twice.ok);
  EXPECT_EQ(twice.detail, "");
  // A second seen with nothing new on the page is accepted, but leaves the stored time exactly as
  // it was.
  EXPECT_EQ(*topics::scratchpad::ScratchpadTables(*E().Reg()).ScratchpadSeen(repo_, "octo"), *through);
}

}  // namespace
}  // namespace kesh::daemon::scratchpad_verbs_cases
