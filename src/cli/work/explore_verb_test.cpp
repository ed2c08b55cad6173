// `kesh explore` and the `explore` tool end to end: the real `kesh mcp` for
// two live wrenfold sessions in a checkout of acme/ledger, the real binary
// for the owner's verbs, a real work.db, the registry that tells the round's
// session over its Codex queue, and the pokes each write sends.
#include "cli/work/explore_verb.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/mcp_session.h"
#include "cli/common/testing/poke_tap.h"
#include "cli/common/testing/work_sessions.h"
#include "plantool/explore_texts.h"
#include "testing/background.h"
#include "testing/captured_file.h"
#include "testing/git_repo.h"
#include "testing/process.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::cli::explore_verb_test {
namespace {

using e2e::Home;

// The two ids differ only in their last character. Their first eight are both \"ses_0000\", so a
// line that shortens the id cannot tell the sessions apart; checks that must do so use the full
// id.
constexpr const char* kS1 = "ses_00000000w001";
constexpr const char* kS2 = "ses_00000000w002";
// The tests create neither this document nor the commit below. Both are passed to the tool as
// words and expected back unchanged.
constexpr const char* kDoc = "docs/explorations/team-page/exploration.html";
constexpr const char* kCommit = "4f1c2b9e0d3a5c7e9f1b2d4c6a8e0f2b4d6c8a0e";

std::string LedgerCheckout(const Home& h) {
  const std::string repo = h.home() + "/ledger";
  testing::InitRepo(repo);
  // The remote is only configured, and nothing in these tests fetches from it.
  testing::Git(repo, {"remote", "add", "origin", "https://github.com/acme/ledger.git"});
  return repo;
}

// `kesh <args>` run from the folder cwd.
testing::ProgramResult KeshIn(const Home& h, const std::string& cwd, std::vector<std::string> args,
                              std::vector<std::string> env = {}) {
  // `env -C` changes the folder for the child alone. The folder matters because the verb takes its
  // repository from where it runs, and the test process must stay where it is. The arguments go as
  // a list, so no shell splits or quotes them.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", cwd, KESH_BINARY};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProgram(argv, h.Env(std::move(env)));
}

TEST(ExploreVerb, UsageAndBadWordsOpenNothing) {
  const std::string usage = plantool::exploreUsageText();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Each row is a misuse that must end with 2, print nothing on standard output and give exactly
  // this text on standard error. No words at all and an unknown word both get the full usage.
  const Case cases[] = {
      {{}, usage},
      {{"frobnicate"}, usage},
      {{"E-7"}, "kesh explore: E-7 is an exploration id, not a verb — did you mean `kesh explore show E-7`?\n"},
      {{"list", "x"}, "kesh explore list [--json]\n"},
      {{"ls", "x"}, "kesh explore list [--json]\n"},
      {{"show"}, "kesh explore show <E-n> [--json]\n"},
      {{"show", "E-1", "E-2"}, "kesh explore show <E-n> [--json]\n"},
      {{"answer", "E-7", "later"},
       "kesh explore answer: a round's question is answered go_on, shelve or hand — \"later\" is none of those.\n"},
      {{"answer", "E-7", "go_on", "--via", "fax"},
       "kesh explore answer: \"fax\" is not a door an answer comes through — app | cli | relay.\n"},
      {{"answer", "E-7", "go_on", "--via"}, "kesh explore answer: --via needs a door: app, cli, relay.\n"},
      {{"shelve", "E-7"},
       "kesh explore shelve: a shelve needs your words — they are recorded on the exploration as yours. kesh "
       "explore shelve <E-n> \"your words\"\n"},
      {{"reopen", "T-7", "why"},
       "kesh explore reopen: \"T-7\" is not an exploration — an exploration is E-n. kesh explore reopen <E-n> "
       "\"your words\"\n"},
  };
  testing::TempDir dir;
  // The verb runs inside the test process here, so the environment itself has to point at the
  // temporary folder, and the scope puts it back afterwards.
  testing::ScopedEnv env;
  env.Set("HOME", dir.path());
  // The folder is named but not created. If it exists after a run, something opened or prepared a
  // store before the words were refused.
  env.Set("KESH_STATE_DIR", dir.Sub("state"));
  for (const Case& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    testing::CapturedFile out, err;
    EXPECT_EQ(runExploreTo(c.args, out.file(), err.file()), 2);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(), c.err);
    // Checked after every row, so the row that first touches the state folder is the one named by
    // the trace.
    EXPECT_FALSE(std::filesystem::exists(dir.Sub("state")));
  }
  // Handing is refused as somebody else's act, not as a misuse: 1.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"hand"}, {"hand", "E-7", "docs/plan.md", "--via", "app"}}) {
    SCOPED_TRACE(Join(args, " "));
    testing::CapturedFile out, err;
    EXPECT_EQ(runExploreTo(args, out.file(), err.file()), 1);
    EXPECT_EQ(out.text(), "");
    EXPECT_EQ(err.text(),
              "kesh explore hand: handing is the agent's: wrenfold writes the plan document and calls hand from its "
              "session.\n");
  }
  testing::CapturedFile out, err;
  // Help wins over any words after it, and unlike a misuse it prints to standard output and
  // returns 0.
  EXPECT_EQ(runExploreTo({"--help", "whatever"}, out.file(), err.file()), 0);
  EXPECT_EQ(out.text(), usage);
  EXPECT_EQ(err.text(), "");
}

TEST(ExploreVerb, WithoutAWorkStoreListIsEmptyAndShowHasNone) {
  Home h;
  // The home folder is no repository, so the list covers the whole machine and its first line says
  // so.
  const auto list = KeshIn(h, h.home(), {"explore", "list"});
  EXPECT_EQ(list.exit_code, 0) << list.err;
  EXPECT_EQ(list.out,
            "every repository on this machine — run it inside a repository for one\n"
            "no explorations here — an exploration is worked by an agent through its `explore` tool.\n");
  EXPECT_EQ(list.err, "");
  const auto show = KeshIn(h, h.home(), {"explore", "show", "E-7"});
  // The words are well formed, so an exploration that is not there is a failure, 1, and not a
  // usage error, 2.
  EXPECT_EQ(show.exit_code, 1);
  EXPECT_EQ(show.out, "");
  EXPECT_EQ(show.err, "kesh explore show: there is no exploration E-7.\n");
  const auto e7 = KeshIn(h, h.home(), {"explore", "E-7"});
  EXPECT_EQ(e7.exit_code, 2);
  EXPECT_EQ(e7.err, "kesh explore: E-7 is an exploration id, not a verb — did you mean `kesh explore show E-7`?\n");
  // Neither reading verb may leave a store behind: a missing work.db is answered as an empty one,
  // not created.
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/work.db"));
}

// Two live wrenfold sessions on Codex threads in ledger; the queue command
// keeps each message whole, one file each under `queued`.
struct Explorers {
  Home h;
  // Each session's own process: one process held by two sessions is the
  // newer one's.
  testing::Background p1{{"/bin/sleep", "600"}, {}};
  testing::Background p2{{"/bin/sleep", "600"}, {}};
  std::string repo;
  testing::TempDir logs;
  std::string codex;
  // Built in the constructor body because its paths come from logs. Being declared after logs, it
  // is destroyed first, while the folder that holds its socket is still there.
  std::unique_ptr<testing_work::PokeTap> tap;

  Explorers() {
    repo = LedgerCheckout(h);
    // Each session is bound to the pid of its own sleeping process, which keeps both alive for the
    // length of the test, and to a Codex thread id of its own.
    testing_work::RecordBoundSessions(
        h, repo,
        {{.agent = "wrenfold", .session = kS1, .native = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a01",
          .pid = static_cast<int64_t>(p1.pid())},
         {.agent = "wrenfold", .session = kS2, .native = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a02",
          .pid = static_cast<int64_t>(p2.pid())}});
    codex = logs.Sub("codex");
    // The script accepts only the `queue` command and exits with 3 for anything else. It counts
    // the files already in the folder and writes its fifth argument to a file named by that count,
    // so the first message lands in 0 and the second in 1.
    testing::WriteFile(codex, "#!/bin/sh\n[ \"$1\" = queue ] || exit 3\nn=$(ls '" + logs.Sub("queued") +
                                  "' | wc -l)\nprintf '%s' \"$5\" > '" + logs.Sub("queued") + "/'$n\n");
    ::chmod(codex.c_str(), 0755);
    // Has to exist before the first message: the script's redirection creates a file but not the
    // folder around it.
    std::filesystem::create_directories(logs.Sub("queued"));
    tap = std::make_unique<testing_work::PokeTap>(logs.Sub("tap.sock"), logs.Sub("no-daemon.sock"));
  }
  std::vector<std::string> Env(std::vector<std::string> extra = {}) const {
    // Sends the pokes to the tap and the queue messages to the script, for the servers and for the
    // owner's commands alike.
    extra.insert(extra.end(), {"KESH_SOCKET=" + tap->path(), "KESH_MESSAGING=on", "KESH_CODEX=" + codex});
    return h.Env(std::move(extra));
  }
  std::unique_ptr<testing_mcp::MCPSession> Session(const std::string& id, const std::string& name) {
    // Each session gets a server process of its own, and KESH_SESSION decides whom that server
    // speaks for. Its standard error goes to a named log, which is printed if the handshake fails.
    auto s = std::make_unique<testing_mcp::MCPSession>(KESH_BINARY, Env({"KESH_SESSION=" + id}), logs.Sub(name),
                                                       repo);
    // An EXPECT and not an ASSERT, since a gtest ASSERT can only stand in a function that returns
    // void.
    EXPECT_TRUE(s->initialized()) << testing::ReadFile(logs.Sub(name));
    return s;
  }
  testing::ProgramResult Kesh(std::vector<std::string> args) const {
    std::vector<std::string> argv = {"/usr/bin/env", "-C", repo, KESH_BINARY};
    argv.insert(argv.end(), args.begin(), args.end());
    // Adds no KESH_SESSION, so these commands run as the owner at a terminal and not as one of the
    // two agents.
    return testing::RunProgram(argv, Env());
  }
  std::vector<std::string> Queued() const {
    std::vector<std::string> out;
    // Stops at the first number that has no file. This gives the messages in order of arrival, as
    // the script numbers them from 0 without gaps.
    for (int i = 0; std::filesystem::exists(logs.Sub("queued") + "/" + std::to_string(i)); ++i)
      out.push_back(testing::ReadFile(logs.Sub("queued") + "/" + std::to_string(i)));
    return out;
  }
};

TEST(ExploreE2E, ASittingOverStdioAndTheOwnersAnswerFromTheTerminal) {
  Explorers x;
  auto s1 = x.Session(kS1, "s1.err");
  auto s2 = x.Session(kS2, "s2.err");
  // A running total for the whole test, not a count per step. Every write raises it by one,
  // whether it comes from a tool or the terminal, and a refused write leaves it as it is.
  int pokes = 0;
  auto ok = [&](testing_mcp::MCPSession& s, const std::string& args) {
    testing_mcp::ToolReply r = s.Call("explore", args);
    EXPECT_FALSE(r.isError) << args << "\n" << r.line;
    // Raises the total before waiting, so ok is only for calls that write. After open, round,
    // refresh, research and ask the total is 5.
    EXPECT_TRUE(x.tap->WaitPokes(++pokes)) << args;
    return r.text;
  };

  EXPECT_EQ(ok(*s1, R"({"action":"open","title":"Team page","question":"Should a team get a page of its own?"})"),
            "opened E-1 \"Team page\" in ledger. Call `round` with exploration E-1 to tie this session to its first "
            "sitting.");
  EXPECT_EQ(ok(*s1, R"({"action":"round","exploration":"E-1"})"),
            "round 1 of E-1 is this session's sitting. Keep the document with `refresh`, record research with "
            "`research`, and close with `ask` — your owner answers go on, shelve or hand.");
  // The second live session may not take the sitting: nothing written, no poke.
  testing_mcp::ToolReply refused = s2->Call("explore", R"({"action":"round","exploration":"E-1"})");
  EXPECT_TRUE(refused.isError);
  EXPECT_EQ(refused.text,
            std::string("round 1 of E-1 is still open, tied to session ") + kS1 +
                " — one sitting at a time. Kesh ends that round when its session ends; start yours then.");
  // The total is still 2, from open and round, so the refused sitting has sent nothing.
  EXPECT_TRUE(x.tap->WaitPokes(pokes));

  EXPECT_EQ(ok(*s1, std::string(R"({"action":"refresh","exploration":"E-1","ref":")") + kDoc + R"(","version":")" +
                        kCommit +
                        R"(","stated":"drew the first page","poster":"docs/explorations/team-page/poster.svg",)"
                        R"("pr_url":"https://github.com/acme/ledger/pull/12"})"),
            std::string("E-1's document is ") + kDoc + " at " + kCommit +
                " (round 1). Its poster is docs/explorations/team-page/poster.svg. Kesh watches its pull request "
                "and records the merge when it sees it.");
  EXPECT_EQ(ok(*s1, R"({"action":"research","exploration":"E-1","topic":"rivals",)"
                    R"("ref":"docs/explorations/team-page/research/rivals.md"})"),
            "recorded research on E-1, round 1: rivals — docs/explorations/team-page/research/rivals.md.");
  EXPECT_EQ(ok(*s1, R"({"action":"ask","exploration":"E-1","question":"Is a team page worth a second round?"})"),
            "asked your owner E-1/round-1: \"Is a team page worth a second round?\" — go on, shelve or hand. It "
            "waits for their answer; do not sit and wait.");

  // The owner reads it and answers from the terminal; the round's session
  // finds the answer on its own queue.
  const auto show = x.Kesh({"explore", "show", "E-1/round-2"});
  // Only round 1 exists, yet asking for E-1/round-2 succeeds, because the round part is dropped
  // and the exploration is shown.
  ASSERT_EQ(show.exit_code, 0) << show.err;
  EXPECT_TRUE(show.out.starts_with("E-1  Team page  open")) << show.out;
  // The pull request was given to `refresh`, but no merge has been recorded, and the document line
  // has to say so.
  EXPECT_NE(show.out.find(std::string("document: ") + kDoc + " at " + kCommit +
                          " (round 1, its pull request not merged yet)\n"),
            std::string::npos)
      << show.out;
  // With a question waiting, the view ends up offering the command that answers it, with the
  // exploration's own id filled in.
  EXPECT_NE(show.out.find("→  kesh explore answer E-1 go_on | shelve \"why\" | hand\n"), std::string::npos)
      << show.out;
  const auto list = x.Kesh({"explore", "list"});
  ASSERT_EQ(list.exit_code, 0) << list.err;
  EXPECT_TRUE(list.out.starts_with("E-1  Team page  ")) << list.out;
  // The same facts as one JSON document each.
  const auto list_json = x.Kesh({"explore", "list", "--json"});
  ASSERT_EQ(list_json.exit_code, 0) << list_json.err;
  {
    auto doc = json::Document::Parse(list_json.out);
    ASSERT_TRUE(doc) << list_json.out;
    // An ASSERT, because the next line reads element 0.
    ASSERT_EQ(doc->root().Get("explorations").size(), 1u) << list_json.out;
    EXPECT_EQ(doc->root().Get("explorations").At(0).Get("id").String(), "E-1");
  }
  const auto show_json = x.Kesh({"explore", "show", "E-1", "--json"});
  ASSERT_EQ(show_json.exit_code, 0) << show_json.err;
  {
    auto doc = json::Document::Parse(show_json.out);
    ASSERT_TRUE(doc) << show_json.out;
    EXPECT_EQ(doc->root().Get("id").String(), "E-1");
    EXPECT_EQ(doc->root().Get("title").String(), "Team page");
  }
  // The board's door to an exploration passes --json on.
  const auto work_show_json = x.Kesh({"work", "show", "E-1", "--json"});
  ASSERT_EQ(work_show_json.exit_code, 0) << work_show_json.err;
  // Compared as whole text: both verbs must print the same JSON document, byte for byte.
  EXPECT_EQ(work_show_json.out, show_json.out);
  EXPECT_NE(list.out.find("1 round"), std::string::npos) << list.out;

  const auto answer = x.Kesh({"explore", "answer", "E-1", "Go", "on", "keep the pricing table"});
  // The option was typed as two words with a capital, \"Go\" \"on\", and still counts as go_on.
  // The words after it are the owner's own.
  ASSERT_EQ(answer.exit_code, 0) << answer.err;
  // The subject was E-1, and the line names the round's question instead. One round has been held,
  // so the next is 2, and the session's id is cut to its first eight characters.
  EXPECT_EQ(answer.out, std::string("answered E-1/round-1 — go on: the next sitting is round 2.\n") +
                            "Kesh told the session that asked (" + std::string(kS1).substr(0, 8) +
                            "…) on its own queue.\n")
      << answer.out;
  // The sixth poke: an answer from the terminal is announced just like a tool's write.
  EXPECT_TRUE(x.tap->WaitPokes(++pokes));
  std::vector<std::string> queued = x.Queued();
  // Exactly one message so far, since opening, refreshing and asking tell no session anything. It
  // must carry both the owner's words and the round they answer.
  ASSERT_EQ(queued.size(), 1u);
  EXPECT_NE(queued[0].find("keep the pricing table"), std::string::npos) << queued[0];
  EXPECT_NE(queued[0].find("E-1/round-1"), std::string::npos) << queued[0];

  // The next sitting, closed with a question s2 relays an answer to: the
  // round's session is told; then the relayed moves.
  EXPECT_TRUE(ok(*s1, R"({"action":"round","exploration":"E-1"})").starts_with("round 2 of E-1 is this session's"));
  // No question is given this time, and the round can still be closed and answered.
  ok(*s1, R"({"action":"ask","exploration":"E-1"})");
  const std::string relayed =
      ok(*s2, R"({"action":"answer","exploration":"E-1","option":"shelve","words":"not this quarter"})");
  // The session that relays is not the one that asked, so the reply has to name s2 as the carrier.
  // The option is recorded by its label, joined to the owner's words.
  EXPECT_TRUE(relayed.starts_with(std::string("recorded on E-1/round-2 as a RELAY: «Shelve it (say why) — not this "
                                              "quarter», your owner's words carried by ") +
                                  kS2 + ", never your own decision. Kesh told the session that asked ("))
      << relayed;
  // The relayed answer adds the second message: one for each answered round.
  EXPECT_EQ(x.Queued().size(), 2u);
  // Possible because the relayed answer has just shelved E-1. A shelve must follow before the
  // refusal below can be tried.
  const std::string reopened = ok(*s2, R"({"action":"reopen","exploration":"E-1","words":"teams asked again"})");
  EXPECT_EQ(reopened, std::string("E-1 is open — reopened — on your owner's words, recorded verbatim as a RELAY "
                                  "carried by ") +
                          kS2 + ".");
  const std::string shelved = ok(*s2, R"({"action":"shelve","exploration":"E-1","words":"wait for the redesign"})");
  // The start and the end are checked separately, which leaves the text between them open.
  EXPECT_TRUE(shelved.starts_with("E-1 is shelved — «wait for the redesign»")) << shelved;
  EXPECT_TRUE(shelved.ends_with(std::string(" — on your owner's words, recorded verbatim as a RELAY carried by ") +
                                kS2 + "."))
      << shelved;

  // A shelve of a shelved exploration is the store's refusal, exit 1; the
  // owner's reopen from the terminal is recorded.
  const auto again = x.Kesh({"explore", "shelve", "E-1", "still later"});
  // The words passed the parser, so this refusal is a failure, 1. The poke total has to stay at
  // 11.
  EXPECT_EQ(again.exit_code, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(again.err.starts_with("kesh explore shelve: ")) << again.err;
  EXPECT_TRUE(x.tap->WaitPokes(pokes));
  const auto reopen = x.Kesh({"explore", "reopen", "E-1", "one more go"});
  ASSERT_EQ(reopen.exit_code, 0) << reopen.err;
  // The owner moved it directly, so the line is the bare state, with no mention of a relay or a
  // carrier.
  EXPECT_EQ(reopen.out, "E-1 is open — reopened.\n");
  EXPECT_TRUE(x.tap->WaitPokes(++pokes));

  // Round 3, answered hand through `kesh work answer`; the sitting's
  // session hands the plan document over.
  EXPECT_TRUE(ok(*s1, R"({"action":"round","exploration":"E-1"})").starts_with("round 3 of E-1 is this session's"));
  ok(*s1, R"({"action":"ask","exploration":"E-1"})");
  const auto hand = x.Kesh({"work", "answer", "E-1", "hand it to mirel"});
  // Option and words came as one argument, and the subject was the exploration, not its round.
  // `kesh work answer` must still find the open question of round 3.
  ASSERT_EQ(hand.exit_code, 0) << hand.err;
  // Only the start is compared, as a line about the session that was told may follow.
  EXPECT_TRUE(hand.out.starts_with("answered E-1/round-3 — hand: the next sitting writes the plan document for mirel "
                                   "and hands it over.\n"))
      << hand.out;
  EXPECT_TRUE(x.tap->WaitPokes(++pokes));
  // Answering hand only asks for a plan document. The exploration counts as handed once the agent
  // calls hand with the document, which is a write of its own and brings the sixteenth poke.
  EXPECT_EQ(ok(*s1, R"({"action":"hand","exploration":"E-1","ref":"docs/explorations/team-page/plan.md",)"
                    R"("words":"plan it"})"),
            "E-1 is handed to mirel: docs/explorations/team-page/plan.md. Say to your owner, as your last line: next: "
            "run mirel with docs/explorations/team-page/plan.md.");
  const auto handed = x.Kesh({"explore", "show", "E-1"});
  ASSERT_EQ(handed.exit_code, 0) << handed.err;
  // The view has to give the document from the tool's hand call, not the one set by `refresh`.
  EXPECT_NE(handed.out.find("handed: docs/explorations/team-page/plan.md\n"), std::string::npos) << handed.out;
  // Round 1 is listed with the full id of the session that held it, which shows that s2 did not
  // take the sitting.
  EXPECT_NE(handed.out.find("\nROUNDS\n  1  " + std::string(kS1) + "  "), std::string::npos) << handed.out;
  EXPECT_NE(handed.out.find("\nHISTORY\n"), std::string::npos) << handed.out;
}

TEST(ExploreE2E, TheToolsListInNoRepository) {
  Home h;
  // The session is bound to the home folder, which is no repository, so the tool has none to
  // narrow its list to.
  testing_work::RecordBoundSessions(h, h.home(), {{.agent = "wrenfold", .session = kS1}});
  testing::TempDir logs;
  testing_work::PokeTap tap(logs.Sub("tap.sock"), logs.Sub("no-daemon.sock"));
  testing_mcp::MCPSession s(KESH_BINARY, h.Env({"KESH_SESSION=" + std::string(kS1), "KESH_SOCKET=" + tap.path()}),
                            logs.Sub("stderr"), h.home());
  ASSERT_TRUE(s.initialized()) << testing::ReadFile(logs.Sub("stderr"));
  const testing_mcp::ToolReply r = s.Call("explore", R"({"action":"list"})");
  ASSERT_FALSE(r.isError) << r.line;
  // The tool's text differs from the terminal's for the same empty list: it offers the
  // `repository` argument and tells the agent which calls to make first.
  EXPECT_EQ(r.text,
            "every repository on this machine — run it inside a repository, or pass `repository`, for one\n"
            "there are no explorations here yet. Before you discuss any idea, call `open` (a title and a question), "
            "then `round` with the new id — until a round is tied, this session does not show under Explorations.");
  // Listing writes nothing, so the total stays at 0.
  EXPECT_TRUE(tap.WaitPokes(0));
}

}  // namespace
}  // namespace kesh::cli::explore_verb_test
