/*
 * Checks how the engine folds agent declarations from the checkouts that sessions work in, and how
 * it decides that a recorded declaration has ended. The fixture runs an engine on a temporary
 * state folder while a second registry on the same folder plays the writer: a test writes real git
 * repositories and agent files, records sessions or agents through the writer, then scans and
 * reads the result. Repository lookup, refused folders, git runs and time go through fixture
 * members that the engine's callbacks consult when called, so a test can change them between
 * scans. Plain tests beside the fixture drive the primary-checkout question, its memo, the on-disk
 * check and the built-in hold with stubbed answers.
 */
#include "engine/declarations.h"
#include "engine/scan/scan_steps.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <filesystem>
#include <optional>
#include <stdexcept>

#include "gitenv/gitenv.h"
#include "base/path.h"
#include "builtins/builtins.h"
#include "registry/ids.h"
#include "registry/store.h"
#include "testing/fake_clock.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::engine {
namespace {

using kesh::testing::Git;
using kesh::testing::InitRepo;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

// A folder outside /tmp, whose working folders count as scratch; links
// resolved so paths compare as git prints them.
class WorkFolder {
 public:
  // mkdtemp rewrites the six X's of tmpl in place, so the template has to be a writable string and
  // holds the real folder name afterwards. realpath hands back malloc'd memory, which is copied
  // into path_ before it is freed.
  explicit WorkFolder(const char* base = "/var/tmp") {
    std::string tmpl = std::string(base) + "/kesh-decls-XXXXXX";
    if (::mkdtemp(tmpl.data()) == nullptr) throw std::runtime_error("mkdtemp");
    char* real = ::realpath(tmpl.c_str(), nullptr);
    path_ = real;
    ::free(real);
  }
  // remove_all does not follow symbolic links, so a link that points back into this folder is
  // removed as a link and not walked.
  ~WorkFolder() { std::filesystem::remove_all(path_); }
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

std::string AgentFile(const std::string& repo) { return repo + "/.kesh/agent.toml"; }

// Writes one [[agent]] table per name, in the order given. Names go into the TOML unescaped, so a
// name must not hold a quote or a backslash.
void Declare(const std::string& repo, const std::vector<std::string>& names) {
  std::string text;
  for (const std::string& n : names) text += "[[agent]]\nname = \"" + n + "\"\n\n";
  WriteFile(AgentFile(repo), text);
}

// Both repositories have the same owner and differ in name, so their scopes differ too: kAcme
// gives "acme-widgets", which is kScope, and kOther gives "acme-other".
const RepositoryRef kAcme{"remote:github.com/acme/widgets", "widgets", "acme"};
const RepositoryRef kOther{"remote:github.com/acme/other", "other", "acme"};
const std::string kScope = "acme-widgets";

std::string ID(const std::string& name, const std::string& scope = kScope) {
  return registry::AgentID(scope, name);
}

std::vector<std::string> Names(const std::vector<hooks::Declaration>& ds) {
  std::vector<std::string> out;
  for (const hooks::Declaration& d : ds) out.push_back(d.Name);
  return out;
}

// Counts git runs and can make them fail.
struct GitWatch {
  // Counts attempts, not successes: the count goes up before fail is looked at.
  int runs = 0;
  bool fail = false;
  // The returned runner holds a pointer to this GitWatch, so the watch must outlive whatever keeps
  // the runner. Setting fail later also affects a runner already handed out.
  gitenv::Runner Runner() {
    return [this](const gitenv::Command& cmd) -> Result<gitenv::Output> {
      ++runs;
      if (fail) return Fail(Code::kUnavailable, "git is broken");
      return gitenv::RunLocal(cmd);
    };
  }
};

class DeclarationsTest : public ::testing::Test {
 protected:
  // home_ is declared before home_env_, so the folder exists by the time HOME is pointed at it.
  DeclarationsTest() : home_env_("HOME", home_.path()) {}

  void SetUp() override {
    EngineOptions o;
    o.clock = &clock_;
    // Reads repos_ at call time, so a test may add or clear roots after SetUp. The map is walked
    // in path order and the first root holding the folder wins; a folder under no root gets no
    // answer, which the scan treats as not settled rather than as having no repository.
    o.resolve_repository = [this](const std::string& folder) -> std::optional<RepositoryRef> {
      for (const auto& [root, repo] : repos_)
        if (path::IsWithin(folder, root)) return repo;
      return std::nullopt;
    };
    o.keep_out = [this](const std::string& p) {
      for (const std::string& r : refused_)
        if (path::IsWithin(p, r)) return true;
      return false;
    };
    config::Config c;
    c.StateDir = state_.path();
    c.Index = state_.Sub("index.gob");
    c.Prices = state_.Sub("prices.toml");
    e_ = Engine::New(c, std::move(o));
    // Routes the engine's own git questions through git_, so tests can count or break them. The
    // Git and InitRepo helpers do not pass through it and leave the count alone.
    DeclarationHooks h;
    h.git = git_.Runner();
    e_->Seams().SetDeclarationHooks(std::move(h));
    // A second registry over the engine's state folder. What tests write through it reaches the
    // engine by way of the stored data, as another process's writes would.
    writer_ = registry::Registry::New(state_.path());
  }
  // Both are closed explicitly so that a failing close fails the test, and while the state folder
  // still exists.
  void TearDown() override {
    ASSERT_TRUE(writer_->Close());
    ASSERT_TRUE(e_->Close());
  }

  // The folder doubles as the native id, so different folders give different session ids and
  // naming a folder twice gives the same one.
  void Sessions(const std::vector<std::string>& cwds) {
    Status st = writer_->Model().Update([&](registry::State& s) {
      for (const std::string& cwd : cwds) {
        registry::Session ses;
        ses.ID = registry::SessionID("mac_test", "claude_code", cwd);
        ses.Runtime = "claude_code";
        ses.NativeID = cwd;
        ses.Cwd = cwd;
        ses.StartedAt = clock_.Now();
        s.PutSession(ses);
        s.Touch(ses.ID);
      }
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  // Puts an agent straight into the registry as if an earlier pass had found it declared in
  // declared_in. Nothing checks that the file exists or names the agent, which lets tests set up
  // declarations that have since gone.
  void Recorded(const std::string& id, const std::string& name, const std::string& declared_in) {
    Status st = writer_->Model().Update([&](registry::State& s) {
      registry::Agent a;
      a.ID = id;
      a.Name = name;
      a.Declared = true;
      a.DeclaredIn = declared_in;
      a.FirstSeenAt = a.LastSeenAt = clock_.Now();
      s.PutAgent(a);
      s.Touch(id);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  // Makes a new pass per call, so whatever carries over from one scan to the next is held by the
  // engine and not by the pass.
  DeclarationScan Scan() {
    hooks::StandingPass pass;
    return e_->Seams().ScanDeclarations(pass);
  }
  // A pass that cannot tell a linked worktree from a main checkout, so a
  // session in a worktree reads the worktree's own file.
  DeclarationScan ScanBlind() {
    hooks::StandingPass pass([](const std::string&) { return outputs::CheckoutResult{}; },
                             hooks::DeclaredNames);
    return e_->Seams().ScanDeclarations(pass);
  }

  std::string PluginDir() const { return state_.Sub("plugins/kesh-protocol"); }
  // The lookup result is dereferenced unchecked, so name must be one of the built-ins' own names,
  // without the "kesh-" prefix a placed built-in may carry.
  std::string Charter(const std::string& name) const {
    return builtins::Named(name)->CharterIn(PluginDir());
  }

  // A repository of its own at dir, resolving to repo.
  void Repo(const std::string& dir, const RepositoryRef& repo) {
    InitRepo(dir);
    repos_[dir] = repo;
  }

  // A main checkout and a linked worktree of it; the worktree's folder sorts
  // first.
  void MainAndWorktree() {
    main_ = work_.Sub("zmain");
    wt_ = work_.Sub("awt");
    InitRepo(main_);
    Git(main_, {"worktree", "add", "-q", "-b", "side", wt_});
    // The two folders are siblings, so neither root covers the other and both need an entry to
    // resolve to the same repository.
    repos_[main_] = kAcme;
    repos_[wt_] = kAcme;
  }

  // Members are destroyed in reverse order: the registry and the engine go first, then the lists,
  // git watch and clock that the engine's callbacks point at, and the folders last. Keep e_ and
  // writer_ below everything they use.
  TempDir home_;
  kesh::testing::ScopedEnv home_env_;
  TempDir state_;
  WorkFolder work_;
  kesh::testing::FakeClock clock_;
  GitWatch git_;
  std::map<std::string, RepositoryRef> repos_;
  std::vector<std::string> refused_;
  std::unique_ptr<Engine> e_;
  std::unique_ptr<registry::Registry> writer_;
  std::string main_, wt_;
};

// ---- Folding across checkouts ----------------------------------------------------

TEST_F(DeclarationsTest, PrimaryCheckoutWinsOverAWorktreeThatSortsFirst) {
  MainAndWorktree();
  Declare(main_, {"Ostra"});
  Declare(wt_, {"ostra"});
  Sessions({wt_, main_});

  DeclarationScan got = ScanBlind();
  ASSERT_EQ(got.decls.size(), 1u) << ::testing::PrintToString(Names(got.decls));
  const hooks::Declaration& d = got.decls[0];
  // The spelling comes from the winning file too: the worktree's "ostra" folds into the main
  // checkout's "Ostra".
  EXPECT_EQ(d.Name, "Ostra");
  EXPECT_EQ(d.DeclaredIn, AgentFile(main_));
  EXPECT_EQ(d.Scope, kScope);
  EXPECT_EQ(d.AlsoDeclaredIn, std::vector<std::string>{AgentFile(wt_)});
  // No test step gave the engine a plugin folder, so no built-ins are placed and the list holds
  // the repositories' own agents alone.
  EXPECT_TRUE(got.no_rulebook);
  EXPECT_TRUE(got.file_ends.empty());
}

TEST_F(DeclarationsTest, WithoutAnAnswerFromGitTheFirstMetWinsAndNothingEnds) {
  MainAndWorktree();
  Declare(main_, {"Ostra"});
  Declare(wt_, {"ostra"});
  Sessions({wt_, main_});
  Recorded(ID("Ostra"), "Ostra", AgentFile(main_));
  // With git failing, neither file is known to be primary, so the order of meeting decides and
  // "awt" comes before "zmain".
  git_.fail = true;

  DeclarationScan got = ScanBlind();
  ASSERT_EQ(got.decls.size(), 1u);
  EXPECT_EQ(got.decls[0].Name, "ostra");
  EXPECT_EQ(got.decls[0].DeclaredIn, AgentFile(wt_));
  EXPECT_EQ(got.decls[0].AlsoDeclaredIn, std::vector<std::string>{AgentFile(main_)});
  // The recorded agent names the main checkout's file, which lost the fold but still declares it.
  // Losing the fold is not an end.
  EXPECT_TRUE(got.file_ends.empty());
}

TEST_F(DeclarationsTest, ASessionInAWorktreeReadsTheMainCheckoutsFile) {
  MainAndWorktree();
  Declare(main_, {"Ostra"});
  Declare(wt_, {"Stray"});
  Sessions({wt_});

  DeclarationScan got = Scan();
  ASSERT_EQ(got.decls.size(), 1u) << ::testing::PrintToString(Names(got.decls));
  // The main checkout's file is read although no session works there, and "Stray", declared in the
  // worktree alone, does not appear.
  EXPECT_EQ(got.decls[0].Name, "Ostra");
  EXPECT_EQ(got.decls[0].DeclaredIn, AgentFile(main_));
  EXPECT_TRUE(got.decls[0].AlsoDeclaredIn.empty());
}

TEST(IsPrimaryCheckout, AsksGitWhereTheCheckoutsGitFolderLies) {
  WorkFolder work;
  const std::string main = work.Sub("main");
  InitRepo(main);
  Git(main, {"worktree", "add", "-q", "-b", "side", work.Sub("wt")});
  std::filesystem::create_directories(work.Sub("plain"));
  std::filesystem::create_directories(main + "/sub");
  // Through a link, git prints the git folder resolved and the common folder
  // relative to the link.
  std::filesystem::create_directory_symlink(work.Sub("."), work.Sub("link"));

  // A folder outside any repository expects {true, true}: git saying there is no repository is a
  // definite answer and counts as primary. known is false when git could not be asked properly, as
  // the failing runner below shows.
  struct Case {
    std::string name, repo;
    PrimaryAnswer want;
  } cases[] = {
      {"main checkout", main, {true, true}},
      {"linked worktree", work.Sub("wt"), {false, true}},
      {"not a repository", work.Sub("plain"), {true, true}},
      {"sub-folder reached through a link", work.Sub("link/main/sub"), {true, true}},
      {"worktree reached through a link", work.Sub("link/wt"), {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The question takes the agent file's path, not the repository's; the checkout folder is
    // worked out from it.
    PrimaryAnswer got = IsPrimaryCheckout(AgentFile(c.repo));
    EXPECT_EQ(got.primary, c.want.primary);
    EXPECT_EQ(got.known, c.want.known);
  }

  std::vector<gitenv::Command> seen;
  PrimaryAnswer failed = IsPrimaryCheckout(AgentFile(main), [&](const gitenv::Command& cmd) {
    seen.push_back(cmd);
    return Result<gitenv::Output>(Fail(Code::kDeadlineExceeded, "deadline exceeded"));
  });
  EXPECT_FALSE(failed.known);
  ASSERT_FALSE(seen.empty());
  EXPECT_EQ(seen[0].argv, gitenv::CheckoutArgv(main, {"rev-parse", "--git-dir"}));
  // An upper bound and not an exact value, so a run may be given less than the whole limit.
  EXPECT_LE(seen[0].deadline, kPrimaryCheckoutDeadline);
  auto has = [&](const std::string& entry) {
    // Exactly one match is wanted, so an entry that is missing and one that is set twice both
    // fail.
    return std::count(seen[0].env.begin(), seen[0].env.end(), entry) == 1;
  };
  EXPECT_TRUE(has("LC_ALL=C"));
  EXPECT_TRUE(has("GIT_OPTIONAL_LOCKS=0"));
  EXPECT_TRUE(has("GIT_TERMINAL_PROMPT=0"));
}

// ---- The primary memo ----------------------------------------------------------------

TEST_F(DeclarationsTest, GitIsAskedOncePerFileWhileTheAnswerHolds) {
  MainAndWorktree();
  Declare(main_, {"Ostra"});
  Declare(wt_, {"ostra"});
  Sessions({wt_, main_});

  ASSERT_EQ(ScanBlind().decls.size(), 1u);
  const int per_scan = git_.runs;
  EXPECT_EQ(per_scan, 4);  // two runs for each of the two files

  // Fourteen minutes in, the answers still hold and the count stays at 4. Two more minutes make
  // sixteen, past their lifetime, and both files are asked about again: 4 + 4 = 8.
  clock_.Advance(14 * kMinute);
  EXPECT_EQ(ScanBlind().decls[0].DeclaredIn, AgentFile(main_));
  EXPECT_EQ(git_.runs, per_scan);

  clock_.Advance(2 * kMinute);
  ScanBlind();
  EXPECT_EQ(git_.runs, 2 * per_scan);

  // The worktree is made again on another branch: its key moves, the main
  // checkout's does not.
  Git(main_, {"worktree", "remove", "--force", wt_});
  Git(main_, {"worktree", "add", "-q", "-b", "other", wt_});
  // Removing the worktree deleted its agent file along with the folder, so it has to be written
  // again for the scan to have two files to compare.
  Declare(wt_, {"ostra"});
  ScanBlind();
  // 8 + 2 = 10: two runs for the worktree whose key moved, none for the main checkout whose answer
  // still holds.
  EXPECT_EQ(git_.runs, 2 * per_scan + 2);
}

TEST(PrimaryMemo, KeepsNoUnknownAnswerAndLetsAKnownOneStand) {
  kesh::testing::FakeClock clock;
  int asks = 0;
  PrimaryAnswer next{true, true};
  std::string key = "k1";
  // Both callbacks capture by reference, so assigning next or key changes what the memo hears on
  // its next call.
  PrimaryMemo memo([&](const std::string&) { ++asks; return next; },
                   [&](const std::string&) { return key; }, clock);

  next = {false, false};
  EXPECT_FALSE(memo.Resolve("/r/a").known);
  EXPECT_FALSE(memo.Resolve("/r/a").known);
  // An unknown answer is not stored, so the second call asks again. Keeping it would turn a
  // passing git failure into a lasting one.
  EXPECT_EQ(asks, 2);
  EXPECT_EQ(memo.Size(), 0u);

  next = {true, true};
  EXPECT_TRUE(memo.Resolve("/r/a").primary);
  // The key moved and git cannot tell: the answer taken before stands.
  key = "k2";
  next = {false, false};
  PrimaryAnswer stale = memo.Resolve("/r/a");
  EXPECT_TRUE(stale.primary);
  EXPECT_TRUE(stale.known);
  EXPECT_EQ(asks, 4);

  // No key at all is never a fresh answer.
  key = "";
  next = {false, true};
  // The stored "primary" gives way here because the new answer is known. An old answer outlasts an
  // unknown one, not a contradicting one.
  EXPECT_FALSE(memo.Resolve("/r/a").primary);
  EXPECT_EQ(asks, 5);
}

TEST(PrimaryMemo, DropsEntriesUnseenForTwiceItsLifetime) {
  kesh::testing::FakeClock clock;
  PrimaryMemo memo([](const std::string&) { return PrimaryAnswer{true, true}; },
                   [](const std::string&) { return std::string("k"); }, clock);
  memo.Resolve("/r/old");
  clock.Advance(20 * kMinute);
  memo.Resolve("/r/new");
  // At 20 minutes the old entry is past the lifetime of its answer but not past twice that, so it
  // still counts.
  EXPECT_EQ(memo.Size(), 2u);
  clock.Advance(20 * kMinute);  // old unseen for 40 minutes, new for 20
  memo.Resolve("/r/new");
  EXPECT_EQ(memo.Size(), 1u);
}

// ---- Declaration ends -----------------------------------------------------------------

TEST_F(DeclarationsTest, FileDeclarationEnds) {
  // An end needs positive evidence: the file is gone, the name is gone from a file that parses, or
  // the repository now has another scope. A file that does not parse, a repository that does not
  // resolve and a folder kept out prove nothing, so the agents stay.
  struct Case {
    std::string name;
    std::optional<std::string> file;  // none: deleted
    bool resolvable = true;
    std::optional<RepositoryRef> moved;  // the repository now resolves to another
    bool refused = false;
    std::vector<std::string> ended;
  } cases[] = {
      {"file deleted", std::nullopt, true, {}, false, {"Ostra", "Pim"}},
      {"one entry removed", "[[agent]]\nname = \"Ostra\"\n", true, {}, false, {"Pim"}},
      {"both still declared", "[[agent]]\nname = \"ostra\"\n[[agent]]\nname = \"Pim\"\n", true,
       {}, false, {}},
      {"file no longer parses", "[[agent]\nname = ", true, {}, false, {}},
      {"repository cannot be resolved now", "[[agent]]\nname = \"Ostra\"\n[[agent]]\nname = \"Pim\"\n",
       false, {}, false, {}},
      {"repository now has another scope",
       "[[agent]]\nname = \"Ostra\"\n[[agent]]\nname = \"Pim\"\n", true, kOther, false,
       {"Ostra", "Pim"}},
      {"folder kept out", std::nullopt, true, {}, true, {}},
  };
  int i = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Every case gets a new repository, while the two agents keep their ids and are recorded again
    // with the new file, so an earlier case's file no longer matters.
    const std::string repo = work_.Sub("repo" + std::to_string(i++));
    InitRepo(repo);
    Declare(repo, {"Ostra", "Pim"});
    Recorded(ID("Ostra"), "Ostra", AgentFile(repo));
    Recorded(ID("Pim"), "Pim", AgentFile(repo));
    // No session works there any more.
    if (c.file) {
      WriteFile(AgentFile(repo), *c.file);
    } else {
      std::filesystem::remove(AgentFile(repo));
    }
    repos_.clear();
    // With kOther the file still lists both names, but they now mean agents of "acme-other"; the
    // recorded "acme-widgets" ids are no longer declared there.
    if (c.resolvable) repos_[repo] = c.moved.value_or(kAcme);
    refused_.clear();
    // In this case the file is deleted as well, yet nothing may end: a folder the engine must not
    // look into cannot show that its file is missing.
    if (c.refused) refused_.push_back(repo);

    DeclarationScan got = Scan();
    std::map<std::string, std::string> want;
    // file_ends maps the agent's id to the file it was recorded from.
    for (const std::string& n : c.ended) want[ID(n)] = AgentFile(repo);
    EXPECT_EQ(got.file_ends, want);
  }
}

TEST_F(DeclarationsTest, AWorktreesDeclarationStandsOnlyWhileTheMainCopyCarriesIt) {
  struct Case {
    std::string name;
    std::optional<std::vector<std::string>> main;  // none: no file in the main checkout
    bool ends;
  } cases[] = {
      {"main copy declares it", std::vector<std::string>{"Wren"}, false},
      {"main copy dropped the name", std::vector<std::string>{"Ostra"}, true},
      {"main checkout has no such file", std::nullopt, true},
  };
  MainAndWorktree();
  // The worktree's own file declares Wren throughout; what changes between cases is the main
  // checkout's copy, and that alone decides.
  Declare(wt_, {"Wren"});
  Recorded(ID("Wren"), "Wren", AgentFile(wt_));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.main) {
      Declare(main_, *c.main);
    } else {
      std::filesystem::remove(AgentFile(main_));
    }
    // The scan reports ends without applying them: the third case finds Wren still recorded after
    // the second case reported its end.
    DeclarationScan got = Scan();
    EXPECT_EQ(got.file_ends.contains(ID("Wren")), c.ends);
  }
}

TEST_F(DeclarationsTest, ADeclaredAgentWithoutItsFileEnds) {
  // An empty or blank DeclaredIn names no file that could still carry the agent, so it ends, and
  // the result repeats the recorded text as it stood, blanks included.
  Recorded(ID("Ghost"), "Ghost", "");
  Recorded(registry::AgentIDUnscoped("Blank"), "Blank", "  ");
  DeclarationScan got = Scan();
  EXPECT_EQ(got.file_ends, (std::map<std::string, std::string>{
                               {ID("Ghost"), ""}, {registry::AgentIDUnscoped("Blank"), "  "}}));
}

TEST_F(DeclarationsTest, AnUnparsableFileContributesNothingAndTheScanGoesOn) {
  const std::string bad = work_.Sub("bad"), good = work_.Sub("good");
  Repo(bad, kOther);
  Repo(good, kAcme);
  Declare(bad, {"Ostra"});
  Recorded(ID("Ostra", "acme-other"), "Ostra", AgentFile(bad));
  // This replaces the valid file written above. It is well-formed TOML, but the name is a number,
  // so the file counts as unreadable and not as one that dropped Ostra; the recorded agent
  // therefore does not end.
  WriteFile(AgentFile(bad), "[[agent]]\nname = 7\n");
  Declare(good, {"Pim"});
  Sessions({bad, good});

  DeclarationScan got = Scan();
  EXPECT_EQ(Names(got.decls), std::vector<std::string>{"Pim"});
  EXPECT_TRUE(got.file_ends.empty());
}

TEST(DeclarationOnDisk, ReadsThroughTheSeams) {
  const std::string file = "/src/acme/.kesh/agent.toml";
  // Builds seams that give one fixed answer whatever they are asked, so a case varies a single
  // answer and leaves the rest favourable.
  auto seams = [](Result<std::vector<std::string>> names, ScopeAnswer scope, hooks::Standing s) {
    DeclarationSeams out;
    out.names = [names](const std::string&) { return names; };
    out.scope = [scope](const std::string&) { return scope; };
    out.stands = [s](const std::string&, const std::string&) { return s; };
    return out;
  };
  const ScopeAnswer acme{kScope, true};
  const hooks::Standing stands{true, true, ""};
  // present may be trusted when known is true. A missing file is known absence, while a read
  // error, an unknown scope for a scoped id or an unknown standing leaves the matter open. An
  // unscoped id needs no scope, and names match without regard to case: "OSTRA" answers for Ostra.
  struct Case {
    std::string name;
    std::string id;
    DeclarationSeams seams;
    OnDisk want;
  } cases[] = {
      {"declared", ID("Ostra"), seams(std::vector<std::string>{"Pim", "OSTRA"}, acme, stands),
       {true, true}},
      {"missing file", ID("Ostra"),
       seams(Fail(Code::kNotFound, "no such file"), acme, stands), {false, true}},
      {"unreadable file", ID("Ostra"), seams(Fail(Code::kIoError, "denied"), acme, stands),
       {false, false}},
      {"scoped id, scope not known", ID("Ostra"),
       seams(std::vector<std::string>{"Ostra"}, {}, stands), {false, false}},
      {"unscoped id, scope not known", registry::AgentIDUnscoped("Ostra"),
       seams(std::vector<std::string>{"Ostra"}, {}, stands), {true, true}},
      {"standing not known", ID("Ostra"),
       seams(std::vector<std::string>{"Ostra"}, acme, hooks::Standing{}), {false, false}},
      {"main copy lacks it", ID("Ostra"),
       seams(std::vector<std::string>{"Ostra"}, acme, hooks::Standing{false, true, "/m"}),
       {false, true}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    OnDisk got = DeclarationOnDisk(c.id, file, c.seams, nullptr);
    EXPECT_EQ(got.present, c.want.present);
    EXPECT_EQ(got.known, c.want.known);
  }
  // cases[1] is the missing file, which without a keep-out check gives a known absence. Refusing
  // the folder turns the same answer into an unknown one.
  OnDisk kept = DeclarationOnDisk(ID("Ostra"), file, cases[1].seams,
                                  [](const std::string&) { return true; });
  EXPECT_FALSE(kept.known);
}

// ---- Built-ins ---------------------------------------------------------------------

TEST_F(DeclarationsTest, ARepositoryKeepsItsOwnNameAndTheBuiltInTakesThePrefix) {
  const std::string one = work_.Sub("one"), both = work_.Sub("both");
  Repo(one, kAcme);
  Repo(both, kOther);
  Declare(one, {"Mirel"});
  // This repository uses both the plain and the prefixed name, so the built-in has no name left
  // and is not placed: four built-ins here against five in the other.
  Declare(both, {"mirel", "kesh-mirel"});
  Sessions({one, both});
  e_->Rulebook().SetBuiltInPluginDir(PluginDir());

  DeclarationScan got = Scan();
  EXPECT_FALSE(got.no_rulebook);
  EXPECT_TRUE(got.roots.contains(ID("kesh-mirel")));
  EXPECT_FALSE(got.roots.contains(ID("mirel")));
  std::vector<std::string> in_one, in_both;
  for (const hooks::Declaration& d : got.decls) {
    // Agents from the repositories' own files are passed over; what is left are the placed
    // built-ins.
    if (!builtins::IsCharter(d.DeclaredIn)) continue;
    // A built-in placed as "kesh-mirel" still points at the charter of "mirel": Of maps the placed
    // name back to the built-in.
    EXPECT_EQ(d.DeclaredIn, Charter(std::string(builtins::Of(d.Name)->Name)));
    (d.Scope == kScope ? in_one : in_both).push_back(d.Name);
  }
  EXPECT_EQ(in_one, (std::vector<std::string>{"kesh-mirel", "wrenfold", "ravnmark", "kesh-setup",
                                              "kesh-coordinator"}));
  EXPECT_EQ(in_both,
            (std::vector<std::string>{"wrenfold", "ravnmark", "kesh-setup", "kesh-coordinator"}));
  EXPECT_EQ(got.homes.at(ID("kesh-mirel")), kAcme.id);
}

TEST_F(DeclarationsTest, TwoCheckoutsOfOneRepositoryPlaceEachBuiltInOnce) {
  MainAndWorktree();
  Sessions({wt_, main_});
  e_->Rulebook().SetBuiltInPluginDir(PluginDir());

  DeclarationScan got = Scan();
  EXPECT_EQ(Names(got.decls), (std::vector<std::string>{"mirel", "wrenfold", "ravnmark",
                                                        "kesh-setup", "kesh-coordinator"}));
  for (const std::string& name : builtins::Names()) {
    SCOPED_TRACE(name);
    // Both folders are listed as roots of the one placed agent, while its home is the single
    // repository they share.
    EXPECT_EQ(got.roots.at(ID(name)), (std::vector<std::string>{wt_, main_}));
    EXPECT_EQ(got.homes.at(ID(name)), kAcme.id);
  }
  EXPECT_TRUE(got.unplaced.empty());
}

TEST_F(DeclarationsTest, AnUnsettledRootPlacesNothingAndHoldsWhatItPlacedBefore) {
  const std::string repo = work_.Sub("repo"), elsewhere = work_.Sub("elsewhere");
  // InitRepo and not Repo: the folder is a real git repository but has no entry in repos_, so the
  // resolver gives no answer for it.
  InitRepo(repo);
  Sessions({repo});
  Recorded(ID("mirel"), "mirel", Charter("mirel"));
  e_->Rulebook().SetBuiltInPluginDir(PluginDir());  // no resolver answers: nothing is settled

  DeclarationScan got = Scan();
  EXPECT_EQ(got.unplaced, std::set<std::string>{repo});
  EXPECT_TRUE(got.decls.empty());
  EXPECT_TRUE(got.roots.empty());

  // last_roots stands for what the previous scan placed and where. An empty map is the state after
  // a restart, when it is unknown which root placed the agent, so any unplaced root is enough to
  // hold it. In the third case the agent came from a folder other than the unplaced one, so it
  // ends.
  struct Case {
    std::string name;
    std::map<std::string, std::vector<std::string>> last_roots;
    bool kept;
  } cases[] = {
      {"placed by that root last time", {{ID("mirel"), {repo}}}, true},
      {"right after a restart", {}, true},
      {"placed only by a settled root", {{ID("mirel"), {elsewhere}}}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    BuiltInHold hold{.all = got.no_rulebook, .unplaced = got.unplaced, .roots = c.last_roots,
                     .kept_out = got.kept_out};
    BuiltInEnds ends = BuiltInEndingAnswers(*got.st, got.decls, hold, nullptr);
    EXPECT_EQ(ends.kept, c.kept ? std::vector<std::string>{ID("mirel")} : std::vector<std::string>{});
    EXPECT_EQ(ends.ended.contains(ID("mirel")), !c.kept);
  }
}

TEST_F(DeclarationsTest, WithoutTheRulebookNothingIsPlacedAndNoBuiltInEnds) {
  const std::string repo = work_.Sub("repo");
  Repo(repo, kAcme);
  Sessions({repo});
  Recorded(ID("mirel"), "mirel", Charter("mirel"));

  DeclarationScan got = Scan();
  EXPECT_TRUE(got.no_rulebook);
  EXPECT_TRUE(got.decls.empty());
  EXPECT_TRUE(got.roots.empty());
  // all is true here, and that alone holds the built-in: with no roots, nothing unplaced and
  // nothing kept out it would otherwise end.
  BuiltInHold hold{.all = got.no_rulebook, .unplaced = got.unplaced, .roots = {},
                   .kept_out = got.kept_out};
  BuiltInEnds ends = BuiltInEndingAnswers(*got.st, got.decls, hold, nullptr);
  EXPECT_TRUE(ends.ended.empty());
  EXPECT_EQ(ends.kept, std::vector<std::string>{ID("mirel")});
}

TEST(BuiltInHold, Keeps) {
  const KeepOutFn protect = [](const std::string& p) { return p.starts_with("/Users/a/Documents"); };
  const std::string id = "agt_mirel@acme-widgets";
  // With no roots recorded for the id, any unplaced root or kept-out folder keeps it. With roots
  // recorded, the doubt must touch one of them, and one is enough: roots /src/b and /src/a with
  // /src/a unplaced keep the agent, while /src/x unplaced does not.
  struct Case {
    std::string name;
    BuiltInHold hold;
    bool keeps;
  } cases[] = {
      {"rulebook unknown", {.all = true}, true},
      {"restart, nothing unplaced", {}, false},
      {"restart, a root unplaced", {.unplaced = {"/src/x"}}, true},
      {"restart, a folder kept out", {.kept_out = true}, true},
      {"its root unplaced", {.unplaced = {"/src/a"}, .roots = {{id, {"/src/b", "/src/a"}}}}, true},
      {"another root unplaced", {.unplaced = {"/src/x"}, .roots = {{id, {"/src/a"}}}}, false},
      {"its root kept out",
       {.roots = {{id, {"/Users/a/Documents/w"}}}, .kept_out = true}, true},
      {"another folder kept out", {.roots = {{id, {"/src/a"}}}, .kept_out = true}, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.hold.Keeps(id, protect), c.keeps);
  }
}

// ---- Folders passed over ------------------------------------------------------------

TEST_F(DeclarationsTest, ScratchAndKeptOutFoldersDeclareAndPlaceNothing) {
  WorkFolder scratch("/tmp");
  const std::string tmp_repo = scratch.Sub("repo"), private_repo = work_.Sub("private");
  for (const std::string& r : {tmp_repo, private_repo}) {
    // Both folders resolve to a repository and declare an agent, so an empty result comes from the
    // folders being passed over and not from a failed lookup.
    Repo(r, kAcme);
    Declare(r, {"Ostra"});
  }
  refused_.push_back(private_repo);
  Sessions({tmp_repo, private_repo});
  e_->Rulebook().SetBuiltInPluginDir(PluginDir());

  DeclarationScan got = Scan();
  EXPECT_TRUE(got.decls.empty()) << ::testing::PrintToString(Names(got.decls));
  EXPECT_TRUE(got.roots.empty());
  // Passing a folder over is a decision, so it is not listed as unplaced. kept_out is reported
  // instead, which BuiltInHold takes into account before letting a built-in end.
  EXPECT_TRUE(got.unplaced.empty());
  EXPECT_TRUE(got.kept_out);
}

}  // namespace
}  // namespace kesh::engine
