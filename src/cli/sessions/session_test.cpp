// `kesh session bind` through the real binary, with a real daemon and
// sessions recorded by the real hook.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/strings.h"
#include "cli/common/testing/e2e_home.h"
#include "registry/ids.h"
#include "registry/store.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// The verb run from a folder (through env -C, so the binary's own start
// folder is the one given).
testing::ProgramResult BindFrom(const Home& h, const std::string& dir, std::vector<std::string> args,
                                std::vector<std::string> env = {}) {
  // The environment is given to env itself, which hands it on to the binary, so session variables
  // reach the verb.
  std::vector<std::string> argv = {"/usr/bin/env", "-C", dir, KESH_BINARY, "session", "bind"};
  argv.insert(argv.end(), args.begin(), args.end());
  return testing::RunProgram(argv, h.Env(std::move(env)));
}

// The journal's last sequence number, used to show that a command wrote nothing. A failed read
// gives -1 but has already failed the test, so two failed reads cannot pass as equal.
int64_t JournalSeq(const Home& h) {
  auto reg = registry::Registry::NewReader(h.state());
  auto seq = reg->LastJournalSeq();
  EXPECT_TRUE(seq) << seq.error().text();
  (void)reg->Close();
  return seq.value_or(-1);
}

// Session ids are derived from the machine's id, so a test needs it to work out the id of a
// session it has not been told.
std::string MachineOf(const Home& h) {
  return registry::Registry::ReadSnapshotOf(h.state())->MachineID;
}

// One running sequence: each step's "(was …)" depends on the binding the step before it left, so
// the steps cannot be reordered freely.
TEST(SessionBind, NamesClearsAndRenamesTheCallingSession) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-bind-1");
  ASSERT_TRUE(d.seen);
  const std::string id = d.seen->row.id.str();
  const std::string repo = h.home() + "/repo";
  // Names the session by its runtime's variable, which is why the output says "resolved by
  // runtime_env".
  const std::vector<std::string> env = {"CLAUDE_CODE_SESSION_ID=cc-bind-1"};
  // A session is bound only to an agent somebody declared.
  testing::WriteFile(h.home() + "/.kesh/agent.toml", "[[agent]]\nname = \"fenlow\"\n\n[[agent]]\nname = \"ostra\"\n");

  testing::ProgramResult r = BindFrom(h, repo, {"fenlow"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, id + " is now fenlow (was ad-hoc)\n"
                        "  resolved by runtime_env · bound_by explicit — you said so, rather than "
                        "Kesh working it out\n");
  // The verb writes the registry itself and the daemon publishes the change separately, so the row
  // is awaited for up to ten seconds.
  auto bound = d.watcher->WaitSession(
      "cc-bind-1", [](const wire::Session& s) { return s.agent == "agt_fenlow"; }, 10 * kSecond);
  ASSERT_TRUE(bound) << "the daemon never published the binding";
  EXPECT_EQ(bound->row.bound_by, "explicit");

  // The name after --clear has no effect; "was fenlow" comes from the recorded binding.
  r = BindFrom(h, repo, {"--clear", "fenlow"}, env);
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out, id + " is now ad-hoc (was fenlow) — resolved by runtime_env\n");
  EXPECT_TRUE(d.watcher->WaitSession(
      "cc-bind-1", [](const wire::Session& s) { return !s.agent.has_value(); }, 10 * kSecond));

  // Binds again so that the next step renames a bound session. That step passes no variable,
  // leaving --session as the only thing that names it, hence "resolved by explicit".
  ASSERT_EQ(BindFrom(h, repo, {"fenlow"}, env).exit_code, 0);
  r = BindFrom(h, repo, {"ostra", "--session", id});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_TRUE(HasPrefix(r.out, id + " is now ostra (was fenlow)\n  resolved by explicit ·")) << r.out;

  // Refusals: none adds a journal row. The daemon is stopped first: its own
  // scans may write rows of their own meanwhile.
  e2e::StopAndExpectDrain(*d.daemon);
  const int64_t before = JournalSeq(h);
  // fenlow is declared, so the name passes, and the refusal comes from the update: the id
  // resolves, but it has no record and no runtime identity to create one from.
  r = BindFrom(h, repo, {"fenlow", "--session=ses_0123456789ab"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh session bind: session ses_0123456789ab has not been observed and carries "
                   "no runtime identity; cannot bind it\n");
  // The same unrecorded id, this time through KESH_SESSION, meets the same refusal.
  r = BindFrom(h, repo, {"fenlow"}, {"KESH_SESSION=ses_0123456789ab"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_NE(r.err.find("has not been observed"), std::string::npos) << r.err;
  // Stopped at the arguments, before any session is resolved, hence 2 and not 1.
  r = BindFrom(h, repo, {});
  EXPECT_EQ(r.exit_code, 2);
  EXPECT_EQ(r.err, "kesh session bind: missing the agent's name (or --clear)\nRun \"kesh session bind --help\" for the usage.\n");
  // Run from the home folder with no variable and no flag, so nothing points to the session
  // recorded in repo.
  r = BindFrom(h, h.home(), {"fenlow"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh session bind: no session to bind — Kesh could not work out which\n"
                   "session this command is running inside. Name one with --session.\n");
  // The variable resolves the session here, so the run gets as far as the declaration check. The
  // list shows its order: shipped names first, then the two declared above, sorted.
  r = BindFrom(h, repo, {"nosuchagent"}, env);
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "kesh session bind: no agent named \"nosuchagent\" is declared, so the session was not bound. "
                   "The agents declared are mirel, wrenfold, ravnmark, kesh-setup, kesh-coordinator, fenlow, ostra; "
                   "a .kesh/agent.toml declares another (`kesh agent init` writes one).\n");
  // Clearing a session the registry does not hold succeeds, reads "was ad-hoc" for want of a
  // record, and must leave the journal alone.
  r = BindFrom(h, repo, {"--clear", "--session", "ses_000000000000"});
  EXPECT_EQ(r.exit_code, 0);
  EXPECT_EQ(r.out, "ses_000000000000 is now ad-hoc (was ad-hoc) — resolved by explicit\n");
  EXPECT_EQ(JournalSeq(h), before) << "a refusal or a change of nothing wrote a row";

  // A Codex session the daemon has not seen, named by its variable, is
  // created on binding.
  const std::string thread = "0199a213-81c0-7800-8aa1-bbab2a035a77";
  // The same folder that resolved nothing above now works, because the variable gives both the
  // runtime and the native id that a new record needs.
  r = BindFrom(h, h.home(), {"fenlow"}, {"CODEX_THREAD_ID=" + thread});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  auto st = registry::Registry::ReadSnapshotOf(h.state());
  // The id is computed from machine, runtime and thread, so finding the record also shows that the
  // bind used that same derivation.
  const registry::Session* made = st->FindSession(registry::SessionID(MachineOf(h), "codex", thread));
  ASSERT_NE(made, nullptr);
  EXPECT_EQ(made->Provenance, "observed");
  EXPECT_EQ(made->BoundBy, "explicit");
}

TEST(SessionBind, TwoSessionsInTheFolderAreAmbiguous) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-one");
  ASSERT_TRUE(d.seen);
  const std::string repo = h.home() + "/repo";
  // Records a second session in the same folder through the real hook, which is what makes the
  // folder ambiguous.
  ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                   e2e::StartPayload("cc-two", repo))
                .exit_code,
            0);
  // Both sessions must be known before the bind; with only cc-one recorded, the folder would point
  // to a single session.
  ASSERT_TRUE(d.watcher->WaitSession("cc-two", nullptr, 10 * kSecond));
  // No variable and no --session, so the folder is the only clue and it fits two sessions.
  // Resolution fails before the name is checked, so no declaration of fenlow is needed.
  testing::ProgramResult r = BindFrom(h, repo, {"fenlow"});
  EXPECT_EQ(r.exit_code, 1);
  EXPECT_EQ(r.err, "kesh session bind: multiple live sessions share this process or directory; "
                   "name the intended one with --session\n");
  e2e::StopAndExpectDrain(*d.daemon);
}

TEST(SessionBind, ASubAgentLeavesTheSessionUnnamed) {
  Home h;
  e2e::DaemonWithSession d = e2e::StartWithSession(h, "cc-parent");
  ASSERT_TRUE(d.seen);
  const std::string id = d.seen->row.id.str();
  const std::string repo = h.home() + "/repo";
  // The agent_id and agent_type fields mark this tool call as a sub-agent's. The hook has to run
  // before the bind, since the claim it leaves is what the verb looks up by the parent's session
  // id.
  const std::string pre =
      R"({"session_id":"cc-parent","hook_event_name":"PreToolUse","cwd":")" + repo +
      R"(","agent_id":"sub-7","agent_type":"general-purpose","tool_name":"Bash",)"
      R"("tool_use_id":"toolu_sub","tool_input":{"command":"kesh session bind fenlow"}})";
  testing::ProgramResult hook = h.Kesh({"hook", "PreToolUse", "--runtime", "claude_code"}, pre);
  ASSERT_EQ(hook.exit_code, 0) << hook.err;

  // Carries the parent's session id, as a sub-agent's command would. The test itself declares no
  // fenlow, yet the exit code is 0: the sub-agent check comes ahead of the declaration check.
  testing::ProgramResult r = BindFrom(h, repo, {"fenlow"}, {"CLAUDE_CODE_SESSION_ID=cc-parent"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  EXPECT_EQ(r.out,
            id + " was left unnamed (runtime_env), and that is the right outcome.\n"
                 "This command was run by a SUB-AGENT (general-purpose). A sub-agent shares its "
                 "parent's\n"
                 "session id, so binding here would have named the SESSION — the coordinator\n"
                 "it is running inside — as fenlow, and credited that coordinator's own work to it.\n"
                 "A sub-agent does not need to bind: its launch already named it, and its work\n"
                 "appears under this session as a run of it.\n"
                 "If the session itself really should be fenlow, run this from the session, not\n"
                 "from a sub-agent of it.\n");
  auto st = registry::Registry::ReadSnapshotOf(h.state());
  EXPECT_EQ(st->FindSession(id)->AgentID, "") << "nothing bound";
  // Beyond the session staying unbound, no agent record may have been created for the name.
  EXPECT_EQ(st->FindAgent("agt_fenlow"), nullptr);
  e2e::StopAndExpectDrain(*d.daemon);
}

}  // namespace
}  // namespace kesh::cli
