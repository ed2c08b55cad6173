// The Scratchpad's pull-request sections and typed call-offs over a real
// socket: a fake gh answers the pull request's view, the built forge read
// turns its body into sections under the repository's pr_headings setting
// (registry.db), the pull request is stored in outputs.db, the board is a
// real work.db, and the pass's page reaches a subscriber.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/path.h"
#include "base/strconv.h"
#include "daemon/testing/daemon_harness.h"
#include "daemon/testing/topic_lines.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "forge/gh_pr.h"
#include "forge/pr_records.h"
#include "forge/testing/fake_gh.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "outputs/state/records.h"
#include "outputs/store.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "registry/model.h"
#include "topics/scratchpad/tables/tables.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/pass.h"
#include "wire/topics_maps.h"
#include "wire/topics_scratchpad.h"
#include "work/core/requests.h"
#include "work/store.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::IsUpdate;
using testing::ReadUntil;

constexpr Duration kSectionsWait = 60 * kSecond;
// The pull request's key throughout: it is asked of the forge, recorded, set as the detected
// record's Ref and expected as the source's url. Its owner and name match the origin remote set in
// SetUp.
const std::string kPR12 = "https://github.com/acme/kesh/pull/12";

// Fixture that joins four real stores (selection, registry.db, outputs.db and work.db) to one
// checkout. SetUp prepares the repository and its session, File and StorePR add the facts, and
// Page runs the pass and returns what the subscriber got.
class ScratchpadSectionsSocket : public ::testing::Test {
 protected:
  // gh_ is built from a folder of gh_env_, and members are built in the order they are declared,
  // so gh_env_ must stay declared above gh_.
  ScratchpadSectionsSocket() : repos_("/var/tmp"), gh_(gh_env_.Folder("gh")) {}

  void SetUp() override {
    // The fake's folder comes first, so a lookup of gh finds it before any installed one; the
    // system folders stay for tools such as git. PATH and HOME are both set before the engine
    // starts, so it never runs with the user's own values.
    gh_env_.SetPath({gh_.dir(), "/usr/bin", "/bin"});
    env_.Set("HOME", home_dir_.path());
    auto d = DaemonHarness::StartEngine();
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    // The daemon's first full publish must be over before the test changes the state.
    ASSERT_TRUE(d_->server().FullPublished()->WaitFor(kSectionsWait));

    // The path is resolved through symbolic links because it is compared as a plain string with
    // the scanned map's path below. Where /var is itself a link, the unresolved form would not
    // match and repo_ would stay empty.
    dir_ = std::filesystem::canonical(repos_.path()).string() + "/kesh";
    kesh::testing::InitRepo(dir_);
    kesh::testing::Git(dir_, {"remote", "add", "origin", "https://github.com/acme/kesh.git"});
    onboard::Selection sel;
    // The selection is saved before the scan, which is how the checkout comes to be among the
    // scanned maps.
    sel.Confirm({dir_}, "test", SystemClock().Now());
    ASSERT_TRUE(onboard::SaveSelection(d_->state(), sel));
    places::ScanRepos(E(), SystemClock().Now());
    // The maps are read under the engine's lock and only the id is copied out. An ASSERT inside
    // the lambda leaves just the lambda, so the check of repo_ after it is what stops SetUp when
    // there is no map or no match.
    E().WithLock([&] {
      const auto& maps = places::StateOf(E()).mapsRecord;
      ASSERT_TRUE(maps);
      for (const wire::RepositoryMap& m : maps->maps) {
        if (m.path == dir_) repo_ = m.repository_id;
      }
    });
    ASSERT_FALSE(repo_.empty());

    // A conversation of the last hour working in the checkout.
    const Time now = SystemClock().Now();
    registry::Session s;
    s.ID = "ses_app";
    s.NativeID = "native-ses_app";
    s.Runtime = "claude";
    s.BoundBy = "adhoc";
    s.Cwd = dir_;
    s.StartedAt = now - kHour;
    s.LastEventAt = now - kMinute;
    // Ended: the owner's words in a conversation still going are held back.
    s.EndedAt = now;
    // The answer and statement rows name this session by its native id, so it has to be in the
    // registry before a page is made.
    ASSERT_TRUE(E().Reg()->Model().Update([&](registry::State& state) {
      state.Touch(s.ID);
      state.PutSession(s);
    }));
    // The test keeps its own handle on the work.db in the daemon's state folder, and tasks created
    // through it appear on the daemon's page.
    auto writer = work::SQLite::Open(path::Join({d_->state(), "work.db"}), work::Options{});
    ASSERT_TRUE(writer) << writer.error().text();
    work_ = std::move(*writer);
  }

  engine::Engine& E() { return *d_->engine(); }

  // Files a task in the scanned repository and returns its id, or an empty string after a recorded
  // failure, which callers assert against. The filer is ses_filer, not the owner's session; each
  // task needs a key of its own.
  std::string File(const std::string& title, const std::string& key) {
    work::Draft dr;
    dr.Title = title;
    dr.Summary = "It is measured.";
    dr.Assignment = "builder";
    dr.Repository = repo_;
    dr.BySession = "ses_filer";
    dr.IdempotencyKey = key;
    auto t = work_->Create(Context::Background(), dr);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }

  // Pull request #12 as gh describes it, read with the repository's
  // headings and stored with its first detection at opened.
  void StorePR(const std::string& body, const std::vector<std::string>& headings, Time opened) {
    // Quote turns the body into a quoted literal with its line breaks escaped, so a Markdown body
    // of many lines still fits in one JSON string of the fake's answer.
    gh_.Answer({.out = R"({"state":"OPEN","title":"Upload v2","body":)" + Quote(body) +
                       R"(,"createdAt":"2026-01-02T10:00:00Z","author":{"login":"ann"}})"});
    // The headings are applied when the body is read, so the stored record already holds the
    // sections found. They are passed in by the test, apart from the pr_headings setting that the
    // pass reads later.
    auto [pr, st] = outputs::AskForgeContext(Context::Background(), kPR12, headings, false);
    ASSERT_TRUE(st) << st.error().text();
    auto* out = engine::OutputsDb(E().Outputs());
    ASSERT_NE(out, nullptr);
    // Recorded as the daemon's poll records an answer: checked now.
    const Time checked = SystemClock().Now();
    pr.At = checked;
    // The answer and the detection are written in one update, so a pass cannot see the pull
    // request without the time it was first detected.
    Status up = out->Update([&](outputs::State& state) {
      outputs::RecordPRAnswer(state, kPR12, pr, checked);
      // Detected may be absent in a new store. It is created only then, since emplacing over an
      // existing map would drop its entries.
      if (!state.Detected) state.Detected.emplace();
      auto d = std::make_shared<outputs::Detected>();
      d->ID = "out_pr12";
      d->Kind = "pull_request";
      d->Ref = kPR12;
      d->Session = "ses_app";
      // The caller's opening time, not the time of the check. A task counts as filed after the
      // pull request by comparison with it, so the tests put it an hour back.
      d->At = opened;
      (*state.Detected)[d->ID] = d;
      state.Mark("detected", d->ID);
    });
    ASSERT_TRUE(up) << up.error().text();
  }

  // Runs one pass, then reads updates until one contains the given text, passing over those that
  // do not. On a timeout it records the failure and returns an empty repository, so callers still
  // have to assert what they find in it.
  wire::ScratchpadRepository Page(testing::SocketClient& sub, std::string_view part) {
    (void)topics::scratchpad::ScratchpadPass(E(), SystemClock().Now() + kSecond);
    auto line = ReadUntil(
        sub, [&](std::string_view l) { return IsUpdate(l, "scratchpad") && l.find(part) != l.npos; },
        kSectionsWait);
    EXPECT_TRUE(line) << "no scratchpad update holding " << part;
    if (!line) return {};
    const wire::Scratchpad t = kesh::testing::UpdateOf<wire::Scratchpad>(*line);
    EXPECT_EQ(t.repositories.size(), 1u) << *line;
    return t.repositories.empty() ? wire::ScratchpadRepository{} : t.repositories[0];
  }

  // The pointer leads into the repository that was passed in, so that must be a named variable
  // that outlives its use. Null means the page has no section of this kind.
  static const wire::ScratchpadSection* Section(const wire::ScratchpadRepository& r, std::string_view kind) {
    for (const wire::ScratchpadSection& s : r.sections) {
      if (s.kind == kind) return &s;
    }
    return nullptr;
  }

  kesh::testing::TempDir home_dir_;
  kesh::testing::TempDir repos_;
  outputs::ghfake::GHTestEnv gh_env_;
  outputs::ghfake::FakeGH gh_;
  kesh::testing::ScopedEnv env_;
  // Members are destroyed in reverse order, so the work store and the daemon go first, while the
  // environment and the temporary folders they use still exist.
  std::unique_ptr<DaemonHarness> d_;
  std::unique_ptr<work::SQLite> work_;
  std::string dir_;
  std::string repo_;
};

TEST_F(ScratchpadSectionsSocket, AFollowUpItemWaitsAndItsOwnFilingKeepsTheOther) {
  const Time now = SystemClock().Now();
  ASSERT_TRUE(topics::scratchpad::ScratchpadTables(*E().Reg()).PutScratchpadSetting(repo_, "pr_headings", R"(["follow-up"])", now));
  // Filed after the pull request opened, and open.
  const std::string task = File("Add metrics", "metrics");
  ASSERT_FALSE(task.empty());
  // The bullet begins with the task's id: for T-1 it reads "T-1: add metrics". That names the task
  // outright, so the match does not hang on similar words.
  const std::string filed = task + ": add metrics";
  // Three bullets, three outcomes: the first follow-up has no task and waits, the second names its
  // task and is kept, and the one under Notes is left out because that heading is not watched. The
  // opening time an hour back puts the task after it.
  StorePR("Uploads resume.\n\n## Follow-ups\n- retry the upload\n- " + filed + "\n\n## Notes\n- none\n",
          {"follow-up"}, now - kHour);

  auto sub = d_->Subscribe({"scratchpad"}, kSectionsWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const wire::ScratchpadRepository r = Page(*sub, "retry the upload");
  const wire::ScratchpadSection* promise = Section(r, "promise");
  ASSERT_NE(promise, nullptr);
  // Exactly one: neither the filed bullet nor the one under Notes may appear here.
  ASSERT_EQ(promise->waiting.size(), 1u);
  const wire::ScratchpadWaiting& w = promise->waiting[0];
  EXPECT_EQ(w.words, "retry the upload");
  EXPECT_EQ(w.source.label, "Pull request #12 (Upload v2), listed under \"Follow-ups\" \u00b7 open");
  EXPECT_EQ(w.source.kind, "pr_section");
  EXPECT_EQ(w.source.pr, "#12");
  EXPECT_EQ(w.source.url, kPR12);
  EXPECT_EQ(w.check.text, "No task filed after it, and no task mentions it.");
  // A bullet the model has not judged stays under waiting and is not yet an item.
  EXPECT_TRUE(promise->items.empty());

  ASSERT_EQ(r.kept_this_week.size(), 1u);
  // The week's kept list gives the task that settled the bullet, and the headline is the bullet's
  // full text, id included.
  EXPECT_EQ(r.kept_this_week[0].kept_by, task);
  EXPECT_EQ(r.kept_this_week[0].headline, filed);
}

TEST_F(ScratchpadSectionsSocket, ACallOffOfAnOpenTaskStaysStillOpen) {
  const std::string task = File("Rename the flag", "flag");
  ASSERT_FALSE(task.empty());
  const Time at = SystemClock().Now() - kMinute;
  // The statement names the task by its id. Its line id follows from the key: session
  // native-ses_app and UUID u-7 give said:native-ses_app/u-7, the text waited for below.
  ASSERT_TRUE(E().Reg()->OwnerWords().AddOwnerStatements({{.SessionID = "native-ses_app", .UUID = "u-7", .RepoKey = repo_,
                                              .RepoKnown = true, .Cwd = dir_, .Agent = "reviewer", .At = at,
                                              .Words = "please withdraw " + task}},
                                            Time{}));
  auto sub = d_->Subscribe({"scratchpad"}, kSectionsWait);
  ASSERT_TRUE(sub) << sub.error().text();
  const wire::ScratchpadRepository r = Page(*sub, "said:native-ses_app/u-7");
  const wire::ScratchpadSection* open = Section(r, "still_open");
  ASSERT_NE(open, nullptr);
  // A certain call-off of a task still on the board is always shown.
  ASSERT_EQ(open->items.size(), 1u);
  EXPECT_EQ(open->items[0].id, "said:native-ses_app/u-7");
  // The sentence is put together from the task's id, its title and its present state, here ready
  // because nobody has claimed it.
  EXPECT_EQ(open->items[0].headline, "You cancelled " + task + " (Rename the flag), but it is still ready on the board.");
  EXPECT_EQ(open->items[0].check.text, task + " is still ready on the board.");
  // Only the start is compared, since the label goes on after the dot with text this test does not
  // fix.
  EXPECT_TRUE(open->items[0].source.label.starts_with("You wrote this to reviewer \u00b7 ")) << open->items[0].source.label;
}

// A setting that is not a list falls back to the defaults, which watch no
// heading: nothing of the pull request stands.
TEST_F(ScratchpadSectionsSocket, AMalformedHeadingsSettingWatchesNothing) {
  const Time now = SystemClock().Now();
  // Valid JSON, but a single string where a list is expected, so the storing succeeds and the
  // reading of the setting is what gets tested.
  ASSERT_TRUE(topics::scratchpad::ScratchpadTables(*E().Reg()).PutScratchpadSetting(repo_, "pr_headings", R"("follow-up")", now));
  // The body is still read with the right heading, so the stored pull request does hold a matching
  // section. Only the setting can keep it off the page.
  StorePR("## Follow-ups\n- retry the upload\n", {"follow-up"}, now - kHour);
  auto sub = d_->Subscribe({"scratchpad"}, kSectionsWait);
  ASSERT_TRUE(sub) << sub.error().text();
  // With no line expected, the repository's id is the one text known to be on the page.
  const wire::ScratchpadRepository r = Page(*sub, repo_);
  EXPECT_EQ(Section(r, "promise"), nullptr);
  // A failed read would also give no promise section, because Page then returns an empty
  // repository. This exact sentence proves that a real page arrived.
  EXPECT_EQ(r.empty, "Nothing you might forget in kesh.");
}

}  // namespace
}  // namespace kesh::daemon
