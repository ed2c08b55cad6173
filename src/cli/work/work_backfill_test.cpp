// `kesh work backfill` through the real binary: the agents are declared in
// real git checkouts by `kesh agent init`, the old tasks sit in a real
// work.db without a repository.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "cli/common/testing/e2e_home.h"
#include "cli/work/work_backfill.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/git_repo.h"
#include "work/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

using topics::work::RepositoryBackfill;
using topics::work::RepositoryBackfillAgent;

// env -C changes the folder for the child alone, so the test process keeps its own. The prefix
// goes in front of the caller's words, which then follow the binary as its arguments.
testing::ProgramResult In(const Home& h, const std::string& folder, std::vector<std::string> args) {
  args.insert(args.begin(), {"/usr/bin/env", "-C", folder, KESH_BINARY});
  return kesh::testing::RunProgram(args, h.Env());
}

// The remote is what the repository's address is made from: the checkout named shop shows up in
// the output as remote:github.com/acme/shop. The remote is only configured here, never fetched.
std::string Checkout(const Home& h, const std::string& name) {
  const std::string root = h.home() + "/src/" + name;
  kesh::testing::InitRepo(root);
  kesh::testing::Git(root, {"remote", "add", "origin", "https://github.com/acme/" + name + ".git"});
  return root;
}

// An open task filed before a task carried a repository.
struct OldTask {
  std::string id;
  std::string agent;
  // The default is a session no test records in the registry, so rule 2 has nothing to go by
  // unless a task names another one.
  std::string session = "ses_gone";  // the session that filed it
};

// Returns void because the ASSERT macros need that in a helper; a failed one leaves this function,
// not the test that called it.
void OldTasks(const Home& h, const std::vector<OldTask>& tasks) {
  std::filesystem::create_directories(h.state());
  {
    // Opening through the work store first gives the new file its tables, which the raw INSERT
    // below relies on. It is closed again before the second handle opens the same file.
    auto s = work::SQLite::Open(h.state() + "/work.db");
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->core().Close());
  }
  auto db = store::Db::Open(h.state() + "/work.db", store::StoreOptions());
  ASSERT_TRUE(db) << db.error().text();
  int minute = 0;
  for (const auto& [id, agent, session] : tasks) {
    ++minute;
    // Each task gets its own rising time, the first at 03:01. The minute is padded by the literal
    // 0, so the format holds for up to nine tasks.
    const std::string at = "2026-01-02T03:0" + std::to_string(minute) + ":00.000000000Z";
    // The repository column is left out of the list on purpose: that is what makes the row a task
    // from before the column was filled.
    auto r = (*db)->Run(
        "INSERT INTO tasks (id, title, description, assignment, sponsor, state, created_by_session, created_at, "
        "updated_at) VALUES (?, ?, '', ?, 'me', 'ready', ?, ?, ?)",
        id, "title of " + id, agent, session, at, at);
    ASSERT_TRUE(r) << r.error().text();
  }
}

// The registry's record of a session that worked in folder.
void SessionIn(const Home& h, const std::string& id, const std::string& folder) {
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
  ASSERT_TRUE(reg->Model().Update([&](registry::State& st) {
    auto ses = std::make_shared<registry::Session>();
    ses->ID = id;
    ses->Runtime = "claude_code";
    ses->NativeID = "native-" + id;
    ses->Cwd = folder;
    ses->StartedAt = Now();
    ses->LastEventAt = Now();
    st.Sessions[ses->ID] = ses;
    st.Touch(ses->ID);
  }));
  // Closed before the test starts a kesh process that reads the same state folder.
  ASSERT_TRUE(reg->Close());
}

TEST(WorkBackfillE2E, ArgumentsAndUsage) {
  Home h;
  const auto help = h.Kesh({"work", "backfill", "-h"});
  EXPECT_EQ(help.exit_code, 0);
  // Help asked of the binary is laid out anew: a synopsis first, the usage text indented by eight
  // blanks, then a flags section. That is why these checks differ from the bare text on the
  // refusal path below.
  EXPECT_TRUE(help.out.starts_with("  kesh work backfill [--dry-run]\n")) << help.out;
  EXPECT_NE(help.out.find("\n        kesh work backfill [--dry-run]  place the tasks filed before a task had a "
                          "repository\n"),
            std::string::npos)
      << help.out;
  EXPECT_NE(help.out.find("\nflags:\n  --dry-run   print exactly what would be written"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("    3  neither                                           -> left alone\n"),
            std::string::npos);
  // The good flag comes first to show that it does not let the unknown one through.
  const auto bogus = h.Kesh({"work", "backfill", "--dry-run", "--bogus"});
  EXPECT_EQ(bogus.exit_code, 2);
  EXPECT_EQ(bogus.out, "");
  EXPECT_EQ(bogus.err,
            "kesh work backfill: flag provided but not defined: --bogus\nRun \"kesh work backfill --help\" for the usage.\n");
  // A value on --dry-run is refused, not ignored, so nobody who writes =no gets either kind of run
  // by surprise.
  const auto valued = h.Kesh({"work", "backfill", "--dry-run=no"});
  EXPECT_EQ(valued.exit_code, 2);
  EXPECT_EQ(valued.err, "kesh work backfill: --dry-run takes no value\nRun \"kesh work backfill --help\" for the usage.\n");
  const auto word = h.Kesh({"work", "backfill", "now"});
  EXPECT_EQ(word.exit_code, 2);
  EXPECT_TRUE(word.err.starts_with("kesh work backfill: \"now\" is not an option.\nkesh work backfill [--dry-run]  place "))
      << word.err;
  // None of the calls above got as far as creating the database.
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));
}

// Covers all three outcomes in one home: placed by declaration, placed by the filing session, and
// left alone. The dry run comes first, so its promise of 4 can be held against what the real run
// writes.
TEST(WorkBackfillE2E, ADryRunWritesNothingAndTheRunPlacesWhatIsProvable) {
  Home h;
  const std::string shop = Checkout(h, "shop"), docs = Checkout(h, "docs");
  // The two names differ only in case, yet they count as one agent declared twice; rule 1
  // therefore cannot settle ostra.
  for (const auto& [dir, name] : std::vector<std::pair<std::string, std::string>>{
           {shop, "ostra"}, {docs, "Ostra"}}) {
    const auto r = In(h, dir, {"agent", "init", name});
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }
  const auto add = In(h, shop, {"agent", "add", "--name", "kiln"});
  ASSERT_EQ(add.exit_code, 0) << add.err;
  // ostra is declared in both checkouts: T-4 is placed by the session that
  // filed it, which worked in shop.
  SessionIn(h, "ses_shop", shop + "/src");
  // T-1 to T-3 fall to rule 1, as kiln is declared in shop alone, and T-2's capital K still lands
  // in the same row. T-4 falls to rule 2, its session's folder lying below the checkout's root.
  // T-5 names an agent declared nowhere. That makes 3 + 1 placed and 1 left.
  OldTasks(h, {{"T-1", "kiln"}, {"T-2", "Kiln"}, {"T-3", "kiln"}, {"T-4", "ostra", "ses_shop"}, {"T-5", "ghost"}});
  // The file's bytes are kept, not just its rows, so a dry run that touched the database file in
  // any other way would show too.
  const std::string before = testing::ReadFile(h.state() + "/work.db");

  const auto dry = h.Kesh({"work", "backfill", "-n"});
  ASSERT_EQ(dry.exit_code, 0) << dry.err;
  EXPECT_EQ(dry.out,
            "5 open tasks have no repository recorded.\n"
            "\n"
            "  rule 1  declared in exactly one repository  3  would be placed\n"
            "  rule 2  the filing session's repository     1  would be placed\n"
            "  unresolved  nothing Kesh can prove          1  left alone\n"
            "\n"
            "  AGENT  TASKS  REPOSITORY                   BY\n"
            "  kiln   3      remote:github.com/acme/shop  rule 1\n"
            "  ghost  1      — not resolved               unresolved\n"
            "  ostra  1      remote:github.com/acme/shop  rule 2\n"
            "\n"
            "Nothing was written. Run `kesh work backfill` to write these 4.\n");
  EXPECT_EQ(testing::ReadFile(h.state() + "/work.db"), before);

  const auto run = h.Kesh({"work", "backfill"});
  ASSERT_EQ(run.exit_code, 0) << run.err;
  EXPECT_TRUE(run.out.ends_with(
      "\n4 tasks now say which repository they are in. The rest are unchanged and still offered by name.\n"))
      << run.out;
  {
    auto db = store::Db::Open(h.state() + "/work.db", store::StoreOptions());
    ASSERT_TRUE(db) << db.error().text();
    // All four placed tasks belong to shop: three by rule 1 and one by rule 2.
    EXPECT_EQ(*(*db)->QueryInt64("SELECT COUNT(*) FROM tasks WHERE repository = 'remote:github.com/acme/shop'"), 4);
  }

  // Only the task nothing proves is left to look at again.
  const auto again = h.Kesh({"work", "backfill"});
  ASSERT_EQ(again.exit_code, 0) << again.err;
  // The second run considers only what is still unplaced, and placing none of it is a success with
  // status 0, not an error.
  EXPECT_TRUE(again.out.starts_with("1 open tasks have no repository recorded.\n")) << again.out;
  EXPECT_NE(again.out.find("  ghost  1      — not resolved  unresolved\n"), std::string::npos) << again.out;
  EXPECT_TRUE(again.out.ends_with("\n0 tasks now say which repository they are in. The rest are unchanged and "
                                  "still offered by name.\n"))
      << again.out;
}

TEST(WorkBackfillE2E, NothingToPlace) {
  Home h;
  // An empty list still creates the database and its tables, so this reaches the report with
  // nothing considered, not a missing file.
  OldTasks(h, {});
  const auto r = h.Kesh({"work", "backfill"});
  ASSERT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, "Every open task already says which repository it is in. Nothing to place.\n");
}

// Builds the report by hand to reach cells the run above does not, such as the mixed row. The rows
// are given out of order: the three with 2 tasks must come out by name and gone, with 1, last.
TEST(WorkBackfillText, AgentRowsAndCells) {
  RepositoryBackfill r;
  r.Considered = 7;
  // The rule names are spelled out instead of taken from the constants, so a change to a
  // constant's value fails here.
  r.ByRule = {{"declared_in_one", 3}, {"filing_session_among_candidates", 2}, {"unresolved", 2}};
  r.ByAgent = {
      {"beta", "remote:b", false, "filing_session_among_candidates", 2},
      {"alpha", "", true, "mixed", 2},
      {"zed", "remote:z", false, "declared_in_one", 2},
      {"gone", "", false, "unresolved", 1},
  };
  r.Written = 5;
  EXPECT_EQ(workBackfillText(r, false),
            "7 open tasks have no repository recorded.\n"
            "\n"
            "  rule 1  declared in exactly one repository  3  placed\n"
            "  rule 2  the filing session's repository     2  placed\n"
            "  unresolved  nothing Kesh can prove          2  left alone\n"
            "\n"
            "  AGENT  TASKS  REPOSITORY      BY\n"
            "  alpha  2      more than one   mixed\n"
            "  beta   2      remote:b        rule 2\n"
            "  zed    2      remote:z        rule 1\n"
            "  gone   1      — not resolved  unresolved\n"
            "\n"
            "5 tasks now say which repository they are in. The rest are unchanged and still offered by name.\n");
  // The dry-run count comes from 7 considered less 2 unresolved, which agrees with the 5 in
  // Written.
  EXPECT_TRUE(workBackfillText(r, true).ends_with("Run `kesh work backfill` to write these 5.\n"));
}

}  // namespace
}  // namespace kesh::cli
