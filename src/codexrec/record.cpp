#include "codexrec/record.h"

#include "base/duration.h"
#include "base/strings.h"
#include "platform/words.h"
#include "runtimes/children.h"
#include "runtimes/failure.h"
#include "supervise/errors.h"
#include "supervise/live_guard.h"

namespace kesh::codexrec {
namespace {

constexpr std::string_view kKind = "codex login status";

std::string FirstLineOf(std::string_view text) {
  const size_t nl = text.find('\n');
  return std::string(nl == std::string_view::npos ? text : text.substr(0, nl));
}

// The failure of a run that did not succeed and was not a sign-out.
std::string FailureOf(const Context& caller, const Context& bounded, const Error& err,
                      std::string_view output) {
  std::string out(kKind);
  out += ": ";
  if (caller.IsDone()) {
    out += "stopped before it answered (";
    out += caller.Err().error().text();
    out += ")";
  } else if (bounded.IsDone()) {
    out += "no answer within ";
    out += FormatDuration(kStatusDeadline);
  } else if (const auto* exit = As<supervise::ExitError>(err)) {
    out += "exit ";
    out += std::to_string(exit->exit_code);
    const std::string said = runtimes::FirstChildLine(output);
    if (!said.empty()) {
      out += ": ";
      out += said;
    }
  } else {
    out += FirstLineOf(err.text());
  }
  return out;
}

}  // namespace

Runner DefaultRunner(platform::EnvLookup env) {
  return [env = std::move(env)](const Context& ctx, const std::string& exe,
                                const std::vector<std::string>& child_env,
                                const std::vector<std::string>& args) -> supervise::RunResult {
    if (!supervise::LiveCallAllowed(supervise::kLiveRuntimesEnv,
                                    env ? env : platform::ProcessEnv())) {
      return {"", Fail(Error(Code::kUnavailable, std::string(kNotStartedInTests))
                           .WithSentinel(supervise::kErrNotStarted))};
    }
    supervise::Limits limits;
    limits.kind = std::string(kKind);
    limits.max_stdout = kStatusMaxOutput;
    limits.stderr_to_stdout = true;
    return supervise::Run(ctx, limits, [&](const Context&) {
      supervise::Command cmd;
      cmd.argv.push_back(exe);
      cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
      cmd.env = child_env;
      return cmd;
    });
  };
}

Record Check(const Context& ctx, const runtimes::Choice& choice, const Record* previous,
             const Runner& runner, Time now, const CheckOptions& opts) {
  Record rec;
  rec.CheckedAt = now;
  if (previous != nullptr) rec.LastFailure = previous->LastFailure;
  if (choice.Exe.empty()) {
    rec.Absent = runtimes::Absent(choice);
    return rec;
  }
  if (!runtimes::Executable(choice.Exe)) {
    rec.Absent = choice.Exe + " (" + choice.How + ") is not an executable file";
    return rec;
  }
  auto [bounded, release] = WithTimeout(ctx, opts.Deadline);
  const Runner run = runner ? runner : DefaultRunner();
  const supervise::RunResult res =
      run(bounded, choice.Exe, runtimes::ChildEnv(choice), {"login", "status"});
  if (res.status) {
    rec.State = StateSignedIn;
    rec.Account = accountOf(res.output);
  } else {
    const Error& err = res.status.error();
    const auto* exit = As<supervise::ExitError>(err);
    const std::string first = runtimes::FirstChildLine(res.output);
    if (exit != nullptr && exit->exit_code == 1 && Contains(ToLower(first), "not logged in")) {
      rec.State = StateSignedOut;
      rec.Login = first;
    } else {
      rec.State = StateUnknown;
      rec.LastFailure = FailureOf(ctx, bounded, err, res.output);
    }
  }
  release();
  return rec;
}

std::string Line(const Record* r) {
  if (r == nullptr) return "";
  switch (r->State) {
    case StateMissing: return "Codex: not found on " + std::string(platform::kWords.this_machine);
    case StateSignedIn: return "Codex: found, signed in";
    case StateSignedOut:
      if (r->Login.empty()) return "Codex: found, not signed in";
      return "Codex: found, not signed in — codex login status says: " + r->Login;
    case StateUnknown: return "Codex: found, sign-in not known";
  }
  return "Codex: found, sign-in not known";
}

std::vector<std::string> Notes(const Record* r) {
  if (r == nullptr) return {};
  std::vector<std::string> out = {Line(r)};
  if (!r->LastFailure.empty()) out.push_back("Codex: last failure: " + r->LastFailure);
  return out;
}

bool NotFound(const Record* r) { return r != nullptr && r->State == StateMissing; }

Account accountOf(std::string_view output) {
  constexpr std::string_view kPhrase = "logged in using";
  for (const std::string& line : Split(output, "\n")) {
    const std::string lower = ToLower(line);
    const size_t at = lower.find(kPhrase);
    if (at == std::string::npos) continue;
    const std::string_view rest = std::string_view(lower).substr(at + kPhrase.size());
    if (Contains(rest, "api key")) return std::string(kAccountAPIKey);
    if (Contains(rest, "chatgpt")) return std::string(kAccountChatGPT);
    return "";
  }
  return "";
}

}  // namespace kesh::codexrec
