// `kesh work sweep` through the real binary: a real work.db, a fake claude
// that answers the judge's prompts and counts its calls.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/poke_tap.h"
#include "runtimes/testing/fake_runtime.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// Given to both board tasks and named with --repository, because the folder the tests run in
// belongs to no repository.
constexpr const char* kSweepRepo = "remote:github.com/acme/ostra";

// The judge's answer travels as a string inside the runtime's own JSON reply, so dump has to
// escape the inner quotes.
std::string ClaudeAnswers(const std::string& text) {
  return nlohmann::json{{"type", "result"}, {"result", text}, {"is_error", false}, {"session_id", "ses-1"}}.dump();
}

// Gives each test its own home, its own fake runtime and an empty working folder, so call counts
// and stores do not carry over between tests.
class WorkSweepE2E : public ::testing::Test {
 protected:
  // The folder is made in the constructor body because cwd is set only once the members have been
  // built.
  WorkSweepE2E() : claude(tools.Sub("fake"), "claude") { std::filesystem::create_directories(cwd); }

  // Files two tasks about the same upload retry in one repository but under different assignments,
  // which is what makes a fold of them run across agents. Two tasks make exactly one pair, so the
  // fake's answer for pair 1 is enough. The store is closed at the end, before the binary opens it
  // in a process of its own.
  void Board() {
    std::filesystem::create_directories(h.state());
    auto s = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(s) << s.error().text();
    const char* titles[][2] = {
        {"Retry failed uploads to the bucket", "Uploads to the staging bucket fail and are never retried."},
        {"Retry the failed bucket uploads", "When an upload to the staging bucket fails, retry it."},
    };
    int i = 0;
    for (const auto& [title, summary] : titles) {
      work::Draft d;
      d.Title = title;
      d.Summary = summary;
      d.Assignment = i == 0 ? "ostra" : "kiln";
      d.Repository = kSweepRepo;
      d.BySession = "ses_filer";
      d.Instruction = "file it";
      // Advances i as well as making the key distinct: the first task sees 0 and goes to "ostra"
      // with key 1, the second sees 1 and goes to "kiln" with key 2.
      d.IdempotencyKey = "sweep-e2e-" + std::to_string(++i);
      auto t = (*s)->Create(Context::Background(), d);
      ASSERT_TRUE(t) << t.error().text();
    }
    ASSERT_TRUE((*s)->core().Close());
  }
  // Runs the binary through env -C, which starts it in cwd, and points it at the fake claude.
  // KESH_SOCKET is added only when a socket is passed, so a test chooses which runs the tap can
  // hear.
  testing::ProgramResult Sweep(std::vector<std::string> args, const std::string& socket = "") {
    args.insert(args.begin(), {"/usr/bin/env", "-C", cwd, KESH_BINARY, "work", "sweep"});
    std::vector<std::string> env = {"KESH_CLAUDE=" + claude.path(), "KESH_LIVE_RUNTIMES=1"};
    if (!socket.empty()) env.push_back("KESH_SOCKET=" + socket);
    return kesh::testing::RunProgram(args, h.Env(env));
  }

  // The order matters: members are built from top to bottom, claude takes a folder from tools, and
  // cwd takes its path from h.
  Home h;
  kesh::testing::TempDir tools;
  runtimes::testing::FakeRuntime claude;
  const std::string cwd = h.home() + "/nowhere";
};

// No board is made here, so the two checks at the end show that neither help nor a refusal asks
// the model or creates a store.
TEST_F(WorkSweepE2E, ArgumentRefusalsAndHelp) {
  // "help" as the one word is kesh's help of the form, its own text in it.
  const auto help = Sweep({"--bogus", "help"});
  EXPECT_EQ(help.exit_code, 0);
  EXPECT_TRUE(help.out.starts_with("  kesh work sweep [--repository R] [--depth 5|10] [--dry-run] [--json] [--db "
                                   "work.db]\n"))
      << help.out;
  EXPECT_NE(help.out.find("compared with its 5 closest (--depth 10 for a second run), 10 pairs per model\n"
                          "          call, at most 60 calls;"),
            std::string::npos)
      << help.out;
  // Each row stops the parser at a different point: a wrong depth, a missing value, an empty
  // inline value, a switch given a value, --from without --score, and a word that is no flag.
  struct Case {
    std::vector<std::string> args;
    std::string sentence;
  } cases[] = {
      {{"--depth", "7"}, "--depth is 5 or 10 (10 only for a second run, when a miss ranked 6th–10th)"},
      {{"--depth"}, "--depth needs a value"},
      {{"--repository="}, "--repository needs a value"},
      {{"--json=1"}, "--json takes no value"},
      {{"--from", "saved.json"}, "--from names a saved sweep to grade, so it needs --score <key.json>"},
      {{"repo"}, "\"repo\" is not an option"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    const auto r = Sweep(c.args);
    EXPECT_EQ(r.exit_code, 2);
    EXPECT_EQ(r.out, "");
    // The sentence, then the verb's own usage.
    EXPECT_TRUE(r.err.starts_with("kesh work sweep: " + c.sentence + "\nkesh work sweep [--repository R] [--depth 5|10]"))
        << r.err;
  }
  // An unknown flag is answered by RefuseFlag, with a pointer to the help in place of the usage
  // text. The valid switch before it changes nothing.
  const auto bogus = Sweep({"--dry-run", "--bogus"});
  EXPECT_EQ(bogus.exit_code, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err, "kesh work sweep: flag provided but not defined: --bogus\nRun \"kesh work sweep --help\" for the usage.\n");
  EXPECT_TRUE(claude.Calls().empty());
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));
}

// Each run fails at a different step ahead of the sweep itself: reading the key, finding a
// repository, and opening the file given by --db. The single count at the end covers all three.
TEST_F(WorkSweepE2E, ABrokenKeyOrNoRepositoryFailsBeforeAnyModelCall) {
  Board();
  kesh::testing::WriteFile(cwd + "/key.json", "{ this is not json");
  const auto key = Sweep({"--repository", kSweepRepo, "--score", cwd + "/key.json"});
  EXPECT_EQ(key.exit_code, 1);
  EXPECT_TRUE(key.err.starts_with("kesh work sweep: ")) << key.err;
  EXPECT_NE(key.err.find("key.json"), std::string::npos) << key.err;

  // With no --repository the working folder is looked up instead. The store is opened before that
  // lookup, so this case needs the board.
  const auto none = Sweep({});
  EXPECT_EQ(none.exit_code, 1);
  EXPECT_EQ(none.err, "kesh work sweep: this directory is in no repository — name one with --repository\n");

  const auto db = Sweep({"--repository", kSweepRepo, "--db", cwd + "/missing.db"});
  EXPECT_EQ(db.exit_code, 1);
  EXPECT_TRUE(db.err.starts_with("kesh work sweep: --db " + cwd + "/missing.db: ")) << db.err;
  // The failed open must not leave a new empty store behind at the mistyped path.
  EXPECT_FALSE(std::filesystem::exists(cwd + "/missing.db"));
  EXPECT_TRUE(claude.Calls().empty());
}

// Follows one board through a written sweep, a sweep of a copy, a graded dry run and a grading of
// the saved record. The fake's calls add up across the whole test, going 1, 3, 4 and then staying
// at 4, so an extra run of the model shows at the next count.
TEST_F(WorkSweepE2E, TheJudgeSuggestsAFoldAndTheRecordReadsBack) {
  Board();
  testing_work::PokeTap tap(tools.Sub("tap.sock"), tools.Sub("no-daemon.sock"));
  // One answer serves all the runs, since each asks about the same single pair.
  claude.Set("stdout", ClaudeAnswers(R"({"judgments":[{"pair":1,"label":"same_fix","broader":"a",)"
                                     R"("sentence":"Both retry the same failed uploads."}]})"));
  const auto r = Sweep({"--repository", kSweepRepo});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("SWEEP · remote:github.com/acme/ostra · ")) << r.out;
  // Two tasks form one pair however large the depth is, hence 1 pair in 1 call although the depth
  // is 5.
  EXPECT_NE(r.out.find("2 open tasks · each compared with its 5 closest · 1 pairs judged in 1 of 60 model calls\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find("SUGGESTED FOLDS (1) — Kesh's reading; nothing is folded until you say so\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.out.find(" · across agents — needs your word\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("same fix: Both retry the same failed uploads."), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nRELATED GROUPS (0) — shown together, not folded\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nWritten as "), std::string::npos) << r.out;
  EXPECT_EQ(claude.Calls().size(), 1u);
  // The first run was not given the tap's socket, so it cannot have added to the count.
  EXPECT_EQ(tap.pokes(), 0);

  // A written sweep of this machine's store pokes the daemon; one of a
  // --db copy pokes nobody.
  std::filesystem::copy_file(h.state() + "/work.db", cwd + "/copy.db");
  // Given the tap's socket on purpose, so that a wrong poke would be counted in the total below.
  const auto copy = Sweep({"--repository", kSweepRepo, "--db", cwd + "/copy.db"}, tap.path());
  ASSERT_EQ(copy.exit_code, 0) << copy.err;
  EXPECT_NE(copy.out.find("\nWritten as "), std::string::npos) << copy.out;
  const auto poked = Sweep({"--repository", kSweepRepo}, tap.path());
  ASSERT_EQ(poked.exit_code, 0) << poked.err;
  // Waits first, because the poke comes from another process, and then checks the exact count: 1
  // after both runs means the copy's run sent none.
  EXPECT_TRUE(tap.WaitPokes(1));
  EXPECT_EQ(tap.pokes(), 1);
  EXPECT_EQ(claude.Calls().size(), 3u);

  // Graded as JSON to a file, the record reads back through --from and
  // grades the same without asking the model again.
  kesh::testing::WriteFile(
      cwd + "/key.json",
      R"({"source":{"plan":"p","written":"2026-01-01"},"folds":[{"survivor":"T-1","members":["T-1","T-2"],)"
      R"("kind":"same_fix","why":"one fix"}]})");
  // The exit code depends on the grade and is not fixed here; it is only compared with that of the
  // second grading. A missing output is what would show that the run failed.
  const auto graded = Sweep({"--repository", kSweepRepo, "--dry-run", "--score", cwd + "/key.json", "--json"});
  ASSERT_NE(graded.out, "") << graded.err;
  const nlohmann::json first = nlohmann::json::parse(graded.out);
  ASSERT_TRUE(first.contains("score") && first.contains("sweep")) << graded.out;
  EXPECT_EQ(first["sweep"]["dry_run"], true);
  EXPECT_EQ(claude.Calls().size(), 4u);
  kesh::testing::WriteFile(cwd + "/graded.json", graded.out);
  // The file holds the record under "sweep" beside its score, so this also covers the unwrapping
  // in readSavedSweep.
  const auto again = Sweep({"--from", cwd + "/graded.json", "--score", cwd + "/key.json", "--json"});
  EXPECT_EQ(again.exit_code, graded.exit_code) << again.err;
  // Only the score is compared, as parsed JSON, so formatting plays no part.
  EXPECT_EQ(nlohmann::json::parse(again.out)["score"], first["score"]);
  EXPECT_EQ(claude.Calls().size(), 4u);

  // Valid JSON without a sweep_id: it decodes and is then turned away by the id check, not by a
  // parse error.
  kesh::testing::WriteFile(cwd + "/blank.json", R"({"repository":"x"})");
  const auto blank = Sweep({"--from", cwd + "/blank.json", "--score", cwd + "/key.json"});
  EXPECT_EQ(blank.exit_code, 1);
  EXPECT_EQ(blank.err, "kesh work sweep: " + cwd +
                           "/blank.json has no sweep_id, so it is not a saved sweep — save one with --json, or "
                           "with --score --json\n");
}

// Board and key stay the same and only the judge's label changes, so the label alone decides
// between a pass with exit 0 and a grade below the bar with exit 1.
TEST_F(WorkSweepE2E, AGradeBelowTheBarExitsOneAfterTheWholeReport) {
  Board();
  kesh::testing::WriteFile(
      cwd + "/key.json",
      R"({"source":{"plan":"p","written":"2026-01-01"},"folds":[{"survivor":"T-1","members":["T-1","T-2"],)"
      R"("kind":"same_fix","why":"one fix"}]})");
  struct Case {
    const char* label;
    int exit;
    const char* verdict;
    const char* section;
  } cases[] = {
      {"same_fix", 0, "PASS\n", "fold recall 2/2"},
      {"different", 1, "BELOW THE BAR\n", "fold recall 0/2"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    // Set anew for each case, with the label spliced between the two halves of the judge's answer.
    claude.Set("stdout", ClaudeAnswers(std::string(R"({"judgments":[{"pair":1,"label":")") + c.label +
                                       R"(","broader":"a","sentence":"Both touch the bucket uploads."}]})"));
    // The dry run writes no suggestion, so the first case leaves none on the board for the second
    // to meet.
    const auto r = Sweep({"--repository", kSweepRepo, "--dry-run", "--score", cwd + "/key.json"});
    EXPECT_EQ(r.exit_code, c.exit) << r.err;
    // The sweep's own report comes first, the grade after it, whole.
    EXPECT_TRUE(r.out.starts_with("SWEEP · remote:github.com/acme/ostra · ")) << r.out;
    // Marks where the grade begins. The later searches start from here so that they match the
    // grade and not the report. The two comparisons also fail when a heading is missing, because
    // find then returns npos, which is not below score.
    const size_t score = r.out.find("\nSWEEP SCORE · ");
    ASSERT_NE(score, std::string::npos) << r.out;
    EXPECT_LT(r.out.find("\nRELATED GROUPS ("), score) << r.out;
    EXPECT_LT(r.out.find("\nDry run: nothing was written.\n"), score) << r.out;
    EXPECT_NE(r.out.find(c.section, score), std::string::npos) << r.out;
    EXPECT_NE(r.out.find(c.verdict, score), std::string::npos) << r.out;
  }
  // One call for each case: grading asks the model nothing more.
  EXPECT_EQ(claude.Calls().size(), 2u);
}

}  // namespace
}  // namespace kesh::cli
