/*
 * Runs one prompt through Claude Code or Codex and turns what comes back into an answer or an
 * error that names the runtime. RunAuthoring first refuses what can't start, then folds the
 * options into one struct and opens a Call, which owns the context the child runs under. The two
 * runtimes then take separate branches that share the size cap and the error wording. The Call has
 * to outlive the child, because its destructor cancels that context.
 */
#include "runtimes/authoring.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "runtimes/claude.h"
#include "runtimes/codex.h"
#include "runtimes/failure.h"
#include "supervise/errors.h"

namespace kesh::runtimes {

AuthoringOpt WithModel(std::string claude_model, std::string codex_model) {
  // The strings are copied out, not moved, so one option can serve several calls.
  return [claude = std::move(claude_model), codex = std::move(codex_model)](AuthoringOpts& o) {
    o.claudeModel = claude;
    o.codexModel = codex;
  };
}
AuthoringOpt WithEffort(std::string level) {
  return [level = std::move(level)](AuthoringOpts& o) { o.claudeEffort = level; };
}
AuthoringOpt WithSystemPrompt(std::string instructions) {
  return [s = std::move(instructions)](AuthoringOpts& o) { o.claudeSystem = s; };
}
AuthoringOpt WithJSONSchema(std::string schema) {
  return [s = std::move(schema)](AuthoringOpts& o) { o.claudeSchema = s; };
}
AuthoringOpt WithChildren(Children* children) {
  return [children](AuthoringOpts& o) { o.children = children; };
}
AuthoringOpt WithTimeout(Duration bound) {
  return [bound](AuthoringOpts& o) { o.timeout = bound; };
}

namespace {

std::string_view KiBCap() {
  // The static string keeps the returned view valid after the return; 262144 / 1024 gives "256".
  static const std::string kCap = std::to_string(kAuthoringMaxOutputBytes / 1024);
  return kCap;
}

Error TooMuchOutput() {
  return Error(Code::kFailedPrecondition,
               fmt::format("the runtime's output exceeded {} KiB and was discarded", KiBCap()));
}

// Whole seconds from one second up, milliseconds below it.
Duration ShownBound(Duration d) {
  // The deadline is set just after the start is noted, so a bound of 120 s may measure as
  // 120.00003 s; rounding shows it as 120 s, while 250 ms stays 250 ms.
  return d >= kSecond ? RoundDuration(d, kSecond) : RoundDuration(d, kMillisecond);
}

class Call {
 public:
  Call(const Context& parent, const Choice& c, Duration fallback) : c_(c), start_(Now()) {
    // A caller's deadline wins over the fallback even when it is later. The context is still
    // derived, so that the destructor can cancel this call without touching the parent.
    if (parent.Deadline()) {
      auto derived = WithCancel(parent);
      ctx_ = derived.ctx;
      cancel_ = derived.cancel;
    } else {
      auto derived = WithTimeout(parent, fallback);
      ctx_ = derived.ctx;
      cancel_ = derived.cancel;
    }
  }
  ~Call() { cancel_(); }
  // A copy that went out of scope would cancel the context while the other was still using it.
  Call(const Call&) = delete;
  Call& operator=(const Call&) = delete;

  const Context& ctx() const { return ctx_; }

  // The time-out rewrite, then the runtime's name and where it was found.
  Error Explain(Error err) const {
    // A child that never started can't have run out of time, so its error keeps its own words even
    // if the deadline has passed meanwhile.
    if (!Is(err, supervise::kErrNotStarted)) {
      Status ended = ctx_.Err();
      // A caller's plain cancellation also ends the context but is not reported as a time-out.
      if (!ended && Is(ended.error(), kErrDeadlineExceeded)) {
        // Both constructor branches leave a deadline in place, so reading it here can't fail.
        const Duration bound = ShownBound(*ctx_.Deadline() - start_);
        err = WrapAll(Code::kDeadlineExceeded,
                      fmt::format("{} — an authoring child was given at most {}: {}",
                                  kErrTimedOut.text, FormatDuration(bound), err.text()),
                      {Error(kErrTimedOut), err});
      }
    }
    return Prefixed(std::move(err));
  }
  Error Prefixed(Error err) const {
    return WrapAll(err.code(), fmt::format("{} ({}): {}", c_.Name, Where(c_), err.text()), {err});
  }

 private:
  // Held by reference: the Choice must outlive the Call.
  const Choice& c_;
  Time start_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace

AuthoringCall RunAuthoring(const Context& ctx, const Choice& c, std::string_view purpose,
                           std::string_view prompt, const std::vector<AuthoringOpt>& opts) {
  if (Status st = CheckPurpose(purpose); !st) return {{}, std::move(st)};
  if (!Found(c)) {
    return {{},
            Fail(WrapAll(Code::kNotFound, "no runtime to author with — " + Where(c),
                         {Error(supervise::kErrNotStarted)}))};
  }
  AuthoringOpts o;
  // Options apply in order, so a later one overwrites an earlier one that sets the same field.
  for (const auto& opt : opts)
    if (opt) opt(o);
  Call call(ctx, c, o.timeout);

  if (c.Name == "codex") {
    // Refused before a child starts, and marked so; Claude Code takes this purpose further down.
    if (purpose == "scratchpad") {
      return {{},
              Fail(WrapAll(Code::kFailedPrecondition,
                           fmt::format("runtimes: a {} check runs only in Claude Code, which Kesh "
                                       "starts isolated",
                                       purpose),
                           {Error(supervise::kErrNotStarted)}))};
    }
    CodexRun r;
    r.Stdin = std::string(prompt);
    // Only the model reaches Codex; effort, system prompt and schema are used in the Claude branch
    // alone.
    if (!o.codexModel.empty()) r.Args = {"--model", o.codexModel};
    r.Purpose = std::string(purpose);
    r.Children = o.children;
    CodexCall got = RunCodex(call.ctx(), c, r);
    if (!got.Err) return {{}, Fail(call.Explain(got.Err.error()))};
    // Both buffers count together: 200 KiB of stdout with 60 KiB of text is over the 256 KiB cap,
    // while exactly 256 KiB passes.
    if (static_cast<int64_t>(got.Result.Stdout.size() + got.Result.Text.size()) >
        kAuthoringMaxOutputBytes)
      return {{}, Fail(call.Prefixed(TooMuchOutput()))};
    Authored a;
    a.Text = std::move(got.Result.Text);
    return {std::move(a), Ok()};
  }

  std::vector<std::string> args = {"--tools", ""};
  // An empty value drops the flag as well, which leaves that setting to the runtime.
  auto pair = [&args](std::string_view flag, const std::string& v) {
    if (!v.empty()) args.insert(args.end(), {std::string(flag), v});
  };
  pair("--model", o.claudeModel);
  pair("--effort", o.claudeEffort);
  pair("--system-prompt", o.claudeSystem);
  pair("--json-schema", o.claudeSchema);

  ClaudeRun r;
  r.Stdin = std::string(prompt);
  r.Args = std::move(args);
  r.Purpose = std::string(purpose);
  r.Children = o.children;
  ClaudeCall got = RunClaude(call.ctx(), c, r);
  const ClaudeEnvelope& e = got.Envelope;
  AuthoringCall out;
  // Copied before the first failure return below, so that a failed call still tells its session
  // and what it used.
  out.Answer.SessionID = e.SessionID;
  out.Answer.Usage = e.Usage;
  out.Answer.DurationMS = e.DurationMS;
  out.Answer.DurationAPIMS = e.DurationAPIMS;
  if (!got.Err) {
    out.Err = Fail(call.Explain(got.Err.error()));
    return out;
  }
  if (static_cast<int64_t>(e.Stdout.size()) > kAuthoringMaxOutputBytes) {
    out.Err = Fail(call.Prefixed(TooMuchOutput()));
    return out;
  }
  // A run can finish without a process error and still report one in its envelope; its words then
  // become the error, not the answer.
  if (e.Spoke && e.IsError) {
    std::string said = OneLine(e.Result, kChildSays);
    if (said.empty()) said = "the runtime reported an error and said nothing";
    out.Err = Fail(call.Prefixed(Error(Code::kFailedPrecondition, said)));
    return out;
  }
  out.Answer.Text = Said(e);
  std::string_view structured = TrimSpace(e.StructuredOutput.bytes);
  // A literal JSON null counts as no structured answer, so Structured stays empty for it.
  if (!structured.empty() && structured != "null") out.Answer.Structured = std::string(structured);
  return out;
}

}  // namespace kesh::runtimes
