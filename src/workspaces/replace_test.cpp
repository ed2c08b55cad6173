/*
 * Checks what applying a whole arrangement does: which repositories move, which groups are refused
 * and in what order, which keys are minted and what reaches the saved file. A large table sends
 * each change through both the dry run and the apply and demands that they agree. Keys are made
 * predictable by swapping the process-wide random source, which has to be put back before the next
 * test. The remaining tests cover the round trip through the file, a failing random source, the
 * errors that carry refusals, and the small helpers.
 */
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "testing/temp_dir.h"
#include "workspaces/internal/store_internal.h"
#include "workspaces/store.h"

// Own namespace: the test files share one unity batch.
namespace kesh::workspaces::arrangement {
namespace {

// kBefore marks what was stored and kAt what the change wrote. They differ in the instant and in
// the offset, so an expected workspace shows which of its times the change may touch.
const LocalTime kBefore{FromUnix(1767225600), 3600};
const LocalTime kAt{FromUnix(1767229200, 500), -7 * 3600};

// No stored workspace in these tests holds e or f, so a group listing them takes nothing from the
// store.
constexpr const char* kA = "remote:github.com/o/a";
constexpr const char* kB = "remote:github.com/o/b";
constexpr const char* kC = "remote:github.com/o/c";
constexpr const char* kD = "remote:github.com/o/d";
constexpr const char* kE = "remote:github.com/o/e";
constexpr const char* kF = "remote:github.com/o/f";

// Several causes share this sentence, among them a key edited twice, a key edited and removed, and
// a shared repository, so the expected group and key have to tell the cases apart.
constexpr const char* kConflict = "Kesh could not change your workspaces.";

Mirror To(const char* target) { return {"github", target}; }

// A workspace created and last changed at the given times.
Workspace Made(std::string key, std::string name, std::vector<std::string> repos,
               std::optional<Mirror> mirror = std::nullopt, LocalTime created = kBefore,
               LocalTime updated = kBefore) {
  // The braces follow the member order of Workspace, where the mirror comes before the name,
  // unlike in the parameters above.
  return {std::move(key), std::move(mirror), std::move(name), std::move(repos), created, updated};
}
// A stored workspace changed by the change at kAt.
Workspace Edited(std::string key, std::string name, std::vector<std::string> repos,
                 std::optional<Mirror> mirror = std::nullopt) {
  return Made(std::move(key), std::move(name), std::move(repos), std::move(mirror), kBefore, kAt);
}

Store Holding(std::vector<Workspace> list) {
  Store s;
  // A version of 0 would be read back as 1, so a store that goes through the file has to start
  // with 1.
  s.Version = 1;
  s.Workspaces = std::move(list);
  return s;
}

// One line per refusal, in list order, so comparing two texts also compares the order and a
// failure prints readably.
std::string Show(const GroupRefusals& list) {
  std::string out;
  for (const GroupRefusal& r : list) {
    out += "{" + std::to_string(r.Group) + " " + r.Key + " " + r.Kind + " " + r.Sentence + "}\n";
  }
  return out;
}

// Mints "ws:f0000001", "ws:f0000002", ... so minted keys can be expected;
// puts the real source back when done.
class CountingKeys {
 public:
  // The real source is saved before it is replaced. The lambda holds this, so the object must stay
  // where it is until its destructor restores the source.
  CountingKeys() : saved_(RandomSource()) {
    RandomSource() = [this](std::span<uint8_t> out) -> Status {
      // Each draw is 0xf0, zeros, then the count in the last byte, so the second draw gives
      // "ws:f0000002". The count is cut to one byte and would repeat after 256 draws.
      ++minted_;
      for (size_t i = 0; i < out.size(); ++i) out[i] = 0;
      out[0] = 0xf0;
      out[out.size() - 1] = static_cast<uint8_t>(minted_);
      return Ok();
    };
  }
  ~CountingKeys() { RandomSource() = saved_; }
  int minted() const { return minted_; }

 private:
  RandomFn saved_;
  int minted_ = 0;
};

// These use kBefore through a default argument, so they must stay below it: objects in one file
// are initialized from top to bottom.
const Workspace kApp = Made("ws:00000001", "App", {kA, kB});
const Workspace kDocs = Made("ws:00000002", "Docs", {kC});

// Each row is one rule of settling. A row with refusals must fail with exactly those and needs no
// expected workspaces; a row without must succeed and give the listed workspaces and keys.
TEST(WorkspacesReplace, SettleRules) {
  // The last row shows the order of the steps. Group 0 has an unknown key and is refused first,
  // which also keeps its e from clashing with group 1. The blank name of group 3 follows, then the
  // shared name, found at stored Web (-1) and at group 1. Last comes the mirror target c of Docs,
  // refused for group 2, which took it. The list therefore reads 0, 3, -1, 1, 2.
  struct Case {
    const char* name;
    Store store;
    // Some keys and names carry spaces around them to show that they are trimmed before use. Added
    // folders are left out here, as they have a test of their own.
    Change change;
    // The order counts. A group of -1 stands for a stored workspace, known only by its key.
    GroupRefusals refusals;       // none: the change succeeds
    // Made stands for a workspace whose times stay, Edited for one updated at kAt. When App only
    // loses b to an edit of Docs it is expected as Made: losing a repository does not count as a
    // change of it.
    std::vector<Workspace> want;  // the next store's workspaces
    // In the order of the change's groups, not of the store: edits of Web and then App expect
    // Web's key first, although App is stored first.
    std::vector<std::string> keys;
  } cases[] = {
      {"the empty change keeps every workspace and its times",
       Holding({kApp, kDocs}),
       {},
       {},
       {kApp, kDocs},
       {}},
      {"the empty change on a store without workspaces", Holding({}), {}, {kFallbackRefusal}},
      {"removing every workspace",
       Holding({kApp, kDocs}),
       {.Remove = {" ws:00000001 ", "ws:00000002", "ws:0000dead"}},
       {kFallbackRefusal}},
      {"an unknown removed key is ignored",
       Holding({kApp, kDocs}),
       {.Remove = {"ws:0000dead", "ws:00000002"}},
       {},
       {kApp}},
      {"a key both edited and removed",
       Holding({kApp, kDocs}),
       {.Workspaces = {{"ws:00000002", "Docs", {kC}}}, .Remove = {"ws:00000002"}},
       {{0, "ws:00000002", "other", kConflict}}},
      {"the same key edited twice refuses the later one",
       Holding({kApp, kDocs}),
       {.Workspaces = {{" ws:00000001 ", "App", {kA}}, {"ws:00000001", "App 2", {kB}}}},
       {{1, "ws:00000001", "other", kConflict}}},
      {"a key no stored workspace has",
       Holding({kApp}),
       {.Workspaces = {{" ws:0000dead ", "X", {kD}}}},
       {{0, "ws:0000dead", "other", "That workspace is no longer here."}}},
      {"an edit takes a repository from a workspace it does not edit",
       Holding({kApp, kDocs}),
       {.Workspaces = {{"ws:00000002", " Docs ", {kC, kB}}}},
       {},
       {Made("ws:00000001", "App", {kA}), Edited("ws:00000002", "Docs", {kC, kB})},
       {"ws:00000002"}},
      {"a workspace losing its only repository is dropped",
       Holding({kApp, kDocs}),
       {.Workspaces = {{"ws:00000001", "App", {kA, kB, kC}}}},
       {},
       {Edited("ws:00000001", "App", {kA, kB, kC})},
       {"ws:00000001"}},
      {"a workspace losing its mirror target is refused for the taker",
       Holding({kApp, Made("ws:00000002", "Docs", {kC, kD}, To(kC))}),
       {.Workspaces = {{"ws:00000001", "App", {kA, kC}}}},
       {{0, "ws:00000002", "mirror",
         "Docs mirrors tasks to c; move it back or turn the mirror off first."}}},
      {"two edits of one shared repository keep it with the first in store order",
       Holding({kApp, Made("ws:00000003", "Web", {kB, kD})}),
       {.Workspaces = {{"ws:00000003", "Web", {kB, kD}}, {"ws:00000001", "App", {kA, kB}}}},
       {},
       {Edited("ws:00000001", "App", {kA, kB}), Edited("ws:00000003", "Web", {kD})},
       {"ws:00000003", "ws:00000001"}},
      {"or with the one mirroring to it",
       Holding({kApp, Made("ws:00000003", "Web", {kB, kD}, To(kB))}),
       {.Workspaces = {{"ws:00000003", "Web", {kB, kD}}, {"ws:00000001", "App", {kA, kB}}}},
       {},
       {Edited("ws:00000001", "App", {kA}), Edited("ws:00000003", "Web", {kB, kD}, To(kB))},
       {"ws:00000003", "ws:00000001"}},
      {"or in both when both mirror to it",
       Holding({Made("ws:00000001", "App", {kA, kB}, To(kB)),
                Made("ws:00000003", "Web", {kB, kD}, To(kB))}),
       {.Workspaces = {{"ws:00000003", "Web", {kB, kD}}, {"ws:00000001", "App", {kA, kB}}}},
       {},
       {Edited("ws:00000001", "App", {kA, kB}, To(kB)),
        Edited("ws:00000003", "Web", {kB, kD}, To(kB))},
       {"ws:00000003", "ws:00000001"}},
      {"a new workspace shares no repository with another edited one",
       Holding({kApp, kDocs}),
       {.Workspaces = {{"", "New", {kC}}, {"ws:00000002", "Docs", {kC}}}},
       {{1, "ws:00000002", "other", kConflict}}},
      {"a new workspace repeating a stored one takes its key, times, mirror and place",
       Holding({Made("ws:00000002", "My Docs", {kC, kD}, To(kC)), kApp}),
       {.Workspaces = {{"", " my   docs ", {kD, "REMOTE:github.com/o/c"}}}},
       {},
       {Made("ws:00000002", "my   docs", {kD, "REMOTE:github.com/o/c"}, To(kC), kBefore, kAt),
        kApp},
       {"ws:00000002"}},
      {"a new workspace with a stored one's name and other members",
       Holding({kApp, Made("ws:00000002", "My Docs", {kC})}),
       {.Workspaces = {{"", "my docs", {kD}}}},
       {{-1, "ws:00000002", "name", "Two workspaces are named My Docs."},
        {0, "", "name", "Two workspaces are named my docs."}}},
      {"a new workspace taking all of a same-named one's repositories and more replaces it",
       Holding({kApp, Made("ws:00000002", "My Docs", {kC})}),
       {.Workspaces = {{"", "My Docs", {kC, kD}}}},
       {},
       {kApp, Made("ws:f0000001", "My Docs", {kC, kD}, std::nullopt, kAt, kAt)},
       {"ws:f0000001"}},
      {"unless the replaced one mirrored to one of them",
       Holding({kApp, Made("ws:00000002", "My Docs", {kC}, To(kC))}),
       {.Workspaces = {{"", "My Docs", {kC, kD}}}},
       {{0, "ws:00000002", "mirror",
         "My Docs mirrors tasks to c; move it back or turn the mirror off first."}}},
      {"names and members of the edited workspaces, stored ones first",
       Holding({kApp}),
       {.Workspaces = {{"", "New", {"  "}}, {"ws:00000001", "  ", {kA}}, {"", "", {kD}}}},
       {{1, "ws:00000001", "name", "A workspace needs a name."},
        {0, "", "other", "Select at least one repository."},
        {2, "", "name", "A workspace needs a name."}}},
      {"an edit left without repositories after the moves",
       Holding({kApp, Made("ws:00000003", "Web", {kB}, To(kB))}),
       {.Workspaces = {{"ws:00000003", "Web", {kB}}, {"ws:00000001", "App", {kB}}}},
       {{1, "ws:00000001", "other", "Select at least one repository."}}},
      {"every refusal at once, in the order of the steps",
       Holding({kApp, Made("ws:00000002", "Docs", {kC}, To(kC)), Made("ws:00000004", "Web", {kD})}),
       {.Workspaces = {{"ws:0000dead", "X", {kE}},
                       {"", "web", {kE}},
                       {"ws:00000001", "App", {kA, kB, kC}},
                       {"", " ", {kF}}}},
       {{0, "ws:0000dead", "other", "That workspace is no longer here."},
        {3, "", "name", "A workspace needs a name."},
        {-1, "ws:00000004", "name", "Two workspaces are named Web."},
        {1, "", "name", "Two workspaces are named web."},
        {2, "ws:00000002", "mirror",
         "Docs mirrors tasks to c; move it back or turn the mirror off first."}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh counter for each row, so the first minted key is ws:f0000001 whatever ran before.
    CountingKeys minting;
    const Store before = c.store;
    const Checked checked = c.store.CheckSettled(c.change);
    // Has to stand before ReplaceWorkspaces, which may mint.
    EXPECT_EQ(minting.minted(), 0) << "the dry run mints no key";
    EXPECT_EQ(c.store.CheckWorkspaces(c.change), checked.Refusals);
    Result<Replaced> r = c.store.ReplaceWorkspaces(c.change, kAt);
    // Holds for refused and applied changes alike: the result is a new store and the given one is
    // untouched.
    EXPECT_EQ(c.store, before);
    if (!c.refusals.empty()) {
      EXPECT_EQ(Show(checked.Refusals), Show(c.refusals));
      EXPECT_TRUE(checked.Members.empty());
      ASSERT_FALSE(r) << "the change was applied";
      const GroupRefusals* got = GroupRefusalsOf(r.error());
      ASSERT_NE(got, nullptr) << r.error().text();
      EXPECT_EQ(Show(*got), Show(c.refusals)) << "the apply and the dry run agree";
      // The error as a whole reads as its first refusal, so the order found also decides the text.
      EXPECT_EQ(r.error().text(), c.refusals.front().Sentence);
      continue;
    }
    EXPECT_TRUE(checked.Refusals.empty()) << Show(checked.Refusals);
    ASSERT_TRUE(r) << r.error().text();
    EXPECT_EQ(r->Next.Workspaces, c.want);
    EXPECT_EQ(r->Keys, c.keys);
    // Fatal on purpose: the loop below uses one index for both lists.
    ASSERT_EQ(checked.Members.size(), r->Keys.size());
    for (size_t i = 0; i < r->Keys.size(); ++i) {
      // Looks the workspace up by its returned key, which shows that keys, members and the next
      // store belong together group by group.
      std::optional<Workspace> ws = r->Next.Workspace(r->Keys[i]);
      ASSERT_TRUE(ws.has_value()) << r->Keys[i];
      EXPECT_EQ(checked.Members[i], ws->Repositories) << "the dry run's members of group " << i;
    }
  }
}

TEST(WorkspacesReplace, AddedFoldersMergeIntoTheSavedFile) {
  testing::TempDir dir;
  const std::string state = dir.Sub("state");
  Store stored = Holding({kApp, kDocs});
  // Both a and b have a folder on record, but the change below leaves b in no workspace.
  stored.Added = {{kA, "/old/a", kBefore}, {kB, "/old/b", kBefore}};
  stored.Kept = {{kF, kBefore}};
  stored.Dismissed = {{"suggestion:1", kBefore}};
  // A top-level key the store does not read into a field; it has to survive loading, the change
  // and saving.
  stored.Extra["later"] = json::Raw{"{\"x\":1}"};
  ASSERT_TRUE(Save(state, stored));
  Result<Store> loaded = Load(state);
  ASSERT_TRUE(loaded) << loaded.error().text();

  Change change;
  // App goes from {a, b} to {a, d}. With Docs still holding {c}, the members after the change are
  // a, c and d, and these decide which folders below count.
  change.Workspaces = {{"ws:00000001", "App", {kA, kD}}};
  change.Added = {
      {" REMOTE:github.com/o/a ", " /new/a "},  // an existing entry takes the new path only
      {kD, "/src/d"},                           // appended
      {kD, "/src/d2"},                          // a second one changes only the path
      {kB, "/src/b"},                           // b has left every workspace: ignored
      {kE, "/src/e"},                           // in no workspace: ignored
      {kC, "   "},                              // no path
  };
  CountingKeys minting;
  Result<Replaced> r = loaded->ReplaceWorkspaces(change, kAt);
  ASSERT_TRUE(r) << r.error().text();
  // The entry of a keeps its stored spelling and time although the folder was sent with another
  // case and spaces. d is appended once at kAt, and its second folder then replaced the path.
  const std::vector<Added> want = {
      {kA, "/new/a", kBefore}, {kB, "/old/b", kBefore}, {kD, "/src/d2", kAt}};
  EXPECT_EQ(r->Next.Added, want) << "a stored entry stays even when its repository left";
  EXPECT_EQ(r->Next.Kept, stored.Kept);
  EXPECT_EQ(r->Next.Dismissed, stored.Dismissed);
  EXPECT_EQ(r->Next.Extra, loaded->Extra);
  ASSERT_TRUE(Save(state, r->Next));
  Result<Store> again = Load(state);
  ASSERT_TRUE(again) << again.error().text();
  // Compares every field after a second trip through the file, so a value lost in writing or
  // reading shows up here.
  EXPECT_EQ(*again, r->Next);
  EXPECT_NE(testing::ReadFile(Path(state)).find("\"later\""), std::string::npos);
}

TEST(WorkspacesReplace, NoAddedFoldersLeaveTheKeyOutOfTheFile) {
  testing::TempDir dir;
  const std::string state = dir.Sub("state");
  ASSERT_TRUE(Save(state, Holding({kApp})));
  Result<Store> loaded = Load(state);
  ASSERT_TRUE(loaded);
  Change change;
  change.Workspaces = {{"ws:00000001", "App", {kA}}};
  // e is in no workspace after the change, so this folder is ignored and the list stays empty.
  change.Added = {{kE, "/src/e"}};
  Result<Replaced> r = loaded->ReplaceWorkspaces(change, kAt);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_TRUE(r->Next.Added.empty());
  ASSERT_TRUE(Save(state, r->Next));
  const std::string text = testing::ReadFile(Path(state));
  EXPECT_EQ(text.find("\"added\""), std::string::npos) << text;
  // Shows that the text really is the saved store; an empty text would pass the check above as
  // well.
  EXPECT_NE(text.find(kA), std::string::npos) << text;
}

TEST(WorkspacesReplace, AFailingRandomSourceIsAPlainErrorAndSavesNothing) {
  const RandomFn saved = RandomSource();
  // Refuses every draw, so any attempt to mint a key fails.
  RandomSource() = [](std::span<uint8_t>) -> Status {
    return Fail(Code::kUnavailable, "no entropy");
  };
  // Both calls create a workspace that would otherwise be accepted, so settling succeeds and
  // minting is reached.
  Result<Replaced> r = Holding({kApp}).ReplaceWorkspaces({.Workspaces = {{"", "New", {kC}}}}, kAt);
  Result<Replaced> saved_groups = Holding({kApp}).SaveWorkspaces({{"New", {kC}}}, kAt);
  // Restored before the first ASSERT, because a fatal failure leaves the function at once and
  // would leave the failing source in place for later tests.
  RandomSource() = saved;
  for (const Result<Replaced>* each : {&r, &saved_groups}) {
    ASSERT_FALSE(*each);
    EXPECT_EQ(each->error().text(), "no entropy");
    // The failure must not look like a refusal in any form, neither a list, nor a single one, nor
    // a plain sentence.
    EXPECT_EQ(GroupRefusalsOf(each->error()), nullptr);
    EXPECT_EQ(GroupRefusalOf(each->error()), nullptr);
    EXPECT_EQ(RefusalOf(each->error()), nullptr);
  }
}

TEST(WorkspacesReplace, SaveWorkspacesReturnsOneRefusal) {
  const Store s = Holding({kApp, Made("ws:00000002", "Docs", {kC})});
  struct Case {
    const char* name;
    std::vector<NewWorkspace> groups;
    // In the second row settle finds the clash at stored Docs first, with group -1, and then at
    // group 1; the caller must get the one about its own group. In the third row both groups are
    // refused, for a name and for missing repositories, and the earlier group wins.
    GroupRefusal want;
  } cases[] = {
      {"no groups", {}, kFallbackRefusal},
      {"the edited group's, not the stored one's found first",
       {{"Tools", {kE}}, {"docs", {kD}}},
       {1, "", "name", "Two workspaces are named docs."}},
      {"the first edited group's",
       {{"", {kE}}, {"X", {}}},
       {0, "", "name", "A workspace needs a name."}},
      {"a group sharing a repository with an earlier one",
       {{"Tools", {kE}}, {"More", {kF, kE}}},
       {1, "", "other", kConflict}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Result<Replaced> r = s.SaveWorkspaces(c.groups, kAt);
    ASSERT_FALSE(r);
    const GroupRefusal* got = GroupRefusalOf(r.error());
    ASSERT_NE(got, nullptr) << r.error().text();
    EXPECT_EQ(*got, c.want);
    EXPECT_EQ(GroupRefusalsOf(r.error()), nullptr) << "one refusal, not the list";
    EXPECT_EQ(r.error().text(), c.want.Sentence);
  }
}

TEST(WorkspacesReplace, SaveWorkspacesAppendsEachGroupWithAFreshKey) {
  CountingKeys minting;
  const Store s = Holding({kApp});
  // Docs asks for b, which App holds, so App is expected to shrink to {a}. The spaces around Tools
  // have to go.
  Result<Replaced> r = s.SaveWorkspaces({{" Tools ", {kE, kF}}, {"Docs", {kC, kB}}}, kAt);
  ASSERT_TRUE(r) << r.error().text();
  // Keys are minted in the order of the groups.
  EXPECT_EQ(r->Keys, (std::vector<std::string>{"ws:f0000001", "ws:f0000002"}));
  // Stored workspaces stay in front and new ones follow in the order given. The new ones are
  // created and updated at kAt, while App keeps its times despite its loss.
  const std::vector<Workspace> want = {
      Made("ws:00000001", "App", {kA}),
      Made("ws:f0000001", "Tools", {kE, kF}, std::nullopt, kAt, kAt),
      Made("ws:f0000002", "Docs", {kC, kB}, std::nullopt, kAt, kAt)};
  EXPECT_EQ(r->Next.Workspaces, want) << "a new group takes its repositories from stored ones";
}

TEST(WorkspacesReplace, RefusalsReadAsTheirSentence) {
  const GroupRefusal one{2, "ws:00000001", "name", "A workspace needs a name."};
  const GroupRefusal two{-1, "", "other", "Select at least one repository."};
  Error single = GroupRefusalError(one);
  EXPECT_EQ(single.text(), one.Sentence);
  ASSERT_NE(RefusalOf(single), nullptr);
  EXPECT_EQ(RefusalOf(single)->sentence, one.Sentence);
  // The refusal without a group is put first to show that the text comes from the front of the
  // list, whatever its group.
  Error list = GroupRefusalsError({two, one});
  EXPECT_EQ(list.text(), two.Sentence);
  ASSERT_NE(GroupRefusalsOf(list), nullptr);
  EXPECT_EQ(*GroupRefusalsOf(list), (GroupRefusals{two, one}));
  Error wrapped = Wrap(list, "workspaces");
  ASSERT_NE(GroupRefusalsOf(wrapped), nullptr) << "found through a wrap";
  // An empty list is allowed and reads as an empty text.
  EXPECT_EQ(GroupRefusalsError({}).text(), "");
  EXPECT_EQ(GroupRefusalsOf(single), nullptr);
}

TEST(WorkspacesReplace, Helpers) {
  // The same two repositories in another order, one with a leading space and capitals.
  EXPECT_TRUE(internal::sameMembers({kA, kB}, {" REMOTE:github.com/o/b", kA}));
  EXPECT_FALSE(internal::sameMembers({kA}, {kA, kB}));
  // Equal lengths alone are not enough: c has no partner in the second list.
  EXPECT_FALSE(internal::sameMembers({kA, kC}, {kA, kB}));
  EXPECT_TRUE(internal::sameMembers({}, {}));

  // Two stored workspaces share one key here. The search stops at App, so c, which only Twin
  // holds, is not found under that key.
  const Store s = Holding({kApp, Made("ws:00000001", "Twin", {kC})});
  EXPECT_TRUE(internal::storedHolds(s, "ws:00000001", " remote:github.com/O/B"));
  EXPECT_FALSE(internal::storedHolds(s, "ws:00000001", kC)) << "only the first with the key";
  EXPECT_FALSE(internal::storedHolds(s, "", kA));
  EXPECT_FALSE(internal::storedHolds(s, "ws:0000dead", kA));
}

}  // namespace
}  // namespace kesh::workspaces::arrangement
