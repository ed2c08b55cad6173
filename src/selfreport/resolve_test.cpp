/*
 * Pins the order in which ResolveSession tries its clues, and the limits of the ancestor walk
 * beneath it. One fixture registry serves the whole case table; a case varies the explicit id,
 * folder, transport callers, environment and process tree, and states the full Resolution it
 * wants. Process rows come from a replaced hooks::Processes().row and variables from a MapEnv, so
 * the machine's own tree and environment do not decide the outcome. Because the cases share their
 * sessions, a session added for one case can change the answer of another.
 */
#include "selfreport/resolve.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include "hooks/procs.h"
#include "registry/ids.h"
#include "registry/model.h"

namespace kesh::selfreport {
namespace {

constexpr const char* kMachine = "mac_test";
constexpr const char* kCodexA = "0199a213-81c0-7800-8aa1-bbab2a035a53";
// Not added to the registry. It appears just as the helper thread of a caller whose native id is
// kCodexA, and the answer must still be kCodexA's session, with this id named in the provenance
// word.
constexpr const char* kHelper = "0199a213-81c0-7800-8aa1-bbab2a035a54";

// The cases' process ids lie above the largest id Linux hands out
// (PID_MAX_LIMIT, 2^22), so none is ever this test's own.
constexpr int64_t P(int64_t n) { return 5'000'000 + n; }

struct Fixture {
  registry::State st = registry::State::Fresh(kMachine, "/nowhere");
  Time t0 = FromUnix(1'760'000'000);
  int n = 0;

  // A session started n minutes after t0.
  std::string Add(const std::string& runtime, const std::string& native, int64_t pid,
                  const std::string& cwd, bool ended = false) {
    const std::string id = registry::SessionID(kMachine, runtime, native);
    // n goes up before use, so the first session starts one minute after t0 and start order equals
    // the order of the Add calls. The succession cases need this: c-next is added after c-ended
    // and so starts later.
    registry::Session s = registry::ObservedSession(id, runtime, native, t0 + (++n) * 60 * kSecond);
    s.PID = pid;
    s.Cwd = cwd;
    // One hour after t0 lies behind the start of all fourteen sessions added below, the last of
    // which starts at minute 14.
    if (ended) s.EndedAt = t0 + 3600 * kSecond;
    st.PutSession(std::move(s));
    return id;
  }
};

// Gives the same id that Add returns, so a case can also name the id of a session the fixture does
// not hold.
std::string ID(const std::string& runtime, const std::string& native) {
  return registry::SessionID(kMachine, runtime, native);
}

TEST(ResolveSession, TheRuleInItsOrder) {
  Fixture f;
  const std::string codex_live = f.Add("codex", kCodexA, 0, "/w");
  const std::string ended_env = f.Add("claude_code", "c-ended", P(700), "/e", true);
  // Shares process and folder with c-ended but is live and started later, which makes it the
  // successor. c-gone below has P(800) to itself, so it has none.
  const std::string successor = f.Add("claude_code", "c-next", P(700), "/e");
  const std::string lone_ended = f.Add("claude_code", "c-gone", P(800), "/g", true);
  const std::string codex_ended = f.Add("codex", "0199a213-81c0-7800-8aa1-bbab2a0359ff", 0, "/w", true);
  const std::string tree = f.Add("claude_code", "c-tree", P(102), "/t");
  const std::string cwd_one = f.Add("claude_code", "c-cwd", P(900), "/only");
  f.Add("claude_code", "c-cwd2", P(901), "/two");
  f.Add("claude_code", "c-cwd3", P(902), "/two");
  // One live and one ended session in the same folder: the ended one must not make the folder
  // ambiguous, while the two live ones in "/two" do.
  f.Add("claude_code", "c-cwd4", P(903), "/half");
  f.Add("claude_code", "c-cwd5", P(904), "/half", true);
  // Both twins have the same process id, so they are equally near in any tree that contains
  // P(120).
  f.Add("claude_code", "c-twin1", P(120), "/twins");
  f.Add("claude_code", "c-twin2", P(120), "/twins");
  // A session without a process has PID 0. It must not match when a parent or CLAUDE_PID reads 0.
  f.Add("claude_code", "c-nopid", 0, "/nopid");

  const RuntimeCaller root{kCodexA, "", "", true};
  const RuntimeCaller helper{kCodexA, kHelper, "", true};
  const RuntimeCaller ended_caller{"0199a213-81c0-7800-8aa1-bbab2a0359ff", "", "", true};
  const RuntimeCaller unknown_caller{"0199a213-81c0-7800-8aa1-bbab2a0359aa", "", "", true};
  const RuntimeCaller claude_call{"", "", "toolu_1", true};

  struct Case {
    const char* name;
    std::string explicit_id;
    std::string cwd;
    Callers callers;
    std::map<std::string, std::string> env;
    std::map<int64_t, int64_t> parents;  // this process is P(100)
    Resolution want;
  };
  // The parent is process 1, which the walk does not record, so P(100) is the one ancestor. No
  // fixture session has that process, and the cases using this tree get past the process step
  // unless CLAUDE_PID adds another.
  const std::map<int64_t, int64_t> no_tree = {{P(100), 1}};
  // Several cases offer a later clue as well, to prove that the earlier one wins or stops the
  // search. For example, "process tree ambiguous" passes "/only", which would resolve by folder,
  // and still wants a refusal word. In "a nearer session clears a tie", P(102) is at distance 1
  // and the twins at distance 2, so c-tree wins.
  const std::vector<Case> cases = {
      {"transport", "", "", {root}, {}, no_tree, {codex_live, kCodexA, "codex", "transport_metadata"}},
      {"transport, same explicit id", codex_live, "", {root}, {}, no_tree,
       {codex_live, kCodexA, "codex", "transport_metadata"}},
      {"transport conflict", "ses_000000000000", "", {root}, {}, no_tree,
       {"", "", "", "transport_conflict"}},
      {"helper thread", "", "", {helper}, {}, no_tree,
       {codex_live, kCodexA, "codex", std::string("transport_metadata, helper thread ") + kHelper}},
      {"transport ended beats KESH_SESSION", "", "", {ended_caller}, {{"KESH_SESSION", tree}},
       no_tree, {"", "", "", "transport_ended"}},
      {"transport session not yet known", "", "", {unknown_caller}, {}, no_tree,
       {ID("codex", unknown_caller.native), unknown_caller.native, "codex", "transport_metadata"}},
      {"a Claude Code caller is no transport", "", "", {claude_call}, {}, no_tree,
       {"", "", "", "none"}},
      {"explicit known", tree, "", {}, {{"KESH_SESSION", cwd_one}}, no_tree,
       {tree, "c-tree", "claude_code", "explicit"}},
      {"explicit unknown and ended ones are taken", "ses_unknown", "", {}, {}, no_tree,
       {"ses_unknown", "", "", "explicit"}},
      {"explicit ended", lone_ended, "", {}, {}, no_tree,
       {lone_ended, "c-gone", "claude_code", "explicit"}},
      {"KESH_SESSION unknown", "", "", {}, {{"KESH_SESSION", "  ses_zzz "}}, no_tree,
       {"ses_zzz", "", "", "kesh_session"}},
      {"KESH_SESSION live", "", "", {}, {{"KESH_SESSION", tree}}, no_tree,
       {tree, "c-tree", "claude_code", "kesh_session"}},
      {"KESH_SESSION succession", "", "", {}, {{"KESH_SESSION", ended_env}}, no_tree,
       {successor, "c-next", "claude_code", "kesh_session_succession"}},
      {"KESH_SESSION ended without successor, then CODEX_THREAD_ID", "", "", {},
       {{"KESH_SESSION", lone_ended}, {"CODEX_THREAD_ID", kCodexA}}, no_tree,
       {codex_live, kCodexA, "codex", "runtime_env"}},
      {"runtime variable not yet known", "", "", {}, {{"CLAUDE_CODE_SESSION_ID", "c-new"}}, no_tree,
       {ID("claude_code", "c-new"), "c-new", "claude_code", "runtime_env"}},
      {"runtime variables in table order", "", "", {},
       {{"CODEX_SESSION_ID", kCodexA}, {"CLAUDE_SESSION_ID", "c-tree"}}, no_tree,
       {tree, "c-tree", "claude_code", "runtime_env"}},
      {"runtime variable succession", "", "", {}, {{"CLAUDE_CODE_SESSION_ID", "c-ended"}}, no_tree,
       {successor, "c-next", "claude_code", "runtime_env_succession"}},
      {"only ended sessions named", "", "/nothing", {},
       {{"KESH_SESSION", lone_ended}, {"CLAUDE_CODE_SESSION_ID", "c-gone"}}, no_tree,
       {"", "", "", "env_ended"}},
      {"nothing at all", "", "/nothing", {}, {}, no_tree, {"", "", "", "none"}},
      {"process tree", "", "/only", {}, {}, {{P(100), P(101)}, {P(101), P(102)}, {P(102), 1}},
       {tree, "c-tree", "claude_code", "process_tree"}},
      {"process tree ambiguous, folder not tried", "", "/only", {}, {},
       {{P(100), P(120)}, {P(120), 1}}, {"", "", "", "process_tree_ambiguous"}},
      {"a nearer session clears a tie", "", "", {}, {},
       {{P(100), P(102)}, {P(102), P(120)}, {P(120), 1}},
       {tree, "c-tree", "claude_code", "process_tree"}},
      {"CLAUDE_PID ranks behind the ancestors", "", "", {},
       {{"CLAUDE_PID", " " + std::to_string(P(102)) + " "}},
       no_tree, {tree, "c-tree", "claude_code", "process_tree"}},
      {"a pid of 0 is never an ancestor", "", "", {}, {{"CLAUDE_PID", "0"}},
       {{P(100), 0}}, {"", "", "", "none"}},
      {"an ended ancestor session is skipped", "", "", {}, {}, {{P(100), P(800)}, {P(800), 1}},
       {"", "", "", "none"}},
      {"folder", "", "/only", {}, {}, no_tree, {cwd_one, "c-cwd", "claude_code", "cwd"}},
      {"folder, byte for byte", "", "/only/", {}, {}, no_tree, {"", "", "", "none"}},
      {"folder ambiguous", "", "/two", {}, {}, no_tree, {"", "", "", "cwd_ambiguous"}},
      {"folder with one ended", "", "/half", {}, {}, no_tree,
       {ID("claude_code", "c-cwd4"), "c-cwd4", "claude_code", "cwd"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    hooks::ScopedProcesses saved;
    // Holds just the variables the case lists; a clue left out of the case is absent.
    auto env = platform::MapEnv(c.env);
    // The walk starts at this process's real id; the case's chain starts
    // at P(100), so the real id is read as that.
    hooks::Processes().row = [parents = c.parents](int64_t pid) -> std::optional<hooks::ProcRow> {
      // Only the lookup is translated: the real id itself stays in the recorded distances, at 0,
      // and the chain goes on with P(101) and so on.
      if (pid == static_cast<int64_t>(::getpid())) pid = P(100);
      auto it = parents.find(pid);
      // A process without a row ends the walk, which is how a case's chain stays finite.
      if (it == parents.end()) return std::nullopt;
      return hooks::ProcRow{it->second, "x"};
    };
    const Resolution r = ResolveSession(f.st, c.explicit_id, c.cwd, c.callers, env);
    // EXPECT and not ASSERT, so a failing case shows every field that differs and the remaining
    // cases still run.
    EXPECT_EQ(r.how, c.want.how);
    EXPECT_EQ(r.id, c.want.id);
    EXPECT_EQ(r.native, c.want.native);
    EXPECT_EQ(r.runtime, c.want.runtime);
  }
}

TEST(AncestorPIDs, SixteenLevelsNeverProcessOneAndCLAUDE_PIDBehind) {
  hooks::ScopedProcesses saved;
  std::map<int64_t, int64_t> parents;
  // A chain from 1000 up to 1030, where 1029 is the last process with a row. It is longer than
  // kAncestorDepth, so the depth limit has to stop the first walk.
  for (int64_t p = 1000; p < 1030; ++p) parents[p] = p + 1;
  // Captures parents by reference, so the assignment further down changes the tree this lookup
  // sees without installing a new one.
  hooks::Processes().row = [&](int64_t pid) -> std::optional<hooks::ProcRow> {
    auto it = parents.find(pid);
    if (it == parents.end()) return std::nullopt;
    return hooks::ProcRow{it->second, "x"};
  };
  // Starting at 1000, sixteen processes are 1000 to 1015 at distances 0 to 15. 1005 is already
  // among them at 5 and must not be moved behind them.
  auto deep = AncestorPIDs(platform::MapEnv({{"CLAUDE_PID", "1005"}}), 1000);
  ASSERT_TRUE(deep);
  EXPECT_EQ(deep->size(), 16u);
  EXPECT_EQ(deep->at(1015), 15);
  EXPECT_FALSE(deep->contains(1016));
  EXPECT_EQ(deep->at(1005), 5) << "CLAUDE_PID of an ancestor keeps its distance";

  // 1025 to 1030 take distances 0 to 5, so the unrelated CLAUDE_PID follows at 6.
  auto extra = AncestorPIDs(platform::MapEnv({{"CLAUDE_PID", "4242"}}), 1025);
  ASSERT_TRUE(extra);
  EXPECT_EQ(extra->at(1030), 5) << "1030 has no row: recorded, then the walk stops";
  EXPECT_EQ(extra->at(4242), 6) << "behind the six recorded processes";

  parents = {{50, 1}};
  // "x" is not a number, so CLAUDE_PID adds no entry, and the walk stops at process 1 after
  // recording 50.
  auto top = AncestorPIDs(platform::MapEnv({{"CLAUDE_PID", "x"}}), 50);
  ASSERT_TRUE(top);
  EXPECT_EQ(*top, (std::map<int64_t, int>{{50, 0}})) << "process 1 is never recorded";
  EXPECT_FALSE(AncestorPIDs(platform::MapEnv({}), 1)) << "no entry made";
}

TEST(FirstNonEmptyStr, TrimsAndSkipsBlanks) {
  // The first blank values are passed over and "x" wins over the later "y"; the spaces around it
  // are gone.
  EXPECT_EQ(FirstNonEmptyStr({" \t", "", "  x  ", "y"}), "x");
  EXPECT_EQ(FirstNonEmptyStr({" ", ""}), "");
  EXPECT_EQ(FirstNonEmptyStr({}), "");
}

}  // namespace
}  // namespace kesh::selfreport
