// `kesh announce` and the announce tool through the real binary, with real
// registry.db and outputs.db in a real git checkout.

#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <string>
#include <vector>

#include "base/json_read.h"
#include "base/strings.h"
#include "cli/outputs/announce.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/testing/fake_runtime.h"
#include "messaging/testing/session.h"
#include "outputs/state/shelves.h"
#include "outputs/state/state_ops.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "store/db.h"
#include "testing/background.h"
#include "testing/git_repo.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// Runs the built binary's announce verb from dir and hands back its output and exit code. `env -C`
// changes the folder first, so a relative reference such as notes.md is resolved from dir and not
// from wherever the test runner stands.
testing::ProgramResult AnnounceFrom(const Home& h, const std::string& dir,
                                    std::vector<std::string> args, std::vector<std::string> env = {}) {
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, KESH_BINARY, "announce"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProgram(argv, h.Env(std::move(env)));
}

// Reads the stored announcements through a reader of its own, so a test checks what was stored and
// not only what the command printed. The records are shared pointers and stay valid after the
// reader is closed.
std::vector<std::shared_ptr<const outputs::Announced>> Records(const Home& h) {
  auto r = outputs::Store::NewReader(h.state());
  auto snap = r->Snapshot();
  std::vector<std::shared_ptr<const outputs::Announced>> out;
  // The shelf is optional, so a store without one gives an empty list here instead of a
  // dereference of nothing.
  if (snap->Announced) {
    for (const auto& [id, rec] : *snap->Announced) out.push_back(rec);
  }
  (void)r->Close();
  return out;
}

// fenlow's id in a checkout without origin, as the hook path forms it.
bool InRepoScope(const std::optional<InlineKey>& agent) {
  // regex_match covers the whole id: agt_fenlow@0a1b2c3d passes, while a bare agt_fenlow or one
  // with a longer suffix does not.
  static const std::regex kScoped("agt_fenlow@[0-9a-f]{8}");
  return agent && std::regex_match(agent->str(), kScoped);
}

// Matches the reference as stored, not the resolved path, and gives null when there is none. If
// two folders had announced the same relative name, the first in the shelf's order would be
// returned.
std::shared_ptr<const outputs::Announced> RecordOf(const Home& h, const std::string& ref) {
  for (auto& r : Records(h)) {
    if (r->Ref == ref) return r;
  }
  return nullptr;
}

// Each reason a session is not told says what is in doubt and how to name
// the session; none shows the resolver's word.
TEST(AnnounceText, AnUnresolvedSessionSaysWhyAndWhatToDo) {
  struct Case {
    const char* how;
    std::string why;
  };
  // Only the first reason carries the folder; the others must come out the same whatever folder is
  // passed.
  const Case cases[] = {
      {"cwd_ambiguous", "more than one live session works in /srv/shop, so Kesh will not guess which one"},
      {"process_tree_ambiguous",
       "two live sessions are as near this call in its process tree, so Kesh will not guess which one"},
      {"env_ended", "the session this call's environment names has ended"},
      {"none", "Kesh could not tell which session this call came from"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.how);
    const std::string got = UnresolvedSession(c.how, "/srv/shop");
    EXPECT_EQ(got, "not resolved: " + c.why +
                       ". Name yours with --session <id> (`kesh sessions` lists them); until then the row "
                       "shows as announced, unbound.");
    // The expected sentences hold no underscore, so finding one means that a word such as
    // cwd_ambiguous has leaked into text meant for a reader.
    EXPECT_EQ(got.find('_'), std::string::npos) << "a resolver's word is shown: " << got;
  }
}

TEST(AnnounceVerb, FromAPlainShellTheDeliverableIsRecordedAndNoBindingClaimed) {
  Home h;
  const std::string repo = h.home() + "/shop";
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/notes.md", "a brief\n");
  // No session is named in the environment and no daemon has been started, so the resolver has
  // nothing to go on and the announcement has to stand by itself. The double space in the --what
  // value is deliberate: the reply below shows it folded to one.
  testing::ProgramResult r = AnnounceFrom(
      h, repo, {"doc", "notes.md", "--what", "a design  brief", "--summary", "It says things.",
                "--agent", "fenlow"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  // The whole reply is compared, so a change to any line of it, or to their order, has to be made
  // here too.
  EXPECT_EQ(r.out,
            "announced document notes.md\n"
            "  what     a design brief\n"
            "  summary  It says things.\n"
            "  to record what your owner says about it later, name it the same way:\n"
            "  kesh outputs verdict notes.md --approved|--changes --note \"their words\"\n"
            "  session  not resolved: Kesh could not tell which session this call came from. Name yours with "
            "--session <id> (`kesh sessions` lists them); until then the row shows as announced, unbound.\n"
            "  agent    fenlow (on the deliverable only — the session was not bound to it)\n"
            "  Kesh will check this against the tool calls it saw in the session's transcript;\n"
            "  if it cannot see it, the row reads `announced_only` and says so.\n");
  auto rec = RecordOf(h, "notes.md");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Kind, "document");
  EXPECT_EQ(rec->Agent, "fenlow");
  EXPECT_EQ(rec->Source, "announce");
  EXPECT_EQ(rec->Branch, "main");
  EXPECT_EQ(rec->SessionSource, "none");
  // The id is made from the absolute path although notes.md was typed, which is what lets a later
  // command name the same file from another folder.
  EXPECT_EQ(rec->ID, outputs::ID(repo + "/notes.md"));
  // The registry may not exist at all after this run. The && stops before reading a snapshot in
  // that case, and either outcome counts as no agent bound.
  EXPECT_FALSE(std::filesystem::exists(h.state() + "/registry.db") &&
               registry::Registry::ReadSnapshotOf(h.state())->FindAgent("agt_fenlow") != nullptr)
      << "no agent was bound";

  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err_start;
  };
  // Exit code 2 stands for a call that was worded wrongly. Only the start of stderr is compared,
  // which leaves room for more text after it.
  const std::vector<Case> bad = {
      {{"memo", "x.md"}, 2, "kesh announce: \"memo\" is not a kind (document | report | pr | commit | file)\n"},
      {{"doc"}, 2, "kesh announce: missing the kind and the reference\nRun \"kesh announce --help\" for the usage.\n"},
      {{"doc", "x.md", "--bogus"}, 2, "kesh announce: flag provided but not defined: --bogus\nRun \"kesh announce --help\" for the usage.\n"},
  };
  for (const Case& c : bad) {
    SCOPED_TRACE(c.args[0]);
    testing::ProgramResult b = AnnounceFrom(h, repo, c.args);
    EXPECT_EQ(b.exit_code, c.code);
    EXPECT_TRUE(HasPrefix(b.err, c.err_start)) << b.err;
  }
  // The one record is the good announcement made at the top of this test, so the three refusals
  // have added none.
  EXPECT_EQ(Records(h).size(), 1u) << "a refused announcement stores nothing";
}

TEST(AnnounceVerb, ASessionIsBoundAndAPagesPlanIsCarried) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-ann-1");
  // The session has to be known before announcing, or there would be no row to bind the agent to.
  ASSERT_TRUE(d.seen);
  const std::string repo = h.home() + "/repo";
  testing::InitRepo(repo);
  const std::string page = repo + "/plan.md";
  // Each line between the tags is one part, a letter and its text, so this block gives the 3 parts
  // that the reply reports.
  testing::WriteFile(page, "# Plan\n<kesh-plan>\na first part\nb second part\nc third part\n</kesh-plan>\n");
  // This variable is how the command learns its session here, and the reply names that way as
  // (runtime_env).
  const std::vector<std::string> env = {"CLAUDE_CODE_SESSION_ID=cc-ann-1"};

  testing::ProgramResult r = AnnounceFrom(h, repo, {"report", "plan.md", "--agent", "fenlow"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("  Kesh read a plan of 3 parts from this page.\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  session  " + d.seen->row.id + " (runtime_env)\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("  agent    fenlow (bound by the announcement itself)\n"), std::string::npos)
      << r.out;
  // The page's checkout has no origin: the agent id carries its hashed scope.
  auto bound = d.watcher->WaitSession(
      "cc-ann-1", [](const wire::Session& s) { return InRepoScope(s.agent); }, 10 * kSecond);
  // The binding is seen through the watcher, which may lag behind the command's exit, hence a wait
  // with a limit and not a single look.
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->row.bound_by, "announce");

  auto first = RecordOf(h, "plan.md");
  ASSERT_NE(first, nullptr);
  // The comparisons below would also hold between two unset times, so the first one must be shown
  // to be set.
  ASSERT_FALSE(IsZero(first->PlanFirstAt));
  // Announces the same page again without touching it. The time of the announcement moves on,
  // while both plan times must stay.
  ASSERT_EQ(AnnounceFrom(h, repo, {"report", "plan.md"}, env).exit_code, 0);
  auto same = RecordOf(h, "plan.md");
  EXPECT_EQ(same->PlanFirstAt, first->PlanFirstAt);
  EXPECT_EQ(same->PlanBlockAt, first->PlanBlockAt) << "an unchanged block keeps its time";
  EXPECT_GT(same->At, first->At);

  // Drops part c and rewords part b, so the block differs from the stored one. The time a plan was
  // first seen still has to survive the edit.
  testing::WriteFile(page, "# Plan\n<kesh-plan>\na first part\nb second part, revised\n</kesh-plan>\n");
  ASSERT_EQ(AnnounceFrom(h, repo, {"report", "plan.md"}, env).exit_code, 0);
  auto edited = RecordOf(h, "plan.md");
  EXPECT_EQ(edited->PlanFirstAt, first->PlanFirstAt);
  // Compared with the record's own time and not merely with the old one: the block's time is that
  // of the announcement that brought the edit.
  EXPECT_EQ(edited->PlanBlockAt, edited->At) << "an edited block takes the new time";
  EXPECT_EQ(Records(h).size(), 1u) << "re-announcing replaces the record";
  e2e::StopAndExpectDrain(*d.daemon);
}

TEST(AnnounceVerb, APullRequestByNumber) {
  Home h;
  const std::string gh = h.home() + "/gh";
  testing::InitRepo(gh);
  testing::Git(gh, {"remote", "add", "origin", "https://github.com/acme/shop.git"});
  testing::ProgramResult r = AnnounceFrom(h, gh, {"pr", "#12"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(RecordOf(h, "https://github.com/acme/shop/pull/12"), nullptr) << r.out;

  const std::string plain = h.home() + "/plain";
  testing::InitRepo(plain);
  // The same words from a checkout without a remote. No session is known either, so there is
  // nobody to ask for the address, and the call is refused with exit code 1.
  r = AnnounceFrom(h, plain, {"pr", "#12"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(HasPrefix(r.err, "kesh announce: a pull request has to be announced by its URL, and "
                               "Kesh could not turn 12 into one: the repository at " + plain +
                               " has no github.com `origin` remote."))
      << r.err;
  // Both checkouts share one home and so one store. The single record left is the one made from
  // the checkout with the origin.
  EXPECT_EQ(Records(h).size(), 1u) << "nothing stored for the refusal";
}

// A fake `claude` (a script of that name, so the process table names it
// so) runs the SessionStart hook and, once the daemon has the session,
// `kesh announce` as its children: the session is found by the process tree.
TEST(AnnounceVerb, AFakeClaudesChildFindsItsSessionByTheProcessTree) {
  Home h;
  e2e::Serving serving = e2e::StartServing(h);
  ASSERT_TRUE(serving);
  std::unique_ptr<testing::Background>& daemon = serving.daemon;
  e2e::SessionsWatcher& watcher = *serving.watcher;
  const std::string repo = h.home() + "/shop";
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/notes.md", "a brief\n");
  const e2e::FakeRuntime claude = e2e::WriteFakeRuntime(
      h, "claude", "cc-tree-1", repo,
      "exec '" KESH_BINARY "' announce doc notes.md --what 'a design brief' "
      "--summary 'What to build first.' --agent fenlow\n");
  testing::Background fake({claude.path}, h.Env());
  // The script holds back its announce step until Go() is called. Waiting for the session first
  // means that the process tree lookup has a registered session to find.
  auto seen = watcher.WaitSession("cc-tree-1", nullptr, 10 * kSecond);
  ASSERT_TRUE(seen) << fake.Err() << daemon->Err();
  claude.Go();
  std::optional<int> code = fake.Wait(20 * kSecond);
  ASSERT_TRUE(code.has_value());
  EXPECT_EQ(*code, 0) << fake.Err();
  // No --session is passed, and the word process_tree in the reply shows which way the session was
  // found. Without this check another way of finding it could pass unnoticed.
  EXPECT_NE(fake.Out().find("  session  " + seen->row.id + " (process_tree)\n"), std::string::npos)
      << fake.Out();
  EXPECT_NE(fake.Out().find("  agent    fenlow (bound by the announcement itself)\n"),
            std::string::npos)
      << fake.Out();
  auto rec = RecordOf(h, "notes.md");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Kind, "document");
  EXPECT_EQ(rec->SessionSource, "process_tree");
  EXPECT_EQ(rec->Session, seen->row.id);
  EXPECT_EQ(rec->Cwd, repo);
  EXPECT_EQ(rec->Branch, "main");
  auto bound = watcher.WaitSession(
      "cc-tree-1", [](const wire::Session& s) { return InRepoScope(s.agent); }, 10 * kSecond);
  ASSERT_TRUE(bound);
  EXPECT_EQ(bound->row.bound_by, "announce");
  e2e::StopAndExpectDrain(*daemon);
}

TEST(AnnounceVerb, AnOutputsStoreOfANewerSchemaIsRefusedAndTheRegistryUntouched) {
  Home h;
  const std::string repo = h.home() + "/shop";
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/notes.md", "a brief\n");
  // A normal announcement first, so that both stores exist with their real schema before one of
  // them is altered.
  ASSERT_EQ(AnnounceFrom(h, repo, {"doc", "notes.md"}).exit_code, 0);
  {
    // The block ends this handle's life before the command runs, so the test holds no connection
    // of its own while the store is opened again.
    auto db = store::Db::Open(h.state() + "/outputs.db", store::StoreOptions(false));
    ASSERT_TRUE(db) << db.error().text();
    ASSERT_TRUE((*db)->Exec("INSERT INTO schema_version(version, applied_at) VALUES (99, 'x')"));
  }
  // Gives the whole file as bytes, and nullopt when it is absent, so a missing registry is not
  // mistaken for an empty one.
  auto registry_bytes = [&]() -> std::optional<std::string> {
    const std::string p = h.state() + "/registry.db";
    if (!std::filesystem::exists(p)) return std::nullopt;
    return testing::ReadFile(p);
  };
  const auto before = registry_bytes();
  ASSERT_TRUE(before.has_value()) << "the first announcement made the registry";
  testing::ProgramResult r = AnnounceFrom(h, repo, {"doc", "notes.md", "--agent", "fenlow"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_TRUE(HasPrefix(r.err, "kesh announce: ")) << r.err;
  EXPECT_NE(r.err.find("newer Kesh"), std::string::npos) << r.err;
  EXPECT_EQ(r.out, "");
  // Comparing bytes catches a change anywhere in the file, not just a new agent row. It shows that
  // the refusal came before the registry was altered.
  EXPECT_EQ(registry_bytes(), before);
}

// From a checkout with no GitHub origin, a session that has a messaging
// channel is asked for the address once; the record keeps the number.
TEST(AnnounceVerb, ABareNumberWithNoOriginAsksTheSessionOnce) {
  Home h;
  testing::TempDir sockets;
  // Declared after the folder and so destroyed before it: the fake session goes away while the
  // folder of its socket still exists.
  messaging::testing::FakeSession channel(sockets.path(), 4242);
  e2e::DaemonWithSession d = e2e::StartWithSession(
      h, "cc-ask-1",
      {"CLAUDE_CODE_MESSAGING_SOCKET=" + channel.socket(), "CLAUDE_CODE_MESSAGING_TOKEN=tok-a"});
  ASSERT_TRUE(d.seen);
  const std::string plain = h.home() + "/plain";
  testing::InitRepo(plain);
  const std::vector<std::string> env = {"CLAUDE_CODE_SESSION_ID=cc-ask-1"};

  testing::ProgramResult r = AnnounceFrom(h, plain, {"pr", "#12"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Kesh has asked this session, over its own messaging channel, for the full "
                       "URL of 12."),
            std::string::npos)
      << r.out;
  std::optional<std::string> got = channel.Received();
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("You announced a pull request as `12`, from " + plain + "."), std::string::npos)
      << *got;
  // With no origin to build an address from, the record stays under #12 as typed, while the
  // messages to people and sessions say 12.
  auto rec = RecordOf(h, "#12");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Kind, "pull_request");
  {
    auto reader = outputs::Store::NewReader(h.state());
    auto snap = reader->Snapshot();
    // The question is remembered per session and number, as the session's id, a bar, and the
    // number without its #. This entry is what the second announcement runs into.
    EXPECT_TRUE(snap->PRAsked && snap->PRAsked->contains(d.seen->row.id + "|12"));
    (void)reader->Close();
  }

  r = AnnounceFrom(h, plain, {"pr", "#12"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_NE(r.out.find("Kesh has already asked this session for the URL of 12 and is not asking "
                       "again."),
            std::string::npos)
      << r.out;
  // Silence has to be waited for, so this gives a second message half a second to arrive. The
  // connection count then rules out a connection that sent nothing.
  EXPECT_FALSE(channel.Received(1, std::chrono::milliseconds(500))) << "asked only once";
  EXPECT_EQ(channel.Connections(), 1u);
  e2e::StopAndExpectDrain(*d.daemon);
}

TEST(AnnounceWords, ReorderKeptLinesAndWarnings) {
  // --what takes the next word along as its value, --json takes none, and --title=t already holds
  // its own. The plain words doc, a, b.md and x follow in the order typed.
  EXPECT_EQ(ReorderAnnounce({"doc", "a", "b.md", "--what", "two words", "--json", "--title=t", "x"}),
            (std::vector<std::string>{"--what", "two words", "--json", "--title=t", "doc", "a", "b.md", "x"}));
  outputs::Announced rec;
  // The names are passed in because the shell speaks of --what and the tool of `what`; the
  // sentences are otherwise shared.
  EXPECT_EQ(KeptLines(rec, "--what", "--summary"),
            "  what     none kept — --what names what kind of thing this is: \"a brief\"\n"
            "  summary  none kept — --summary tells your owner what they will find\n");
  rec.Summary = "kept";
  rec.SummaryCut = true;
  // Cuts the result from the summary line on, so the what line is left out of the comparison. The
  // count is the length of the text that was kept: "kept" has 4 characters.
  EXPECT_EQ(KeptLines(rec, "`what`", "`summary`").substr(KeptLines(rec, "`what`", "`summary`").find("  summary")),
            "  summary  kept, cut to 4 characters to fit the cap of 600: kept\n");
  // An address is not looked for on disk, so a folder that does not exist raises no warning here,
  // while the plain file name below does get one.
  EXPECT_EQ(RefWarning("document", "https://x", "/nowhere"), "");
  EXPECT_TRUE(HasPrefix(RefWarning("pull_request", "#3", "/"), "NOTE: Kesh has no address for the pull request you announced as #3."));
  EXPECT_TRUE(HasPrefix(RefWarning("file", "missing.txt", "/nowhere"), "NOTE: Kesh cannot find missing.txt on disk from /nowhere"));
}

// One announce call through a fresh `kesh mcp` run from dir: the reply's
// text and whether it is an error.
std::pair<std::string, bool> ToolCall(const Home& h, const std::string& dir, const std::string& args,
                                      const std::string& meta = "",
                                      std::vector<std::string> env = {}) {
  // The arguments are pasted in as they are, so each caller has to pass a complete JSON object.
  std::string params = R"({"name":"announce","arguments":)" + args;
  // Left out altogether when empty, which makes the call one without any identity from the
  // transport. The last test depends on that difference.
  if (!meta.empty()) params += R"(,"_meta":)" + meta;
  const std::string in =
      e2e::kMCPInitialize + R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":)" + params + "}}\n";
  testing::ProgramResult r =
      testing::RunProgram({"/usr/bin/env", "-C", dir, KESH_BINARY, "mcp"}, h.Env(std::move(env)), in);
  // Removes the reply to the initialize message, so that what is left can be parsed as a single
  // JSON document.
  r.out = e2e::AfterInitialize(r.out);
  auto doc = json::Document::Parse(TrimSpace(r.out));
  EXPECT_TRUE(doc) << r.out << r.err;
  // Stays empty if the reply has no result text, for instance when it is a protocol error, so a
  // comparison with expected words fails.
  std::string text;
  if (doc) {
    if (auto t = doc->root().Get("result").Get("content").At(0).Get("text").String()) text = *t;
  }
  return std::make_pair(text, r.out.find(R"("isError":true)") != std::string::npos);
}

TEST(AnnounceTool, ChecksAndReplies) {
  Home h;
  const std::string repo = h.home() + "/repo";
  testing::InitRepo(repo);
  testing::WriteFile(repo + "/x.md", "x\n");
  auto call = [&](const std::string& args) { return ToolCall(h, repo, args); };
  // A refused kind comes back as a tool result flagged as an error, with text the agent can read,
  // and not as a protocol error.
  EXPECT_EQ(call(R"({"kind":"memo"})"),
            std::make_pair(std::string("`memo` is not a kind: document | report | pr | commit | file"), true));
  // A reference of blanks is treated like a missing one.
  EXPECT_EQ(call(R"({"kind":"doc","ref":"  "})"),
            std::make_pair(std::string("`ref` is required: the path of the deliverable, or the URL of "
                                       "the pull request"),
                           true));
  auto ok = call(R"({"kind":"doc","ref":"x.md","what":"a note","agent":"fenlow"})");
  EXPECT_FALSE(ok.second);
  // The same facts as in the shell's reply but worded for an agent: no indent, and argument names
  // in backticks in place of flags.
  EXPECT_EQ(ok.first,
            "announced document x.md\n"
            "what     a note\n"
            "summary  none kept — `summary` tells your owner what they will find\n"
            "session: not resolved — the row will be shown, unbound\n"
            "agent: fenlow — recorded on the deliverable only; this session was not bound to it\n"
            "Kesh will reconcile this against what it saw in your tool calls. If it cannot see the "
            "deliverable, the row reads `announced_only`, which is shown to your owner.");
  auto rec = RecordOf(h, "x.md");
  ASSERT_NE(rec, nullptr);
  // The source tells the two ways in apart: mcp for the tool, announce for the shell.
  EXPECT_EQ(rec->Source, "mcp");
}

// A relative ref is looked for under the folder the session recorded when
// it is not under the server's own; a Codex caller never takes KESH_AGENT
// (the server's environment is not the calling thread's).
TEST(AnnounceTool, ARelativeRefUnderTheSessionsFolderAndNoAgentFromTheEnvironmentForCodex) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-ann-t");
  ASSERT_TRUE(d.seen);
  const std::string recorded = h.home() + "/repo";
  testing::WriteFile(recorded + "/deep.md", "deep\n");
  const std::string elsewhere = h.home() + "/elsewhere";
  std::filesystem::create_directories(elsewhere);
  // deep.md exists only under the session's folder, while the server is started in the other one.
  // The file can be found only by way of the session that the environment names.
  auto r = ToolCall(h, elsewhere, R"({"kind":"doc","ref":"deep.md"})", "",
                    {"CLAUDE_CODE_SESSION_ID=cc-ann-t"});
  EXPECT_FALSE(r.second) << r.first;
  EXPECT_EQ(r.first.find("cannot find"), std::string::npos) << r.first;
  auto rec = RecordOf(h, "deep.md");
  ASSERT_NE(rec, nullptr);
  // The folder on the record is the one where the file was found, so reference and folder together
  // still lead to it.
  EXPECT_EQ(rec->Cwd, recorded);
  EXPECT_EQ(rec->ID, outputs::ID(recorded + "/deep.md"));

  const std::string codex = R"({"sessionId":"0199a213-81c0-7800-8aa1-bbab2a035a53"})";
  testing::WriteFile(elsewhere + "/c.md", "c\n");
  // The request carries a session id of its own, and the environment names an agent at the same
  // time. The first must keep the second from being used.
  r = ToolCall(h, elsewhere, R"({"kind":"doc","ref":"c.md"})", codex, {"KESH_AGENT=fenlow"});
  EXPECT_FALSE(r.second) << r.first;
  rec = RecordOf(h, "c.md");
  ASSERT_NE(rec, nullptr);
  EXPECT_EQ(rec->Agent, "") << "the server's KESH_AGENT is not the Codex thread's";
  EXPECT_EQ(rec->Runtime, "codex");
  // The same file from the same folder, so the record is replaced, and this time nothing in the
  // request competes with the environment.
  r = ToolCall(h, elsewhere, R"({"kind":"doc","ref":"c.md"})", "", {"KESH_AGENT=fenlow"});
  EXPECT_EQ(RecordOf(h, "c.md")->Agent, "fenlow") << "a call with no transport identity takes it";
  e2e::StopAndExpectDrain(*d.daemon);
}

}  // namespace
}  // namespace kesh::cli
