/*
 * Checks the onboarding topic from its small parts up to the whole: the writes sentence, the
 * earliest session, the repositories part and then OnboardPicks over sessions, outputs, teams and
 * workspaces. Three builders make the candidates and the answered selection by hand, so the
 * ReposPart tests need no disk, while the tests of folding and of the lead make checkouts in a
 * temporary folder. Times hang on one fixed instant, which lets ages and the next change by the
 * clock be compared exactly. The last test plays random registry changes and holds the topic built
 * from kept session folders against one built afresh.
 */
#include "topics/onboard/picks.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>

#include "onboard/candidates.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"
#include "topics/onboard/onboard.h"
#include "registry/model.h"
#include "registry/state_memo.h"

namespace kesh::topics::onboard {
namespace {

namespace ob = kesh::onboard;

const Time kT0 = FromUnix(1767225600);

// Excluded stays empty, which is what puts the candidate among the offered ones; a declared count
// above zero also makes it preselected, so 2 starts selected and 0 does not.
ob::Candidate Offered(std::string path, int64_t declared, int64_t charters, int64_t sessions) {
  return {.Path = std::move(path),
          .Sessions = sessions,
          .LastActivity = kT0,
          .Declared = declared,
          .Charters = charters,
          .Preselected = declared > 0};
}

// A non-empty reason keeps the candidate out of the offered list; ReposPart only counts it, with
// its sessions, in the group of that reason.
ob::Candidate Left(std::string path, std::string_view reason, int64_t sessions) {
  return {.Path = std::move(path), .Sessions = sessions, .Excluded = std::string(reason)};
}

// The answer of an owner who was asked at kT0. With both lists empty it still counts as asked,
// since asked_at is set whatever was chosen.
ob::Selection Asked(std::vector<std::string> selected, std::vector<std::string> declined = {}) {
  ob::Selection s;
  s.version = 1;
  s.Confirm(selected, "terminal", kT0);
  s.Decline(declined, kT0);
  s.asked_at = kT0;
  s.asked_by = "terminal";
  return s;
}

TEST(OnboardWrites, OneSentenceByCharterCount) {
  const struct {
    int64_t charters;
    std::string sentence;
  } cases[] = {
      {0, "a corrections file if you correct its agent map, and nothing else"},
      {1,
       "a marked block in 1 agent charter here — and a corrections file if you correct its "
       "agent map — and nothing else"},
      {3,
       "a marked block in 3 agent charters here — and a corrections file if you correct its "
       "agent map — and nothing else"},
  };
  // 0, 1 and 3 cover the three wordings: no charter clause, the singular and the plural.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.charters);
    EXPECT_EQ(OnboardWrites(c.charters), std::vector<std::string>{c.sentence});
  }
}

TEST(EarliestSession, TheEarliestStartThatIsNotTheSystemsOwn) {
  EXPECT_TRUE(IsZero(EarliestSession(nullptr)));
  registry::State st;
  auto add = [&](std::string id, std::string native, Time at) {
    auto s = std::make_shared<registry::Session>();
    s->ID = std::move(id);
    s->NativeID = std::move(native);
    s->StartedAt = at;
    st.Sessions[s->ID] = s;
  };
  // Both of the system's own sessions start before the others, so missing either mark would give
  // 30 or 20 hours before kT0 in place of 2. One is marked by its native id, the other by its
  // session id, as Ours may hold either. The unstarted one has a zero time, which must not win as
  // the smallest.
  add("ses_own_native", "n-own", kT0 - 30 * kHour);
  add("ses_own_id", "n-2", kT0 - 20 * kHour);
  add("ses_unstarted", "n-3", Time{});
  add("ses_late", "n-4", kT0);
  add("ses_early", "n-5", kT0 - 2 * kHour);
  st.Ours["n-own"] = true;
  st.Ours["ses_own_id"] = true;
  EXPECT_EQ(EarliestSession(&st), kT0 - 2 * kHour);
  // What remains is the system's own sessions and the one that never started, so there is no
  // earliest start to give.
  st.Sessions.erase("ses_early");
  st.Sessions.erase("ses_late");
  EXPECT_TRUE(IsZero(EarliestSession(&st)));
}

TEST(ReposPart, WhyAndSelectedFollowTheAnswer) {
  const std::vector<ob::Candidate> cands = {
      Offered("/h/declares", 2, 2, 5),
      Offered("/h/found", 0, 0, 1),
  };
  // Before the owner is asked: selected is the preselection.
  wire::OnboardRepos before = ReposPart(cands, ob::Selection{}, "/h");
  ASSERT_EQ(before.candidates.size(), 2u);
  EXPECT_TRUE(IsZero(before.asked_at));
  EXPECT_EQ(before.asked_by, "");
  // An empty selection has a zero asked_at, so the preselection decides: the declaring repository
  // is selected, the found one is not.
  for (const wire::OnboardCandidate& c : before.candidates) EXPECT_EQ(c.selected, c.preselected);
  EXPECT_EQ(before.candidates[0].why, "declares");
  EXPECT_EQ(before.candidates[1].why, "found");
  EXPECT_EQ(before.candidates[0].display, "~/declares");
  EXPECT_EQ(before.candidates[0].reads.size(), 3u);
  EXPECT_EQ(before.candidates[0].writes, OnboardWrites(2));

  // Once asked: the ticked one is "ticked", the declined one is no longer
  // selected even though it declares agents.
  wire::OnboardRepos after = ReposPart(cands, Asked({"/h/found"}, {"/h/declares"}), "/h");
  EXPECT_EQ(after.asked_at, kT0);
  EXPECT_EQ(after.asked_by, "terminal");
  EXPECT_FALSE(after.candidates[0].selected);
  // The reason does not follow the tick here: a declined repository that declares agents still
  // says so, while the merely found one changes from "found" to "ticked".
  EXPECT_EQ(after.candidates[0].why, "declares");
  EXPECT_TRUE(after.candidates[1].selected);
  EXPECT_EQ(after.candidates[1].why, "ticked");
}

TEST(ReposPart, LeftOutGroupsInTheFixedOrderAndSeenSinceInstall) {
  // The plain folder comes first in the input, yet its group must come out second, so the order of
  // the groups cannot be the order of arrival. The two temporary folders fold into one group with
  // 4 + 1 = 5 sessions over 2 folders.
  const std::vector<ob::Candidate> cands = {
      Left("/h/plain", ob::kExcludedNotRepo, 7),
      Left("/tmp/a", ob::kExcludedTemporary, 4),
      Offered("/h/r", 0, 0, 1),
      Left("/tmp/b", ob::kExcludedTemporary, 1),
  };
  ob::Selection sel = Asked({});
  sel.seen.push_back({.path = "/h/new", .first_seen = kT0 + kHour});
  wire::OnboardRepos r = ReposPart(cands, sel, "/h");
  ASSERT_EQ(r.candidates.size(), 1u);
  ASSERT_EQ(r.excluded.size(), 2u);
  EXPECT_EQ(r.excluded[0], (wire::OnboardExcluded{"temporary directory", 5, 2}));
  EXPECT_EQ(r.excluded[1], (wire::OnboardExcluded{"not a repository", 7, 1}));
  ASSERT_EQ(r.seen_since_install.size(), 1u);
  EXPECT_EQ(r.seen_since_install[0],
            (wire::OnboardSeen{.path = "/h/new", .display = "~/new", .first_seen = kT0 + kHour}));
}

TEST(OnboardPicks, PicksOnceAskedAndTheFlipOfAPublishedDocument) {
  PicksInputs in;
  in.now = kT0;
  in.home = "/h";
  auto outputs = std::make_shared<wire::Outputs>();
  wire::Output doc;
  doc.kind = "document";
  doc.announced = true;
  // A day old at kT0, the document is inside its seven days, so the clock alone will change the
  // topic later.
  doc.created_at = kT0 - 24 * kHour;
  outputs->outputs.push_back(doc);
  in.outputs = outputs;

  Picks never = OnboardPicks(in);
  EXPECT_TRUE(never.picks.empty());
  EXPECT_EQ(never.topic.generated_at, kT0);
  // The install report around the picks: its opening and its three slots.
  ASSERT_TRUE(never.topic.opening);
  EXPECT_EQ(never.topic.opening->read, 0);
  EXPECT_EQ(never.topic.three.size(), 3u);
  EXPECT_EQ(never.topic.reads.size(), 4u);
  ASSERT_TRUE(never.topic.repos);
  // The document still counts at exactly seven days old, so the change falls one nanosecond after
  // that: kT0 - 24 h + 168 h, six days after kT0, plus the nanosecond.
  EXPECT_EQ(never.flip, kT0 - 24 * kHour + 7 * 24 * kHour + kNanosecond);

  // Given as b then a, to show that the picks come out sorted and not in the order of the answer.
  in.selection = std::make_shared<const ob::Selection>(Asked({"/r/b", "/r/a"}));
  in.assets = wire::OnboardAssets{.icons = 2, .charts = 1};
  Picks asked = OnboardPicks(in);
  EXPECT_EQ(asked.picks, (std::vector<std::string>{"/r/a", "/r/b"}));
  ASSERT_TRUE(asked.topic.assets);
  EXPECT_EQ(asked.topic.assets->icons, 2);
}

TEST(OnboardPicks, TheLeadEachCandidatesFactAndTheDoneRecord) {
  kesh::testing::TempDir d("/var/tmp");
  // FolderCanonical resolves symbolic links, so home has to be resolved as well; otherwise the
  // checkouts might not lie under it by name and would not show as "~/...".
  const std::string home = std::filesystem::canonical(d.path()).string();
  auto reg = std::make_shared<registry::State>();
  const struct {
    std::string rel;
    Duration ago;
  } sessions[] = {{"src/a", 30 * kSecond}, {"src/b", 3 * kHour}, {"code/c", 72 * kHour}};
  for (const auto& s : sessions) {
    // Checkouts on disk, because the folding and the candidates read the file system.
    kesh::testing::InitRepo(home + "/" + s.rel);
    auto ses = std::make_shared<registry::Session>();
    ses->ID = "ses_" + s.rel;
    ses->Cwd = home + "/" + s.rel;
    ses->StartedAt = kT0 - s.ago;
    reg->Sessions[ses->ID] = ses;
  }
  PicksInputs in;
  in.now = kT0;
  in.home = home;
  in.registry = reg;
  in.canonical = FolderCanonical;
  Picks p = OnboardPicks(in);
  ASSERT_TRUE(p.topic.repos);
  EXPECT_EQ(p.topic.repos->lead,
            "Kesh found 3: 2 in ~/src and 1 in ~/code. Select the ones Kesh should show, or add "
            "one Kesh missed.");
  std::map<std::string, std::string> facts;
  for (const wire::OnboardCandidate& c : p.topic.repos->candidates) facts[c.display] = c.fact;
  EXPECT_EQ(facts, (std::map<std::string, std::string>{{"~/src/a", "work just now"},
                                                       {"~/src/b", "work 3 h ago"},
                                                       {"~/code/c", "work 3 days ago"}}));
  // The flip is the soonest change among the facts. The session is 30 seconds old, so 30 more
  // complete its first minute, long before the facts given in hours or days move on.
  EXPECT_EQ(p.flip, kT0 + 30 * kSecond);  // ~/src/a turns "1 min ago"
  EXPECT_FALSE(p.topic.done);

  // Asked, with ~/src/a ticked and two workspaces kept.
  in.selection = std::make_shared<const ob::Selection>(Asked({home + "/src/a"}));
  // Four entries but three repositories: o/b and o/B differ only in case and count once, which
  // gives a, b and c in the two workspaces.
  in.kept = {{"ws:1", "Core", {"remote:h.com/o/a", "remote:h.com/o/b"}, std::nullopt},
             {"ws:2", "Site", {"remote:h.com/o/B", "remote:h.com/o/c"}, std::nullopt}};
  // The tag needs both this and the next line: pathIDs turns the checkout's path into a repository
  // id, and the team holding that id gives "team Core".
  in.teams = {{"t1", "Core", {"remote:h.com/o/a"}}};
  in.pathIDs = {{home + "/src/a", "remote:h.com/o/a"}};
  p = OnboardPicks(in);
  ASSERT_TRUE(p.topic.done);
  EXPECT_EQ(p.topic.done->title, "Kesh is watching 3 repositories in 2 workspaces.");
  ASSERT_TRUE(p.topic.done->next);
  EXPECT_EQ(p.topic.done->next->command, "kesh run setup");
  EXPECT_EQ(p.topic.done->next->path, home + "/src/a");
  for (const wire::OnboardCandidate& c : p.topic.repos->candidates) {
    if (c.display != "~/src/a") continue;
    EXPECT_EQ(c.fact, "work just now");
    EXPECT_EQ(c.tag, "team Core");
  }
  EXPECT_EQ(p.topic.repos->asked_by, "terminal");
}

TEST(FolderCanonical, FoldsToTheCheckoutWithoutGit) {
  kesh::testing::TempDir d;
  const std::string real = std::filesystem::canonical(d.path()).string();
  const std::string repo = real + "/repo";
  kesh::testing::InitRepo(repo);
  std::filesystem::create_directories(repo + "/src/deep");
  std::filesystem::create_directory_symlink(repo + "/src", real + "/link");
  std::filesystem::create_directories(real + "/plain");
  // The link points at repo/src, so link/deep is really repo/src/deep and folds to repo. A folder
  // outside any checkout stays itself, and an empty path stays empty.
  const struct {
    std::string in, out;
  } cases[] = {
      {repo + "/src/deep", repo},
      {real + "/link/deep", repo},
      {repo + "/gone", repo + "/gone"},  // not on disk: not folded
      {real + "/plain", real + "/plain"},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(FolderCanonical(c.in), c.out);
  }
}

// The folders kept from one registry state give the topic a fresh walk
// gives, over random moves of the sessions, the system's own marks and
// states given again, copied or freed.
TEST(OnboardPicks, KeptFoldersEqualFreshOverRandomMoves) {
  kesh::testing::TempDir d;
  const std::string root = std::filesystem::canonical(d.path()).string();
  std::filesystem::create_directories(root + "/repo/.git");
  std::filesystem::create_directories(root + "/plain");
  const std::string scratch = root + "/scratch";
  auto saved_temp = ob::IsTemporary();
  // The test's root itself lies under the system's temporary folder, so the usual rule would leave
  // out all its folders. Here only those under scratch count as temporary. The rule is shared by
  // the whole process, hence the copy put back at the end.
  ob::IsTemporary() = [scratch](std::string_view p) { return std::string(p).starts_with(scratch); };
  // Two spellings of the checkout, one that has no canonical form.
  const std::vector<std::string> folders = {root + "/repo", root + "/repo/.", root + "/plain",
                                            root + "/gone", scratch + "/x", "nowhere", ""};
  // Works on the text alone: "/repo/." loses its last two characters and meets "/repo", and
  // "nowhere" gives the empty string.
  const CanonicalFn canonical = [](std::string_view p) -> std::string {
    if (p == "nowhere") return "";
    std::string s(p);
    if (s.ends_with("/.")) s.resize(s.size() - 2);
    return s;
  };
  // A fixed seed, so a failing step number can be reached again by running the test once more.
  std::mt19937 rng(104);
  const auto pick = [&rng](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  auto st = std::make_shared<registry::State>();
  std::shared_ptr<const registry::State> cur = st;
  registry::StateMemo<SessionFolders> memo;
  int kept = 0;
  for (int step = 0; step < 2000; step++) {
    SCOPED_TRACE(step);
    const std::string id = "ses_" + std::to_string(pick(10));
    // Each change goes into a copy, since a state already handed to the memo must not change under
    // it. The copy shares its sessions, so a move below puts in a new session and does not edit
    // the old one.
    auto next = cur ? std::make_shared<registry::State>(*cur) : std::make_shared<registry::State>();
    switch (pick(8)) {
      case 0:
      case 1: {
        auto s = std::make_shared<registry::Session>();
        s->ID = id;
        s->NativeID = "n" + id;
        s->Cwd = folders[size_t(pick(int(folders.size())))];
        s->StartedAt = pick(4) == 0 ? Time{} : kT0 + pick(100) * kMinute;
        next->Sessions[id] = std::move(s);
        break;
      }
      case 2: next->Sessions.erase(id); break;
      case 3: {
        const std::string mark = pick(2) == 0 ? "n" + id : id;
        // Toggles the mark: erase returns 0 when it was absent, and only then is it set.
        if (!next->Ours.erase(mark)) next->Ours[mark] = true;
        break;
      }
      case 4: next = nullptr; break;  // the same state again
      case 5: cur.reset(); break;      // freed: the next may take its address
      default: break;                  // an equal state of its own
    }
    // Holds the replaced state until the step ends, so an empty state made just below cannot get
    // its address. After case 5 this is null and the address is free to be used again.
    std::shared_ptr<const registry::State> was = cur;
    if (next) cur = std::move(next);
    // Now and then there is no state at all, or a new empty one, so sessions start over from
    // nothing during the run.
    if (pick(20) == 0) cur = nullptr;
    if (!cur && pick(2) == 0) cur = std::make_shared<registry::State>();
    PicksInputs in;
    // Later than any start drawn above, the latest being kT0 + 99 minutes.
    in.now = kT0 + 200 * kMinute;
    in.home = root;
    in.cwd = pick(3) == 0 ? root + "/plain" : "";
    in.canonical = canonical;
    in.registry = cur;
    int made = 0;
    // The lambda runs only when the memo has nothing kept for this state, so made tells a reuse
    // from a new walk. The result is borrowed, and is used before the memo is asked again.
    in.folders = &memo.Of(cur, [&made](const registry::State* s) {
      ++made;
      return SessionFoldersOf(s);
    });
    if (made == 0) ++kept;
    const Picks got = OnboardPicks(in);
    // Without folders OnboardPicks walks the sessions itself, which gives the answer to compare
    // with.
    in.folders = nullptr;
    const Picks fresh = OnboardPicks(in);
    ASSERT_EQ(got.topic, fresh.topic);
    ASSERT_EQ(got.flip, fresh.flip);
  }
  ob::IsTemporary() = saved_temp;
  // Guards the test itself: a memo that never reused anything would pass each comparison. Case 4
  // alone comes up in about one step of eight, near 250 of the 2000.
  EXPECT_GT(kept, 200);
}

}  // namespace
}  // namespace kesh::topics::onboard
