#pragma once
// Whether Codex can work on this machine: its executable is there and it is
// signed in. Check runs `codex login status` once, under a short deadline,
// and turns the answer into a Record together with the account kind Codex
// reports and the last failure seen; Line and Notes word a record for the
// owner (the health card, the comic strips drawn by Codex).
//
// A Record is a value: each check makes a new one from the previous one,
// which the caller keeps (and swaps under its own lock). Check shares
// nothing and is safe for concurrent use.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/time.h"
#include "platform/env.h"
#include "runtimes/choice.h"
#include "supervise/runner.h"

namespace kesh::codexrec {

// The outcome of a check.
enum State : int {
  StateMissing = 0,    // no executable, or the path is not an executable file
  StateSignedIn = 1,   // the status command succeeded
  StateSignedOut = 2,  // it exited 1 saying it is not logged in
  StateUnknown = 3,    // it failed in any other way
};

// The account kind a signed-in Codex names: "api_key", "chatgpt" or empty.
using Account = std::string;
inline constexpr std::string_view kAccountAPIKey = "api_key";
inline constexpr std::string_view kAccountChatGPT = "chatgpt";

struct Record {
  codexrec::State State = StateMissing;
  std::string Absent;  // why Codex was not found; empty when it was
  std::string Login;   // Codex's first line when it says it is not signed in
  codexrec::Account Account;
  // The latest failure of a check: carried over from the previous record and
  // kept through later successes until another failure replaces it.
  std::string LastFailure;
  Time CheckedAt{};  // the time the caller passed
};

// Runs the status command: (deadline context, executable, environment as
// NAME=value lines, arguments) → output and error.
using Runner = std::function<supervise::RunResult(const Context& ctx, const std::string& exe,
                                                  const std::vector<std::string>& env,
                                                  const std::vector<std::string>& args)>;

// How long the status command may take; tests shorten it in CheckOptions.
inline constexpr Duration kStatusDeadline = 10 * kSecond;
// The output kept of the status command (standard error included).
inline constexpr int64_t kStatusMaxOutput = 64 * 1024;
// What the default runner says in a test program that did not allow it.
inline constexpr std::string_view kNotStartedInTests =
    "not started — a test program never starts a real codex; set KESH_LIVE_RUNTIMES=1 to allow it";

struct CheckOptions {
  Duration Deadline = kStatusDeadline;
};

// The supervised run of the command (kind "codex login status", no pool, no
// breaker, standard error merged, output cut at 64 KiB, the deadline taken
// from the context). In a test program it starts nothing unless
// KESH_LIVE_RUNTIMES is "1" in env (null: the process environment), and
// fails with kNotStartedInTests (unwrapping to supervise::kErrNotStarted).
Runner DefaultRunner(platform::EnvLookup env = {});

// The check: the choice is the runtime choice for Codex; previous may be
// null; an empty runner means DefaultRunner(). The child's environment is
// runtimes::ChildEnv(choice). Never fails: every problem becomes
// StateMissing with Absent, or StateUnknown with LastFailure. The failure
// text names kStatusDeadline ("10s") as the deadline whatever opts says.
Record Check(const Context& ctx, const runtimes::Choice& choice, const Record* previous,
             const Runner& runner, Time now, const CheckOptions& opts = {});

// "Codex: not found on this machine", "Codex: found, signed in", …; empty for
// no record.
std::string Line(const Record* r);
// Line, then "Codex: last failure: " and LastFailure when there is one;
// none for no record.
std::vector<std::string> Notes(const Record* r);
// A record is present and Codex was not found.
bool NotFound(const Record* r);

// The account kind the first line saying "logged in using" names.
codexrec::Account accountOf(std::string_view output);

}  // namespace kesh::codexrec
