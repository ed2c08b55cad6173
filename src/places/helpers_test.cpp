// The repository helpers: counts in words, team ids, scratch judgement and
// the checkout folders of this machine.
#include "places/helpers.h"

#include <gtest/gtest.h>

namespace kesh::places {
namespace {

// Zero takes the plural, as does 2.
TEST(PlacesHelpers, CountWordTakesTheSingularOnlyForOne) {
  EXPECT_EQ(CountWord(0, "task", "tasks"), "0 tasks");
  EXPECT_EQ(CountWord(1, "task", "tasks"), "1 task");
  EXPECT_EQ(CountWord(2, "task", "tasks"), "2 tasks");
}

// Padded input shows that trimming comes before the prefix test, and ids that already carry one of
// the three prefixes come back unchanged.
TEST(PlacesHelpers, CanonicalRemoteID) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"github.com/acme/app", "remote:github.com/acme/app"},
      {"  github.com/acme/app ", "remote:github.com/acme/app"},
      {"remote:github.com/acme/app", "remote:github.com/acme/app"},
      {"git:/home/a/app/.git", "git:/home/a/app/.git"},
      {"path:/home/a/app", "path:/home/a/app"},
      {"   ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    // Names the input in a failure message, since the rows share one assertion.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalRemoteID(c.in), c.want);
  }
}

// Rows with folders are judged by all of them together, so one folder outside /tmp turns the
// answer to false even for an id under /tmp. Rows without folders fall back to the path after the
// colon, and an id with no colon has none to judge.
TEST(PlacesHelpers, ScratchRepository) {
  struct Case {
    std::string id;
    std::vector<std::string> folders;
    bool want;
  } cases[] = {
      {"remote:github.com/tmp/x", {"/tmp/x"}, false},  // an origin is never scratch
      {"git:/tmp/x/.git", {}, true},
      {"git:/tmp/x/.git/", {}, true},  // judged by the folder above .git
      {"git:/home/a/app/.git/", {}, false},
      {"git:/home/a/app/.git", {"/tmp/w1", "/tmp/w2"}, true},
      {"git:/tmp/x/.git", {"/tmp/w1", "/home/a/app"}, false},
      {"nocolon", {}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    EXPECT_EQ(ScratchRepository(c.id, c.folders), c.want);
  }
}

TEST(PlacesHelpers, TeammateNotHereNeedsATeamAndAbsence) {
  TeamOf teams{{"remote:github.com/acme/app", ""}};
  // The id differs from the team's key in letter case, so this passes only because the lookup goes
  // through the repository key.
  EXPECT_TRUE(TeammateNotHere("remote:github.com/Acme/App", teams, {}));
  // The same repository is listed by the team but is also here, which alone makes the answer
  // false.
  EXPECT_FALSE(TeammateNotHere("remote:github.com/acme/app", teams, {"remote:github.com/acme/app"}));
  EXPECT_FALSE(TeammateNotHere("remote:github.com/acme/other", teams, {}));
  EXPECT_FALSE(TeammateNotHere("  ", teams, {}));
}

TEST(PlacesHelpers, SetupRepositoryNameFallsBackToTheID) {
  // nullptr converts to an empty std::function, which must not be called.
  EXPECT_EQ(SetupRepositoryName("remote:x/y/z", nullptr), "remote:x/y/z");
  EXPECT_EQ(SetupRepositoryName("remote:x/y/z", [](std::string_view) { return std::string("  "); }),
            "remote:x/y/z");
  EXPECT_EQ(SetupRepositoryName("remote:x/y/z", [](std::string_view) { return std::string(" z "); }),
            "z");
}

TEST(PlacesHelpers, KeySetSkipsBlanks) {
  // Four ids leave two keys: the blank one is dropped and the two spellings of a/b meet in one.
  EXPECT_EQ(KeySet({"Remote:A/B", " ", "remote:a/b", "git:/x"}), (Keys{"remote:a/b", "git:/x"}));
}

TEST(PlacesHelpers, FolderCheckoutsMapsFirstThenExtraFolders) {
  std::vector<MapCheckout> maps = {
      {" remote:github.com/acme/api ", "/home/a/api"},
      {"remote:github.com/acme/API", "/home/a/api2"},  // the first per key wins
      {"remote:github.com/acme/web", ""},              // no path: no checkout
  };
  // Each extra entry tests one rule: api loses to the map's path, web fills the gap left by a map
  // without a path, and none is dropped because its own path is empty.
  Checkouts extra = {
      {"remote:github.com/acme/api", {"remote:github.com/acme/api", "/elsewhere"}},
      {"remote:github.com/acme/web", {"remote:github.com/acme/web", "/home/a/web"}},
      {"remote:github.com/acme/none", {"remote:github.com/acme/none", ""}},
  };
  Checkouts got = FolderCheckouts(maps, extra);
  ASSERT_EQ(got.size(), 2u);
  // The map's id was padded with spaces, so this also checks that the stored id is trimmed.
  EXPECT_EQ(got.at("remote:github.com/acme/api").ID, "remote:github.com/acme/api");
  EXPECT_EQ(got.at("remote:github.com/acme/api").Path, "/home/a/api");
  EXPECT_EQ(got.at("remote:github.com/acme/web").Path, "/home/a/web");
  // Must name the same repositories as FolderCheckouts for the same input.
  EXPECT_EQ(FolderKeys(maps, extra), (Keys{"remote:github.com/acme/api", "remote:github.com/acme/web"}));
  EXPECT_TRUE(FolderCheckouts({}, {}).empty());

  auto shown = FolderDisplays(maps, extra, {"/home/a", "/real/a"});
  EXPECT_EQ(shown.at("remote:github.com/acme/api").Display, "~/api");
}

TEST(PlacesHelpers, ShowWithHome) {
  const std::vector<std::string> homes = {"/home/a", "/real/a"};
  EXPECT_EQ(ShowWithHome("/home/a", homes), "~");
  EXPECT_EQ(ShowWithHome("/real/a/x", homes), "~/x");
  // Shares its first seven characters with "/home/a" but is a sibling folder, so it is not
  // shortened.
  EXPECT_EQ(ShowWithHome("/home/ab/x", homes), "/home/ab/x");
  EXPECT_EQ(ShowWithHome("/home/a/x", {}), "/home/a/x");
}

TEST(PlacesHelpers, MemberFoldersTakesTheFirstPathPerKey) {
  // Gives "/a1" and "/a2" the same padded id, so they compete for one key. "/none" yields no
  // repository, and "/b" gets a capital B that is looked up in lower case below.
  auto of = [](const std::string& p) -> std::string {
    if (p.starts_with("/a")) return " remote:h.com/o/a ";
    if (p == "/none") return "";
    return "remote:h.com/o/B";
  };
  Checkouts got = MemberFolders({"/a1", "/a2", "/none", "/b"}, of);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got.at("remote:h.com/o/a").ID, "remote:h.com/o/a");
  EXPECT_EQ(got.at("remote:h.com/o/a").Path, "/a1");
  EXPECT_EQ(got.at("remote:h.com/o/b").Path, "/b");
}

}  // namespace
}  // namespace kesh::places
