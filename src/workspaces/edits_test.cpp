/*
 * Exercises the edits and lookups of a workspace Store in memory, with no file involved. An edit
 * returns a new Store or an error, so the tests build a store with Ws and With, apply an edit at
 * kNow, and check the result and often the untouched input as well. Refused tells a refusal, whose
 * exact sentence is compared, from a plain error such as a failing random source. The later tests
 * cover lookups across workspaces, name folding and the small helpers under the edits.
 */
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "workspaces/internal/store_internal.h"
#include "workspaces/store.h"

namespace kesh::workspaces {
namespace {

// kThen is 2026-01-01 00:00 UTC and kNow is one hour and 500 nanoseconds later. They differ in
// offset too, so one cannot pass for the other.
const LocalTime kThen{FromUnix(1767225600), 3600};
const LocalTime kNow{FromUnix(1767229200, 500), -7 * 3600};

constexpr const char* kA = "remote:github.com/o/a";
constexpr const char* kB = "remote:github.com/o/b";
constexpr const char* kC = "remote:github.com/o/c";

// Created and Updated both start at kThen, so after an edit at kNow a test can tell which of the
// two stamps moved.
Workspace Ws(std::string key, std::string name, std::vector<std::string> repos,
             std::optional<Mirror> mirror = std::nullopt) {
  return {std::move(key), std::move(mirror), std::move(name), std::move(repos), kThen, kThen};
}

Store With(std::vector<Workspace> list) {
  Store s;
  s.Version = 1;
  s.Workspaces = std::move(list);
  return s;
}

// The refusal's sentence; fails the test for success or a plain error.
std::string Refused(const Result<Store>& r) {
  if (r) {
    // ADD_FAILURE does not end the test, so an empty string goes back to the caller, where a
    // comparison with a real sentence fails as well.
    ADD_FAILURE() << "the edit succeeded";
    return "";
  }
  const Refusal* refusal = RefusalOf(r.error());
  if (refusal == nullptr) {
    ADD_FAILURE() << "a plain error: " << r.error().text();
    return "";
  }
  EXPECT_EQ(r.error().text(), refusal->sentence) << "the error's text is the sentence";
  return refusal->sentence;
}

// The sentences show which rule is checked first when several are broken: name, then repositories,
// then a clash of names, then the key. "MY APP" under the unknown key ws:0000dead gets the clash
// and not the missing workspace.
TEST(WorkspacesSave, RefusalsComeInOrderAndLeaveTheStoreAlone) {
  const Store s = With({Ws("ws:00000001", "my app", {kA})});
  const Store before = s;
  // The clash with "my app" ignores case, outer blanks and the width of inner gaps, but the
  // sentence quotes the name merely trimmed, so " My  App " is reported with both inner spaces.
  struct Case {
    const char* key;
    const char* name;
    std::vector<std::string> repos;
    const char* want;
  } cases[] = {
      {"", "  ", {kA}, "A workspace needs a name."},
      {"", "", {}, "A workspace needs a name."},
      {"", "New", {"", "  "}, "Select at least one repository."},
      {"", "New", {}, "Select at least one repository."},
      {"", " My  App ", {kB}, "Two workspaces are named My  App."},
      {"ws:0000dead", "MY APP", {kB}, "Two workspaces are named MY APP."},
      {"ws:0000dead", "Other", {kB}, "That workspace is no longer here."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Refused(s.SaveWorkspace(c.key, c.name, c.repos, kNow)), c.want);
  }
  EXPECT_EQ(s, before);
}

TEST(WorkspacesSave, ANewWorkspaceIsMintedAndAppended) {
  const Store s = With({Ws("ws:00000001", "First", {kA})});
  // An empty key asks for a new workspace. Repositories are compared trimmed and without regard to
  // case, and the first spelling wins: " remote:x" stays with its leading space, "REMOTE:X" goes
  // as its repeat, and the blank entry goes too.
  Result<Store> r = s.SaveWorkspace("", " Second ", {" remote:x", "REMOTE:X", "", kB}, kNow);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_EQ(r->Workspaces.size(), 2u);
  EXPECT_EQ(r->Workspaces[0], s.Workspaces[0]);
  const Workspace& w = r->Workspaces[1];
  EXPECT_TRUE(std::regex_match(w.Key, std::regex("ws:[0-9a-f]{8}"))) << w.Key;
  EXPECT_EQ(w.Name, "Second");
  EXPECT_EQ(w.Repositories, (std::vector<std::string>{" remote:x", kB}));
  EXPECT_EQ(w.Created, kNow);
  EXPECT_EQ(w.Updated, kNow);
  EXPECT_FALSE(w.Mirror.has_value());
}

TEST(WorkspacesSave, RenamingUnderItsOwnKeyKeepsKeyAndCreation) {
  const Store s = With({Ws("ws:00000001", "my app", {kA}, Mirror{"github", kA}),
                        Ws("ws:00000002", "Other", {kB})});
  // "my app" and "My App" fold to the same name, so this passes only if the clash check leaves out
  // the workspace being saved.
  Result<Store> r = s.SaveWorkspace("ws:00000001", "My App", {kA, kC}, kNow);
  ASSERT_TRUE(r) << r.error().text();
  const Workspace& w = r->Workspaces[0];
  EXPECT_EQ(w.Key, "ws:00000001");
  EXPECT_EQ(w.Name, "My App");
  EXPECT_EQ(w.Created, kThen);
  EXPECT_EQ(w.Updated, kNow);
  EXPECT_EQ(w.Mirror, (Mirror{"github", kA})) << "a setting whose target stays is kept";
  EXPECT_EQ(r->Workspaces[1], s.Workspaces[1]);
}

TEST(WorkspacesSave, AFailingRandomSourceIsAPlainError) {
  const Store s = With({});
  RandomFn real = RandomSource();
  // RandomSource returns a reference to a shared function, so this assignment changes what MintKey
  // draws from until it is put back.
  RandomSource() = [](std::span<uint8_t>) -> Status {
    return Fail(Code::kUnavailable, "getrandom: no entropy");
  };
  Result<Store> r = s.SaveWorkspace("", "App", {kA}, kNow);
  Result<std::string> key = MintKey();
  // The real source is restored before the assertions, because a failed ASSERT returns from the
  // test and would leave the failing source in place for the tests after it.
  RandomSource() = real;
  ASSERT_FALSE(r);
  EXPECT_EQ(RefusalOf(r.error()), nullptr);
  EXPECT_EQ(r.error().text(), "getrandom: no entropy");
  EXPECT_FALSE(key);
  EXPECT_TRUE(s.Workspaces.empty());
}

TEST(WorkspacesMirror, SettingsAreCheckedAndWordedByTheirChange) {
  const Store s = With({Ws("ws:00000001", "App", {kA, kB}), Ws("ws:00000002", "Solo", {kC}),
                        Ws("ws:00000003", "Lab", {"remote:gitlab.com/o/r", "git:/src/local"})});
  // The store must be spelled exactly "github", while the target is matched trimmed and without
  // regard to case. An empty target is accepted for Solo, which has a single repository to pick,
  // and refused for App, which has two. With "off" the target is not checked: kC is not even in
  // App.
  struct Case {
    const char* key;
    const char* store;
    const char* target;
    const char* save_refusal;  // empty: accepted
    const char* set_refusal;
  } cases[] = {
      {"ws:00000001", "github", "", "Choose a target repository for App; nothing was saved.",
       "Choose a target repository for App; the mirror setting has not changed."},
      {"ws:00000001", "GitHub", kA,
       "Mirror tasks to \"GitHub\" is not available in this build. Nothing was saved.",
       "Mirror tasks to \"GitHub\" is not available in this build. The setting for App has not "
       "changed."},
      {"ws:00000001", "github", kC, "remote:github.com/o/c is not a repository in App.",
       "remote:github.com/o/c is not a repository in App."},
      {"ws:00000003", "github", "REMOTE:gitlab.com/o/r",
       "o/r is on gitlab.com, not GitHub. Tasks can only be mirrored to a repository on "
       "github.com. Choose another, or set mirroring off.",
       "o/r is on gitlab.com, not GitHub. Tasks can only be mirrored to a repository on "
       "github.com. Choose another, or set mirroring off."},
      {"ws:00000003", "github", "git:/src/local",
       "local is not on GitHub. Tasks can only be mirrored to a repository on github.com. Choose "
       "another, or set mirroring off.",
       "local is not on GitHub. Tasks can only be mirrored to a repository on github.com. Choose "
       "another, or set mirroring off."},
      {"ws:00000002", "github", "", "", ""},
      {"ws:00000001", "github", " Remote:GitHub.com/o/b ", "", ""},
      {"ws:00000001", "off", kC, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.store + " " + c.target);
    // The stored name and repositories are passed back unchanged, so the save and SetMirror differ
    // from the old state only in the mirror and the time, and can be compared with each other.
    const Workspace ws = *s.Workspace(c.key);
    Result<Store> saved =
        s.SaveWorkspaceWithMirror(c.key, ws.Name, ws.Repositories, Mirror{c.store, c.target}, kNow);
    Result<Store> set = s.SetMirror(c.key, c.store, c.target, kNow);
    if (*c.save_refusal != '\0') {
      EXPECT_EQ(Refused(saved), c.save_refusal);
      EXPECT_EQ(Refused(set), c.set_refusal);
      continue;
    }
    ASSERT_TRUE(saved) << saved.error().text();
    ASSERT_TRUE(set) << set.error().text();
    const Workspace got = *set->Workspace(c.key);
    EXPECT_EQ(saved->Workspace(c.key)->Mirror, got.Mirror);
    EXPECT_EQ(got.Updated, kNow);
    EXPECT_EQ(got.Created, kThen);
    if (std::string(c.store) == "off") {
      EXPECT_EQ(got.Mirror, (Mirror{"off", ""})) << "off drops whatever target was given";
    } else {
      ASSERT_TRUE(got.Mirror.has_value());
      EXPECT_EQ(got.Mirror->Store, "github");
      EXPECT_TRUE(On(got.Mirror));
      // The member as the workspace spells it, not as typed.
      EXPECT_EQ(got.Mirror->Target, ws.Repositories[ws.Repositories.size() == 1 ? 0 : 1]);
    }
  }
  EXPECT_EQ(Refused(s.SetMirror("ws:0000dead", "off", "", kNow)), "That workspace is no longer here.");
}

TEST(WorkspacesMirror, SharedRepositoriesMustAgreeOnTheTarget) {
  // Web and Api share kB, and Web mirrors to kA. Api is therefore refused kC, and refused kB too,
  // although kB is the shared repository itself.
  const Store s = With({Ws("ws:00000001", "Web", {kA, kB}, Mirror{"github", kA}),
                        Ws("ws:00000002", "Api", {kB, kC})});
  const std::string want =
      "b is also in the workspace Web on this machine, which mirrors its tasks to GitHub issues in "
      "o/a. Api would send them to o/c. Match Web here, or change Web first.";
  EXPECT_EQ(Refused(s.SetMirror("ws:00000002", "github", kC, kNow)), want);
  EXPECT_EQ(Refused(s.SaveWorkspaceWithMirror("ws:00000002", "Api", {kB, kC},
                                              Mirror{"github", kC}, kNow)),
            want);
  EXPECT_TRUE(s.SetMirror("ws:00000002", "github", kB, kNow).has_value() == false)
      << "o/b is not what Web mirrors to";
  // Mirroring to the same repository, or not at all, is fine.
  const Store same = With({Ws("ws:00000001", "Web", {kA, kB}, Mirror{"github", kB}),
                           Ws("ws:00000002", "Api", {kB, kC})});
  EXPECT_TRUE(same.SetMirror("ws:00000002", "github", " " + std::string(kB), kNow));
  // A mirror that is off sends tasks nowhere, so it cannot disagree with Web's target.
  EXPECT_TRUE(s.SetMirror("ws:00000002", "off", "", kNow));
  // A plain save of a live workspace is checked too.
  const Store both = With({Ws("ws:00000001", "Web", {kA}, Mirror{"github", kA}),
                           Ws("ws:00000002", "Api", {kC}, Mirror{"github", kC})});
  // Web and Api share nothing until this save adds kA to Api. That sets Api's live target kC
  // against Web's kA, though the mirror itself was not edited.
  EXPECT_EQ(Refused(both.SaveWorkspace("ws:00000002", "Api", {kC, kA}, kNow)),
            "a is also in the workspace Web on this machine, which mirrors its tasks to GitHub issues "
            "in o/a. Api would send them to o/c. Match Web here, or change Web first.");
}

TEST(WorkspacesMirror, APlainSaveKeepsDropsOrRefusesTheSetting) {
  const Store live = With({Ws("ws:00000001", "App", {kA, kB}, Mirror{"github", kA})});
  // Leaving kA out would strand the live target outside the workspace, so the save is refused and
  // the setting is not quietly cleared.
  EXPECT_EQ(Refused(live.SaveWorkspace("ws:00000001", "App", {kB}, kNow)),
            "App mirrors tasks to a; move it back or turn the mirror off first.");

  Result<Store> off = live.SetMirror("ws:00000001", "off", "", kNow);
  ASSERT_TRUE(off);
  EXPECT_EQ(off->Workspaces[0].Mirror, (Mirror{"off", ""}));
  // kA is still a member here, so the setting goes because it is off and not because its target
  // left.
  Result<Store> kept = off->SaveWorkspace("ws:00000001", "App", {kA}, kNow);
  ASSERT_TRUE(kept);
  EXPECT_FALSE(kept->Workspaces[0].Mirror.has_value()) << "an off setting goes at a plain save";
  Result<Store> dropped = off->SaveWorkspace("ws:00000001", "App", {kB}, kNow);
  ASSERT_TRUE(dropped) << dropped.error().text();
  EXPECT_FALSE(dropped->Workspaces[0].Mirror.has_value());
  EXPECT_EQ(off->Workspaces[0].Mirror, (Mirror{"off", ""})) << "the given store is untouched";

  // A live setting without a target counts as none.
  const Store odd = With({Ws("ws:00000001", "App", {kA}, Mirror{"github", ""})});
  // The list loses the old repository just as in the refused save at the top of the test, but
  // without a target there is nothing to strand.
  Result<Store> r = odd.SaveWorkspace("ws:00000001", "App", {kB}, kNow);
  ASSERT_TRUE(r);
  EXPECT_FALSE(r->Workspaces[0].Mirror.has_value());
}

TEST(WorkspacesDelete, RemovesEveryWorkspaceOfTheKeyOnly) {
  Store s = With({Ws("ws:00000001", "A", {kA}), Ws("ws:00000002", "B", {kB}),
                  Ws("ws:00000001", "A again", {kC})});
  s.Added.push_back({kA, "/src/a", kThen});
  // Workspace keys are matched exactly, unlike names and repositories, so the capital spelling
  // finds nothing.
  EXPECT_EQ(Refused(s.DeleteWorkspace("WS:00000001")), "That workspace is no longer here.");
  // Two records carry this key and both go, leaving B. The Added folder for kA stays, although the
  // workspace that held kA is gone.
  Result<Store> r = s.DeleteWorkspace("ws:00000001");
  ASSERT_TRUE(r);
  ASSERT_EQ(r->Workspaces.size(), 1u);
  EXPECT_EQ(r->Workspaces[0].Name, "B");
  EXPECT_EQ(r->Added, s.Added);
  EXPECT_EQ(s.Workspaces.size(), 3u);
}

TEST(WorkspacesPicker, KeepUnkeepAndDismiss) {
  Store s = With({});
  s.Kept.push_back({"remote:x", kThen});
  // Kept ids match trimmed and without regard to case. The equality below also shows that the old
  // record keeps its kThen stamp and is not renewed to kNow.
  Result<Store> same = s.Keep(" Remote:X ", kNow);
  ASSERT_TRUE(same);
  EXPECT_EQ(*same, s) << "already kept: nothing to do";
  EXPECT_EQ(Refused(s.Keep("  ", kNow)), "Kesh does not recognise that repository.");

  Result<Store> more = s.Keep(" Remote:Y ", kNow);
  ASSERT_TRUE(more);
  ASSERT_EQ(more->Kept.size(), 2u);
  EXPECT_EQ(more->Kept[1], (Kept{" Remote:Y ", kNow})) << "kept as given, untrimmed";
  // A second spelling is put in directly, since Keep would treat it as already kept. Unkeep then
  // has two records to remove, and taking only the first would leave "REMOTE:X" in KeptIDs.
  more->Kept.push_back({"REMOTE:X", kNow});
  Result<Store> fewer = more->Unkeep("remote:x");
  ASSERT_TRUE(fewer);
  EXPECT_EQ(fewer->KeptIDs(), std::vector<std::string>{" Remote:Y "});
  EXPECT_EQ(Refused(fewer->Unkeep("remote:x")), "That repository is not in your picker by hand.");
  EXPECT_EQ(Refused(fewer->Unkeep("")), "Kesh does not recognise that repository.");

  Result<Store> d1 = s.Dismiss("sg:a", kNow);
  ASSERT_TRUE(d1);
  Result<Store> d2 = d1->Dismiss("sg:a", kNow);
  ASSERT_TRUE(d2);
  EXPECT_EQ(*d2, *d1);
  // Suggestion ids are compared exactly, unlike repositories: "sg:A" becomes a second record
  // beside "sg:a", and " sg:a" does not count as dismissed.
  Result<Store> d3 = d1->Dismiss("sg:A", kNow);
  ASSERT_TRUE(d3);
  ASSERT_EQ(d3->Dismissed.size(), 2u);
  EXPECT_TRUE(d3->IsDismissed("sg:A"));
  EXPECT_FALSE(d3->IsDismissed(" sg:a"));
  EXPECT_EQ(Refused(s.Dismiss(" \t", kNow)), "Kesh does not recognise that suggestion.");
  EXPECT_TRUE(s.Dismissed.empty());
}

TEST(WorkspacesQuestions, MembershipNamesAndHolding) {
  const Store s = With({Ws("ws:00000001", "Web", {kA, kB}), Ws("ws:00000002", "Api", {" Remote:github.com/o/b", kC, kA}),
                        Ws("ws:00000003", "Far", {"remote:github.com/o/d"})});
  // Membership collects the other members of each workspace holding the repository, in order and
  // without repeats. Web gives kA, Api gives kC and then kA again, and kB itself is left out even
  // in its padded spelling.
  EXPECT_EQ(Membership(s, "REMOTE:github.com/o/b "), (std::vector<std::string>{kA, kC}));
  EXPECT_EQ(Names(s, kB), (std::vector<std::string>{"Web", "Api"}));
  EXPECT_TRUE(Membership(s, "remote:github.com/o/zzz").empty());
  EXPECT_TRUE(Membership(s, " ").empty());
  EXPECT_TRUE(s.Holding("").empty());
  EXPECT_EQ(s.Holding(kC).size(), 1u);
  // The padded " Remote:github.com/o/b" and kB become one normalized key, so four keys remain.
  EXPECT_EQ(s.MemberKeys(), (std::set<std::string>{kA, kB, kC, "remote:github.com/o/d"}));
  EXPECT_FALSE(s.Workspace("ws:0000000f").has_value());
  EXPECT_EQ(s.Workspace("ws:00000003")->Name, "Far");
}

TEST(WorkspacesQuestions, MemberCheckoutsListAddedFoldersFirstAndNoPathTwice) {
  Store s = With({Ws("ws:00000001", "Web", {kA, kB})});
  // Of these, kC is in no workspace and the third has no folder. The first path is trimmed to
  // "/src/b", which the fourth then repeats.
  s.Added = {{kB, " /src/b ", kThen}, {kC, "/src/c", kThen}, {kA, "", kThen}, {kA, "/src/b", kThen}};
  auto repo = [](const std::string& p) -> std::string {
    if (p == "/src/a" || p == "/src/a2") return kA;
    if (p == "/src/b") return std::string(" ") + kB;
    return kC;
  };
  // The added "/src/b" comes first, then the listed paths in their order. "/src/c" maps to the
  // non-member kC, the empty path is skipped, and repeats are dropped, but "/src/a2" stays as a
  // second checkout of kA.
  EXPECT_EQ(s.MemberCheckouts({"/src/c", "/src/a", "", "/src/b", "/src/a", "/src/a2"}, repo),
            (std::vector<std::string>{"/src/b", "/src/a", "/src/a2"}));
  // AddedPaths trims and leaves out the empty path but, unlike MemberCheckouts, keeps repeats and
  // non-members. AddedIDs still lists all four records.
  EXPECT_EQ(s.AddedPaths(), (std::vector<std::string>{"/src/b", "/src/c", "/src/b"}));
  EXPECT_EQ(s.AddedIDs(), (std::vector<std::string>{kB, kC, kA, kA}));
  EXPECT_TRUE(With({}).MemberCheckouts({"/src/a"}, repo).empty());
}

TEST(WorkspacesNames, FoldNameUsesTheSmallestOfEachFoldOrbit) {
  // The Kelvin sign U+212A folds to K and the long s U+017F to S, the lowest code points of their
  // groups. Inner runs of blanks shrink to one space.
  EXPECT_EQ(FoldName("  kelvin \u212A  \u017F "), FoldName("KELVIN K S"));
  EXPECT_EQ(FoldName("  kelvin \u212A  \u017F "), "KELVIN K S");
  // Folding goes character by character, so the sharp s never becomes SS, but it does meet its
  // capital U+1E9E.
  EXPECT_NE(FoldName("Stra\u00DFe"), FoldName("STRASSE"));
  EXPECT_EQ(FoldName("Stra\u00DFe"), FoldName("STRA\u1E9EE"));
  EXPECT_EQ(FoldName("\u03A3\u03C3\u03C2"), "\u03A3\u03A3\u03A3");
  EXPECT_EQ(FoldName(" \t\n"), "");
  EXPECT_EQ(SentenceTwoNamed("My  App"), "Two workspaces are named My  App.");
  EXPECT_EQ(SentenceMirrorTarget("App", "remote:github.com/o/a"),
            "App mirrors tasks to a; move it back or turn the mirror off first.");
  const Store s = With({Ws("ws:00000001", "Stra\u00DFe", {kA})});
  EXPECT_TRUE(s.SaveWorkspace("", "STRASSE", {kB}, kNow));
  EXPECT_EQ(Refused(s.SaveWorkspace("", "STRA\u1E9EE", {kB}, kNow)),
            "Two workspaces are named STRA\u1E9EE.");
}

TEST(WorkspacesNames, MintKeyIsWsAndEightLowerHexDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 20; ++i) {
    Result<std::string> k = MintKey();
    ASSERT_TRUE(k);
    EXPECT_TRUE(std::regex_match(*k, std::regex("ws:[0-9a-f]{8}"))) << *k;
    seen.insert(*k);
  }
  // Only two distinct keys in twenty are required, so a chance repeat does not fail the test,
  // while a constant key does.
  EXPECT_GT(seen.size(), 1u);
}

TEST(WorkspacesInternals, HelpersTable) {
  EXPECT_EQ(internal::dedupeRepositories({" a ", "A", "", "b", " "}),
            (std::vector<std::string>{" a ", "b"}));
  EXPECT_TRUE(internal::holds({" A", "b"}, "a "));
  // A blank is never held, even by a list with a blank entry in it.
  EXPECT_FALSE(internal::holds({"", "b"}, ""));
  // The host and ".git" are cut and the letter case is kept. A local path gives just its last
  // part.
  EXPECT_EQ(internal::mirrorRepositoryName("remote:github.com/Owner/Repo.git"), "Owner/Repo");
  EXPECT_EQ(internal::mirrorRepositoryName("git:/src/local"), "local");
  EXPECT_FALSE(On(std::nullopt));
  EXPECT_FALSE(On(Mirror{"GitHub", kA}));
  EXPECT_FALSE(On(Mirror{"github", ""}));
  EXPECT_TRUE(On(Mirror{"github", kA}));
}

}  // namespace
}  // namespace kesh::workspaces
