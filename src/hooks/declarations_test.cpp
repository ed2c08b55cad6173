/*
 * Exercises the declarations reader against text held in memory and against real files, folders,
 * links and git repositories on disk. The text tests call the parser and the small lookups
 * directly. The disk tests build a tree under a temporary folder first and then ask which file
 * governs a folder inside it, so the order of writes and reads within a test matters. HOME is the
 * state these disk tests share with the code: the walk upwards reads it to know where to stop.
 * Several tests rewrite or remove a file between two reads and expect the second read to see the
 * change, which holds only because nothing is cached outside a WalkMemo.
 */
#include "hooks/declarations.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <optional>
#include <thread>

#include "base/path.h"
#include "hooks/checkouts.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::hooks {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Keeps the order and any repeats, so a comparison with its result checks file order as well as
// which names came back.
std::vector<std::string> NamesOf(const std::vector<Declaration>& ds) {
  std::vector<std::string> out;
  for (const Declaration& d : ds) out.push_back(d.Name);
  return out;
}

// A temp folder with HOME inside it, so nothing above the test's folders
// can govern them.
class DeclarationsTest : public ::testing::Test {
 protected:
  // The initialiser of home_ calls tmp_.Sub, so tmp_ has to be constructed already. HOME is set to
  // the path before the folder itself is made in the body.
  DeclarationsTest() : home_("HOME", tmp_.Sub("home")) {
    fs::create_directories(tmp_.Sub("home"));
  }
  std::string Sub(const std::string& rel) const { return tmp_.Sub(rel); }

  // Must stay declared above home_: members are constructed in declaration order whatever the
  // initialiser list says, and destroyed in reverse, so the folder also outlives the HOME setting
  // that points into it.
  testing::TempDir tmp_;
  // HOME points at a folder of the test's, so the walk's home stop is one
  // the test controls.
  testing::ScopedEnv home_;
};

// The error text is part of the contract: it carries the source name, the line of the offending
// value and the dotted key, so a person can find the mistake in the file.
TEST(ParseText, EveryValueMustBeAStringAndOneWrongTypeFailsTheFile) {
  struct Case {
    const char* what;
    const char* text;
    const char* error;  // substring; "" when the file must parse
  };
  const Case cases[] = {
      {"top-level name", "purpose = \"p\"\nname = 5\n", "line 2: name must be a string, not an integer"},
      {"owner member", "name = \"a\"\n[owner]\nid = true\n", "line 3: owner.id must be a string, not a boolean"},
      {"charter in an entry", "[[agent]]\nname = \"a\"\n[[agent]]\nname = \"b\"\n[agent.charter]\npath = 3\n",
       "line 6: agent.charter.path must be a string, not an integer"},
      {"unquoted wake time", "name = \"a\"\n[wrapper]\nnext_wake_at = 2024-05-01T10:00:00Z\n",
       "line 3: wrapper.next_wake_at must be a string, not a date-time"},
      {"mission not a table", "name = \"a\"\nmission = \"M-1\"\n", "line 2: mission must be a table, not a string"},
      {"agent as one table", "[agent]\nname = \"a\"\n", "agent must be an array of tables ([[agent]]), not a table"},
      {"ignore as one name", "ignore = \"old\"\n", "line 1: ignore must be a list of strings, not a string"},
      {"ignore holding a number", "ignore = [\"old\", 2]\n", "line 1: ignore must be a string, not an integer"},
      {"syntax error", "name = \"unterminated\n", "line 1, column"},
      {"duplicate key", "name = \"a\"\nname = \"b\"\n", "line 2"},
      {"unknown keys of any type", "name = \"a\"\ncolour = 5\n[extra]\nx = [1, 2]\n[owner]\nage = 3\n", ""},
      {"a good file", "ignore = [\"x\"]\n[[agent]]\nname = \"a\"\n[agent.owner]\nid = \"u\"\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // The path need not exist, since ParseText opens nothing and uses it only to begin its error
    // messages.
    Result<AgentFile> f = ParseText(c.text, "/r/.kesh/agent.toml");
    if (*c.error == '\0') {
      EXPECT_TRUE(f.has_value()) << f.error().text();
      continue;
    }
    // An assertion rather than an expectation, because the lines below call error(), which has a
    // meaning only when the parse failed. It ends the whole test, so later cases do not run.
    ASSERT_FALSE(f.has_value());
    EXPECT_EQ(f.error().code(), Code::kInvalidArgument);
    EXPECT_TRUE(f.error().text().starts_with("hooks: /r/.kesh/agent.toml: ")) << f.error().text();
    EXPECT_NE(f.error().text().find(c.error), std::string::npos) << f.error().text();
  }
}

TEST(Declared, TheTwoShapes) {
  struct Case {
    const char* what;
    const char* text;
    std::vector<std::string> names;  // as written
  };
  // The presence of one [[agent]] entry decides the shape. "entries win" declares top, a and b but
  // yields only a and b. With agent = [] the entry list has size 0, so the top-level name counts
  // again, and an ignore list alone declares nobody.
  const Case cases[] = {
      {"single table", "name = \"solo\"\n[owner]\nid = \"u\"\n", {"solo"}},
      {"entries win over top-level keys", "name = \"top\"\n[[agent]]\nname = \"a\"\n[[agent]]\nname = \"b\"\n", {"a", "b"}},
      {"blank top-level name", "name = \"  \"\npurpose = \"p\"\n", {}},
      {"empty array falls back to the top", "name = \"top\"\nagent = []\n", {"top"}},
      {"only an ignore list", "ignore = [\"x\"]\n", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<AgentFile> f = ParseText(c.text, "f");
    ASSERT_TRUE(f.has_value()) << f.error().text();
    std::vector<std::string> names;
    // Declared returns a view into the parsed file, so f has to outlive this loop. Passing a
    // temporary there would leave the entries dangling.
    for (const AgentEntry& e : Declared(*f)) names.push_back(e.name);
    EXPECT_EQ(names, c.names);
  }
}

TEST_F(DeclarationsTest, ReadsEveryFieldOfADeclaration) {
  const std::string repo = Sub("repo");
  testing::InitRepo(repo);
  // The charter's bytes fix the version expected below, trailing newline included: changing this
  // text changes the hash.
  WriteFile(repo + "/docs/charter.md", "hello\n");
  WriteFile(repo + "/docs/plan.md", "---\nmission: \"M-7 ship it\"\n---\nbody\n");
  WriteFile(repo + "/.kesh/agent.toml", R"(
[[agent]]
name = "  Reviewer  "
purpose = " reviews pull requests "
kind = "Panel-Only"
split_from = " writer "
formerly = " checker "
lineage_recorded = " 2024-05-01 "
[agent.owner]
id = "u-1"
display = "Ann"
[agent.charter]
ref = "  team@docs/charter.md  "
[agent.wrapper]
schedule = "every 2h"
next_wake_at = "2024-05-01T10:00:00Z"
[agent.mission]
cart = " M-7 "
title = " Ship "
from = " docs/plan.md "

[[agent]]
name = "   "

[[agent]]
name = "writer"
kind = "worker"
[agent.owner]
type = "team"
)");
  // Started one folder below the repository's top, so the walk has to climb once. The file
  // declares three entries, but the one whose name is only blanks is dropped, which leaves two.
  std::vector<Declaration> ds = ReadDeclarations(repo + "/docs");
  ASSERT_EQ(NamesOf(ds), (std::vector<std::string>{"Reviewer", "writer"}));
  const Declaration& d = ds[0];
  // The purpose keeps its surrounding blanks here, unlike the lineage and mission fields checked
  // below, which come back trimmed. DeclaredPurposes is the lookup that trims it.
  EXPECT_EQ(d.Purpose, " reviews pull requests ");
  EXPECT_EQ(d.Kind, "panel_only");
  EXPECT_EQ(d.SplitFrom, "writer");
  EXPECT_EQ(d.Formerly, "checker");
  EXPECT_EQ(d.LineageRecorded, "2024-05-01");
  // The entry gives no owner type, only an id and a display name, which is what brings in the
  // default. The second entry states its type and keeps it.
  EXPECT_EQ(d.OwnerType, "person");
  EXPECT_EQ(d.OwnerID, "u-1");
  EXPECT_EQ(d.OwnerDisplay, "Ann");
  EXPECT_EQ(d.CharterRef, "team@docs/charter.md");
  // The ref is trimmed and cut after its last "@", giving docs/charter.md. That is resolved
  // against the repository folder and not against the docs folder the read started from, where it
  // would name docs/docs/charter.md.
  EXPECT_EQ(d.CharterVersion, "5891b5b");  // sha256("hello\n")
  EXPECT_EQ(d.CharterState, "ok");
  EXPECT_EQ(d.WrapperSchedule, "every 2h");
  EXPECT_EQ(d.WrapperNextWakeAt, "2024-05-01T10:00:00Z");
  EXPECT_EQ(d.DeclaredIn, repo + "/.kesh/agent.toml");
  EXPECT_EQ(d.Scope, "");
  EXPECT_EQ(d.MissionCart, "M-7");
  EXPECT_EQ(d.MissionTitle, "Ship");
  EXPECT_EQ(d.MissionFrom, "docs/plan.md");
  // Read out of the file named by mission.from, not taken from the mission table: the cart is M-7
  // and the title Ship, while the front matter of docs/plan.md says "M-7 ship it".
  EXPECT_EQ(d.MissionName, "M-7 ship it");

  // "worker" is none of the known kinds, so it becomes empty instead of being passed on or failing
  // the file.
  EXPECT_EQ(ds[1].Kind, "");
  EXPECT_EQ(ds[1].OwnerType, "team");
  EXPECT_EQ(ds[1].CharterRef, "");
  EXPECT_EQ(ds[1].CharterState, "") << "no charter reference, no state";
}

TEST_F(DeclarationsTest, AWrongTypeHidesEveryDeclarationOfTheFile) {
  const std::string repo = Sub("repo");
  testing::InitRepo(repo);
  const std::string file = repo + "/.kesh/agent.toml";
  WriteFile(file, "[[agent]]\nname = \"good\"\n[[agent]]\nname = \"other\"\npurpose = 42\n");
  EXPECT_TRUE(ReadDeclarations(repo).empty());
  EXPECT_FALSE(FindConfig(repo).has_value());
  Result<std::vector<std::string>> names = DeclaredNames(file);
  ASSERT_FALSE(names.has_value());
  EXPECT_EQ(names.error().text(),
            "hooks: " + file + ": line 5: agent.purpose must be a string, not an integer");
  EXPECT_FALSE(NamedCharters(file).has_value());
  // The lookups report the same failure differently. The two maps give nullopt, so a caller can
  // tell a broken file from one with nothing to list, while DeclaredAndIgnored gives two empty
  // sets either way.
  EXPECT_FALSE(DeclaredCharters(repo).has_value());
  EXPECT_FALSE(DeclaredPurposes(repo).has_value());
  DeclaredIgnored di = DeclaredAndIgnored(repo);
  EXPECT_TRUE(di.declared.empty());
  EXPECT_TRUE(di.ignored.empty());
}

TEST_F(DeclarationsTest, GoverningFileInRealRepositories) {
  const std::string repo = Sub("repo");
  testing::InitRepo(repo);
  WriteFile(repo + "/.kesh/agent.toml", "name = \"top\"\n");
  fs::create_directories(repo + "/a/b/c");

  // The nearest file governs; a folder without one looks further up.
  EXPECT_EQ(NamesOf(ReadDeclarations(repo + "/a/b/c")), (std::vector<std::string>{"top"}));
  auto g = FindConfig(repo + "/a/b/c");
  ASSERT_TRUE(g);
  EXPECT_EQ(g->path, repo + "/.kesh/agent.toml");

  // A nearer file that does not parse hides the good one above it.
  WriteFile(repo + "/a/.kesh/agent.toml", "name = [\n");
  EXPECT_TRUE(ReadDeclarations(repo + "/a/b").empty());
  // So does a nearer file that declares nobody.
  WriteFile(repo + "/a/.kesh/agent.toml", "ignore = [\"x\"]\n");
  EXPECT_TRUE(ReadDeclarations(repo + "/a/b").empty());
  // A nearer candidate that cannot be read (a folder) lets the walk go on.
  fs::remove(repo + "/a/.kesh/agent.toml");
  // A folder under the file's name is refused by the read, which is not the same as a file that
  // reads but fails to parse. Only the second kind ends the search. The regular file has to be
  // removed first, since a folder cannot be made over it.
  fs::create_directories(repo + "/a/.kesh/agent.toml");
  EXPECT_EQ(NamesOf(ReadDeclarations(repo + "/a/b")), (std::vector<std::string>{"top"}));
  // So does a FIFO, without blocking.
  fs::create_directories(repo + "/a/b/.kesh");
  ASSERT_EQ(::mkfifo((repo + "/a/b/.kesh/agent.toml").c_str(), 0600), 0);
  // Two candidates are passed over on this walk: the FIFO in a/b and then the folder in a. The
  // third, at the repository's top, is read and governs.
  EXPECT_EQ(NamesOf(ReadDeclarations(repo + "/a/b/c")), (std::vector<std::string>{"top"}));

  // The walk stops at the repository's top: a file above it is not seen.
  WriteFile(Sub(".kesh/agent.toml"), "name = \"above\"\n");
  // A second repository with no declarations file of its own, placed beside the first and directly
  // under the folder that now has one. Its own candidate is still tried before its .git entry ends
  // the walk.
  const std::string bare = Sub("bare");
  testing::InitRepo(bare);
  EXPECT_TRUE(ReadDeclarations(bare).empty());
  EXPECT_FALSE(FindConfig(bare + "/").has_value());
}

TEST_F(DeclarationsTest, LinkedWorktreeReadsItsOwnCopyAndStopsAtItsTop) {
  const std::string repo = Sub("work/main");
  testing::InitRepo(repo);
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"a\"\n");
  testing::Git(repo, {"add", ".kesh/agent.toml"});
  // The commit puts the file on the branch the worktree is made from, so the worktree starts with
  // a checked-out copy of its own, which the test then overwrites.
  testing::Git(repo, {"commit", "-q", "-m", "declare a"});
  const std::string wt = Sub("work/wt");
  testing::Git(repo, {"worktree", "add", "-q", "-b", "feature", wt});
  ASSERT_TRUE(fs::is_regular_file(wt + "/.git")) << "a linked worktree has a .git file";

  // The worktree's branch carries its own copy, which is what governs it.
  WriteFile(wt + "/.kesh/agent.toml", "[[agent]]\nname = \"a\"\n[[agent]]\nname = \"b\"\n");
  fs::create_directories(wt + "/src");
  EXPECT_EQ(NamesOf(ReadDeclarations(wt + "/src")), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(NamesOf(ReadDeclarations(repo)), (std::vector<std::string>{"a"}));

  // Without a copy, the walk stops at the worktree's top (its .git file):
  // a file in the folder above is never reached.
  fs::remove(wt + "/.kesh/agent.toml");
  WriteFile(Sub("work/.kesh/agent.toml"), "name = \"outside\"\n");
  EXPECT_TRUE(ReadDeclarations(wt + "/src").empty());
  auto [path, exists] = ConfigPathFor(wt + "/src");
  EXPECT_FALSE(exists);
  // When nothing governs, the path is the one the asked folder itself would use, so it lies in src
  // and not at the worktree's top.
  EXPECT_EQ(path, wt + "/src/.kesh/agent.toml");
}

TEST_F(DeclarationsTest, HomeFolderGovernsOutsideRepositoriesAndNothingAboveIt) {
  WriteFile(Sub("home/.kesh/agent.toml"), "name = \"home-agent\"\n");
  fs::create_directories(Sub("home/notes/today"));
  // No .git entry lies on the way here, so HOME is the stop. It is inclusive: today, notes and
  // home are each tried, and nothing beyond.
  EXPECT_EQ(NamesOf(ReadDeclarations(Sub("home/notes/today"))),
            (std::vector<std::string>{"home-agent"}));
  fs::remove(Sub("home/.kesh/agent.toml"));
  WriteFile(Sub(".kesh/agent.toml"), "name = \"above-home\"\n");
  EXPECT_TRUE(ReadDeclarations(Sub("home/notes/today")).empty());
}

TEST_F(DeclarationsTest, WalkExaminesTheStartAndAtMost63FoldersAbove) {
  WriteFile(Sub("deep/.kesh/agent.toml"), "name = \"far\"\n");
  std::string folder = Sub("deep");
  // Counting the start as the first folder, deep itself is number 65 from here, one past
  // kMaxWalkFolders. Dropping one level with path::Dir makes it number 64, the last one tried. The
  // chain lies outside HOME and holds no .git, so only the limit can end the walk.
  for (int i = 0; i < 64; ++i) folder += "/d";
  fs::create_directories(folder);
  // 64 levels below: the file's folder would be the 65th examined.
  EXPECT_TRUE(ReadDeclarations(folder).empty());
  // 63 levels below: it is the 64th.
  EXPECT_EQ(NamesOf(ReadDeclarations(path::Dir(folder))), (std::vector<std::string>{"far"}));

  int visits = 0;
  // The visitor asks to go on each time up to 1000, so the count shows the walk's own limit. The
  // 1000 only keeps a walk without a limit from running on.
  WalkConfigs(folder, [&](const std::string&) { return ++visits < 1000; });
  EXPECT_EQ(visits, kMaxWalkFolders);
}

// A walk memo answers the .git entries and the unreadable declarations
// files its thread looked at first, while it lives; a file that was read is
// read again, a folder not walked before is looked at now, and other
// threads, and the same thread once it is gone, see the disk as it is.
TEST_F(DeclarationsTest, AWalkMemoAnswersItsFirstLooksOnItsThreadWhileItLives) {
  // Placed under home so that HOME ends the walks from plain and fresh, which begin without a .git
  // entry.
  const std::string repo = Sub("home/repo"), plain = Sub("home/plain"), fresh = Sub("home/fresh");
  testing::InitRepo(repo);
  WriteFile(repo + "/.kesh/agent.toml", "name = \"top\"\n");
  fs::create_directories(repo + "/a/b");
  fs::create_directories(plain + "/x");
  fs::create_directories(fresh + "/y");
  // Gives LocateCheckout an empty result whenever it asks, so a root expected below does not come
  // from this callback.
  const auto never = [](const std::string&) { return outputs::CheckoutResult{}; };
  struct Seen {
    std::vector<std::string> names;
    std::string root;
  };
  const auto look = [&](const std::string& folder) {
    return Seen{NamesOf(ReadDeclarations(folder)), LocateCheckout(folder, never).root};
  };
  // Starts a new thread for each look, because a memo belongs to the thread that made it. Joining
  // in the same statement makes the captured references safe and the result complete before it is
  // returned.
  const auto elsewhere = [&](const std::string& folder) {
    Seen s;
    std::thread([&] { s = look(folder); }).join();
    return s;
  };
  using Names = std::vector<std::string>;
  {
    WalkMemo memo;
    // This look does the remembering: no .git entry in x, plain or home, and no readable
    // declarations file in them. What is made in plain later stays hidden from this thread.
    EXPECT_EQ(look(plain + "/x").names, Names{});
    EXPECT_EQ(look(plain + "/x").root, "");
    EXPECT_EQ(look(repo + "/a/b").names, Names{"top"});
    // Made while the memo lives.
    WriteFile(plain + "/.kesh/agent.toml", "name = \"plain\"\n");
    fs::create_directories(plain + "/.git");
    WriteFile(repo + "/.kesh/agent.toml", "name = \"changed\"\n");
    WriteFile(fresh + "/.kesh/agent.toml", "name = \"fresh\"\n");
    {
      // Made while the outer memo lives, so it must neither start a fresh record nor take the
      // outer one away when it goes. The cases below run after it is gone and still expect the
      // first answers.
      WalkMemo inner;
      EXPECT_EQ(look(plain + "/x").names, Names{}) << "the outer memo's first look";
    }
    struct Case {
      std::string folder;
      Names here, there;
      std::string root_here, root_there;
    };
    // The repository's file was read once already, and its new name is expected on both threads,
    // because only failed tries are remembered. fresh/y shows that the memo is no snapshot: its
    // file was made after the memo but before anyone looked there.
    const Case cases[] = {
        {plain + "/x", {}, {"plain"}, "", plain},     // looked at before both were made
        {plain, {}, {"plain"}, "", plain},            // passed by that walk
        {repo + "/a", {"changed"}, {"changed"}, repo, repo},  // a file read is read again
        {fresh + "/y", {"fresh"}, {"fresh"}, "", ""},  // first walked now
    };
    for (const Case& c : cases) {
      SCOPED_TRACE(c.folder);
      const Seen here = look(c.folder), there = elsewhere(c.folder);
      EXPECT_EQ(here.names, c.here) << "after the inner memo went";
      EXPECT_EQ(here.root, c.root_here);
      EXPECT_EQ(there.names, c.there) << "on another thread";
      EXPECT_EQ(there.root, c.root_there);
    }
  }
  EXPECT_EQ(look(plain + "/x").names, Names{"plain"}) << "no memo";
  EXPECT_EQ(look(plain + "/x").root, plain);
  fs::remove(plain + "/.kesh/agent.toml");
  // Lives to the end of the test and starts empty. The file was removed before this memo's first
  // look, so the empty answer comes from the disk and not from the earlier memo.
  WalkMemo next;
  EXPECT_EQ(look(plain + "/x").names, Names{}) << "a new memo looks afresh";
}

TEST_F(DeclarationsTest, ConfigPathForAndTheRepositoryMaps) {
  const std::string repo = Sub("repo");
  testing::InitRepo(repo);
  fs::create_directories(repo + "/sub");
  // The trailing slash is dropped when the path is made absolute, so the result holds no doubled
  // slash.
  auto [none, none_exists] = ConfigPathFor(repo + "/sub/");
  EXPECT_FALSE(none_exists);
  EXPECT_EQ(none, repo + "/sub/.kesh/agent.toml");
  EXPECT_FALSE(DeclaredCharters(repo).has_value()) << "no file";

  WriteFile(repo + "/.kesh/agent.toml", R"(ignore = ["  Old-One ", "", "x"]
[[agent]]
name = "Alpha"
purpose = "  first  "
[agent.charter]
path = "docs/alpha.md"
[[agent]]
name = " beta "
purpose = "   "
[[agent]]
name = ""
[agent.charter]
path = "docs/none.md"
)");
  auto [path, exists] = ConfigPathFor(repo + "/sub");
  EXPECT_TRUE(exists);
  EXPECT_EQ(path, repo + "/.kesh/agent.toml");

  // Entries lacking either half are left out: beta has no charter path, and the entry with
  // docs/none.md has no name. In the purposes beta goes too, since its purpose is only blanks.
  EXPECT_EQ(DeclaredCharters(repo), (std::map<std::string, std::string>{{"Alpha", "docs/alpha.md"}}));
  EXPECT_EQ(DeclaredPurposes(repo), (std::map<std::string, std::string>{{"Alpha", "first"}}));
  DeclaredIgnored di = DeclaredAndIgnored(repo);
  // Keys, not spellings: "Alpha" becomes alpha and "  Old-One " becomes old-one, and the blank
  // ignore entry is dropped. Compare a name with these sets only after passing it through NameKey.
  EXPECT_EQ(di.declared, (std::set<std::string>{"alpha", "beta"}));
  EXPECT_EQ(di.ignored, (std::set<std::string>{"old-one", "x"}));
  // These read only the repository's own file, never one above a subfolder.
  EXPECT_FALSE(DeclaredCharters(repo + "/sub").has_value());

  Result<std::vector<std::string>> names = DeclaredNames(path);
  ASSERT_TRUE(names.has_value());
  EXPECT_EQ(*names, (std::vector<std::string>{"Alpha", "beta"}));
  Result<std::vector<NamedCharter>> charters = NamedCharters(path);
  ASSERT_TRUE(charters.has_value());
  // NamedCharters skips the blank name but keeps beta, which has no charter. Unlike DeclaredNames
  // it leaves the blanks around the name, so callers have to compare by NameKey.
  ASSERT_EQ(charters->size(), 2u);
  EXPECT_EQ((*charters)[1].Name, " beta ");
  EXPECT_EQ((*charters)[0].Charter, "docs/alpha.md");

  Result<std::vector<std::string>> missing = DeclaredNames(repo + "/sub/.kesh/agent.toml");
  ASSERT_FALSE(missing.has_value());
  // An absent file has its own code, apart from the kInvalidArgument of a file that does not
  // parse, so a caller can treat the two differently.
  EXPECT_EQ(missing.error().code(), Code::kNotFound);
}

TEST(NormaliseKind, Spellings) {
  // A hyphen and an underscore count as the same, a space between the words does not. Blanks
  // around the whole are trimmed.
  const std::pair<const char*, const char*> cases[] = {
      {"conversational", "conversational"}, {" Conversational ", "conversational"},
      {"Panel-Only", "panel_only"},         {"panel_only", "panel_only"},
      {"EVENT-WOKEN", "event_woken"},       {"event_woken", "event_woken"},
      {"worker", ""},                       {"", ""},
      {"panel only", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormaliseKind(in), want) << in;
}

TEST_F(DeclarationsTest, CharterVersionStates) {
  const std::string repo = Sub("repo");
  // Never written: CharterVersion uses this path only to find the repository folder two levels up,
  // and reads no declarations from it.
  const std::string config = repo + "/.kesh/agent.toml";
  WriteFile(repo + "/agents/x.md", "hello\n");
  WriteFile(Sub("elsewhere/abs.md"), "hello\n");
  fs::create_directories(repo + "/agents/folder.md");
  // One byte over the limit, 8388609 against 8388608, so the case checks the boundary itself.
  WriteFile(repo + "/agents/huge.md", std::string(kMaxCharterBytes + 1, 'x'));

  struct Case {
    const char* what;
    std::string ref, path;
    CharterStamp want;
  };
  // The state tells why there is no version. A named file that is not there is "missing", while a
  // ref without "@" names no file at all and is "unavailable", even though agents/x.md exists. In
  // "team@v2@agents/x.md" only the last "@" counts, so v2 is ignored.
  const Case cases[] = {
      {"ref names the path after its last @", "team@v2@agents/x.md", "", {"5891b5b", "ok"}},
      {"path wins over the ref", "team@agents/none.md", " agents/x.md ", {"5891b5b", "ok"}},
      {"absolute path", "x", Sub("elsewhere/abs.md"), {"5891b5b", "ok"}},
      {"ref without @ and no path", "agents/x.md", "", {"", "unavailable"}},
      {"file that does not exist", "t@agents/gone.md", "", {"", "missing"}},
      {"a folder", "t@agents/folder.md", "", {"", "unavailable"}},
      {"too large to hash", "t@agents/huge.md", "", {"", "unavailable"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AgentEntry e;
    e.charter.ref = c.ref;
    e.charter.path = c.path;
    CharterStamp got = CharterVersion(config, e);
    EXPECT_EQ(got.version, c.want.version);
    EXPECT_EQ(got.state, c.want.state);
  }
}

TEST_F(DeclarationsTest, CharterNamingAFifoIsUnavailableAtOnce) {
  const std::string repo = Sub("repo");
  fs::create_directories(repo + "/agents");
  const std::string fifo = repo + "/agents/trap.md";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  AgentEntry e;
  e.charter.ref = "team@agents/trap.md";

  // Opening a FIFO for reading normally waits for a writer, and none comes here. Running the call
  // on its own thread turns such a wait into a failed test instead of a hung run.
  auto done = std::async(std::launch::async,
                         [&] { return CharterVersion(repo + "/.kesh/agent.toml", e); });
  if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    // Free the blocked reader so the test can end, then fail.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    // The open fails when nobody is reading the FIFO, hence the check. Closing the write end gives
    // a reader end of file, and the wait then lets it finish before the test returns and its
    // locals go.
    if (fd >= 0) ::close(fd);
    done.wait();
    FAIL() << "reading the charter blocked on a FIFO";
  }
  CharterStamp got = done.get();
  EXPECT_EQ(got.state, "unavailable");
  EXPECT_EQ(got.version, "");
}

TEST(MissionNameFromText, BlocksAndAgreement) {
  struct Case {
    const char* what;
    const char* text;
    const char* want;
  };
  // Quotes and blanks are removed before values are compared, so "M-1" in front matter agrees with
  // a bare M-1 in a fence, whereas M-1 and M-2 cancel each other out. Blank lines may precede
  // front matter, text may not. In ' M-2 ' the blanks inside the quotes go as well.
  const Case cases[] = {
      {"front matter, quoted", "\n\n---\ntitle: x\nmission: \"M-1\"\n---\nbody\n", "M-1"},
      {"single quotes and blanks", "---\n  mission:  ' M-2 '  \n---\n", "M-2"},
      {"fenced block", "# Plan\n```yaml\nmission: M-3\n```\n", "M-3"},
      {"outside any block is not read", "# Plan\nmission: M-4\n", ""},
      {"after front matter closes", "---\na: b\n---\nmission: M-5\n", ""},
      {"front matter must come first", "text\n---\nmission: M-6\n---\n", ""},
      {"two different missions", "---\nmission: \"M-1\"\n---\n```\nmission: M-2\n```\n", ""},
      {"the same mission twice", "---\nmission: \"M-1\"\n---\n```\nmission: M-1\n```\n", "M-1"},
      {"empty values are passed over", "---\nmission: \"\"\nmission: M-8\n---\n", "M-8"},
      {"unclosed fence still reads", "```\nmission: M-9\n", "M-9"},
      {"crlf lines", "---\r\nmission: M-10\r\n---\r\n", "M-10"},
      {"nothing", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(MissionNameFromText(c.text), c.want);
  }
}

TEST_F(DeclarationsTest, MissionFileMustLieInsideTheRepositoryAfterLinks) {
  const std::string repo = Sub("repo");
  const std::string doc = "---\nmission: M-1\n---\n";
  WriteFile(repo + "/docs/plan.md", doc);
  // Holds the same text as the file inside, so an empty answer for it can come only from where it
  // lies, not from what it says.
  WriteFile(Sub("outside/plan.md"), doc);
  fs::create_directories(repo + "/links");
  fs::create_symlink(Sub("outside/plan.md"), repo + "/links/out.md");
  fs::create_symlink(Sub("outside"), repo + "/links/outdir");
  // A relative link is resolved from the folder holding it, so this leads to repo/docs/plan.md. It
  // shows that links as such are accepted and that only their final target counts.
  fs::create_symlink("../docs/plan.md", repo + "/links/in.md");
  fs::create_directories(repo + "/named");
  ASSERT_EQ(::mkfifo((repo + "/named/fifo.md").c_str(), 0600), 0);

  struct Case {
    std::string rel;
    const char* want;
  };
  // An absolute path is accepted when it lies inside the repository. links/outdir/plan.md has its
  // link in the middle of the path, so checking the last component alone would let it through.
  const Case cases[] = {
      {"docs/plan.md", "M-1"},
      {"  docs/plan.md  ", "M-1"},
      {repo + "/docs/plan.md", "M-1"},
      {"links/in.md", "M-1"},
      {"../outside/plan.md", ""},
      {Sub("outside/plan.md"), ""},
      {"links/out.md", ""},
      {"links/outdir/plan.md", ""},
      {"docs/missing.md", ""},
      {"named/fifo.md", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.rel);
    EXPECT_EQ(MissionNameFromFile(repo, c.rel), c.want);
  }
}

TEST(DeclaredAgent, MatchesByKeyAndRefusesTwoSpellings) {
  // The first and third names share the key reviewer but differ once trimmed, as Reviewer and
  // reviewer. The name asked for matches neither spelling exactly and still finds the clash.
  const std::vector<NamedCharter> clash = {{"Reviewer", "a.md"}, {"writer", ""}, {" reviewer", "b.md"}};
  DeclaredAgentHit r = DeclaredAgent("/r/.kesh/agent.toml", clash, "REVIEWER");
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.hit.Name, "");
  EXPECT_EQ(r.clash,
            "/r/.kesh/agent.toml declares \"Reviewer\" and \"reviewer\" \u2014 Kesh treats an "
            "agent's name the same in capitals and small letters, so these are one agent; keep "
            "one of them.");

  // All three trim to the same spelling, so there is no clash. The first has no charter, the
  // second supplies w.md, and x.md comes too late to replace it.
  const std::vector<NamedCharter> repeat = {{"writer", ""}, {" writer ", "w.md"}, {"writer", "x.md"}};
  DeclaredAgentHit w = DeclaredAgent("f", repeat, " Writer ");
  EXPECT_TRUE(w.ok);
  EXPECT_EQ(w.clash, "");
  EXPECT_EQ(w.hit.Name, "writer");
  EXPECT_EQ(w.hit.Charter, "w.md") << "a repeat fills a missing charter, and only that";

  // An absent name and a clash both give ok as false. Only the clash text tells them apart, so a
  // caller has to look at it before reporting an agent as undeclared.
  DeclaredAgentHit none = DeclaredAgent("f", repeat, "reader");
  EXPECT_FALSE(none.ok);
  EXPECT_EQ(none.clash, "");
}

}  // namespace
}  // namespace kesh::hooks
