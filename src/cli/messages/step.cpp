/*
 * Turns the arguments of `kesh step` into one selfreport::StepRequest, hands it to
 * selfreport::DoStep and prints the answer. RunStepFor drives the run: flags are defined on a
 * FlagSet, ParseFlagsAnywhere sorts words from flags, the values are copied into the request, and
 * with --plan the parts may come from stdin. The flag pointers hold defaults until parsing has
 * succeeded, so nothing reads them earlier. Exit code 2 means a refused command line, 1 a failure
 * after parsing, and 0 success or help.
 */
#include "cli/messages/step.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/path.h"
#include "base/strings.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "selfreport/step.h"

namespace kesh::cli {
namespace {

// Stops at end of input or once cap bytes are held, whichever comes first, so a result of exactly
// cap bytes may be just the start of the input. A read error discards what was gathered.
Result<std::string> StepReadStdin(size_t cap) {
  std::string out;
  char buf[8192];
  while (out.size() < cap) {
    // The smaller of the two sizes keeps the result from passing the cap: with cap 10000 and a
    // full first read of 8192, the second asks for at most 1808.
    const ssize_t n = ::read(0, buf, std::min(sizeof buf, cap - out.size()));
    if (n == 0) break;
    if (n < 0) {
      // A signal can interrupt a read before any byte arrives; the retry keeps what was already
      // appended.
      if (errno == EINTR) continue;
      return Fail(Code::kInternal, std::strerror(errno));
    }
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

std::string StepJoin(const std::vector<std::string>& words, std::string_view sep) {
  std::string out;
  // The separator goes before each word but the first, so no words give an empty string and one
  // word gives no separator.
  for (size_t i = 0; i < words.size(); ++i) out += (i ? std::string(sep) : "") + words[i];
  return out;
}

}  // namespace

// Hands out a reference to one function-local static, so an assignment changes the reader for the
// whole process until it is assigned again.
std::function<Result<std::string>(size_t cap)>& StepStdinForTests() {
  static std::function<Result<std::string>(size_t)> f = StepReadStdin;
  return f;
}

// The limits quoted (24 characters, 40 parts, 12 hours) are plain text, while the trailer line
// comes from TrailerSentence; a change to a limit must be repeated here by hand.
std::string StepUsage() {
  return "usage:\n"
         "  kesh step --eta HH:MM \"<what you are doing now>\"\n"
         "  kesh step \"<what you are doing now>\" --eta HH:MM\n"
         "  kesh step \"<what you are doing now>\"\n"
         "  kesh step --part <key> --eta HH:MM \"<what you are doing now>\"\n"
         "  kesh step --eta <HH:MM|+20m|none>\n"
         "  kesh step --state <done|stopped|idle> [--milestone <name>] \"<words>\"\n"
         "  kesh step --serving <P-n|none> \"<words>\"\n"
         "  kesh step --done <key> \"<note>\"\n"
         "  kesh step --plan < parts.txt\n"
         "  kesh step --plan --for <run id> < parts.txt\n"
         "  kesh step --done <key> --commit <sha> --for <run id>\n"
         "\n"
         "The step says what THIS run is working on, in one line. It is shown on the canvas and\n"
         "in the app's running-now list as stated by the agent, as opposed to the last tool\n"
         "call, which says what it did. Call it when the work changes phase, not on every\n"
         "action.\n"
         "\n"
         "ETA: HH:MM on this machine's clock (the next such time), +20m or +1h30m from now, or\n"
         "an RFC 3339 instant; at most 12 hours ahead. Given alone it revises the ETA of the\n"
         "stated step, and none withdraws it. A new step drops the ETA unless the same call\n"
         "gives one. Your owner sees it and is asked to check back then.\n"
         "\n"
         "State: done (to a milestone), stopped (the words say why) or idle (nothing is being\n"
         "built; the words say what it waits on). The plan page reads a coordinator's state\n"
         "from this field, never from how its words begin. A new step drops the state unless\n"
         "the same call states one.\n"
         "\n"
         "Serving, unlike a state, stays through every later step until another serving or a\n"
         "clear, so `kesh plan show P-n` names the session whatever its later lines say.\n"
         "\n"
         "Plan: one part per line: a short key (letters, digits, . - _; up to 24 characters),\n"
         "then the words of the part. Blank lines and lines starting with # are ignored; at\n"
         "most 40 parts. A part that makes a commit is ticked by the trailer line: " +
         selfreport::TrailerSentence("<key>") +
         ", which `git commit --trailer` also writes. --done ticks a part that makes no\n"
         "commit, such as the tests. --for writes for a run you launched, by its id as Kesh\n"
         "shows it (a plan for a Codex helper, or a commit its builder forgot to mark).\n"
         "\n"
         "Before starting a background helper, list the helper's parts in a <kesh-plan> block\n"
         "in the helper's prompt, one per line. On Codex, whose helper prompt is not read, give\n"
         "the parts with the step tool's plan and for fields, for being codex-child: followed\n"
         "by exactly what spawn_agent returned (on Codex 0.163.0 the path /root/<task_name>).\n";
}

// Parse stops at the first word, so the loop takes that word and parses again behind it. For build
// --eta 10:00 it, pass one consumes nothing and yields build, pass two consumes the flag and its
// value and yields it, and pass three finds nothing left.
Result<std::vector<std::string>> ParseFlagsAnywhere(
    FlagSet& flags, const std::vector<std::string>& args,
    const std::vector<std::pair<std::string, const std::string*>>& values) {
  std::vector<std::string> words;
  std::vector<std::string> rest = args;
  while (true) {
    KESH_TRY(flags.Parse(rest));
    const std::vector<std::string> left = flags.Args();
    // The count of arguments this pass consumed; the last of them shows why the parser stopped.
    const size_t used = rest.size() - left.size();
    // A consumed "--" at the end means that everything left is words, even if it looks like a
    // flag. Testing used first keeps the index from wrapping below zero when the pass consumed
    // nothing.
    if (used > 0 && rest[used - 1] == "--") {
      words.insert(words.end(), left.begin(), left.end());
      break;
    }
    if (left.empty()) break;
    words.push_back(left.front());
    // left is a separate copy, so rest can be overwritten from it. Dropping one word each pass is
    // what makes the loop end.
    rest.assign(left.begin() + 1, left.end());
  }
  for (const auto& [name, value] : values) {  // given in name order
    // In `--eta --` the parser takes the dashes as the value, and the loop above also reads them
    // as the end of flags. This check turns that ambiguity into an error. With several such
    // values, the first in the caller's list is named.
    if (*value == "--") {
      // The sentinel is kept as the cause so that callers can still match it with Is although the
      // text now names the flag.
      return Fail(Error(Code::kInvalidArgument, "--" + name + " " + std::string(ErrDashDashValue.text))
                      .WithCause(Error(ErrDashDashValue)));
    }
  }
  return words;
}

int RunStep(const std::vector<std::string>& args) {
  return RunStepFor(config::Load(), args, nullptr, stdout, stderr);
}

// A string flag left out and one given as an empty string both read as "", so RunStepFor cannot
// tell them apart.
StepFlags DefineStepFlags(FlagSet& flags) {
  StepFlags f;
  f.session = flags.String("session", "",
                           "the session this belongs to; normally resolved from the "
                           "environment");
  f.clear = flags.Bool("clear", false, "forget the current step");
  f.plan = flags.Bool("plan", false, "declare a plan: its parts from the args, or from stdin");
  f.for_run = flags.String("for", "", "write for a run you launched, by its run id");
  f.part = flags.String("part", "", "the plan key of the part in hand");
  f.done = flags.String("done", "", "tick the part with this key, with a note");
  f.commit = flags.String("commit", "", "with --done and --for: the commit that finished the part");
  f.eta = flags.String(
      "eta", "", "by when the step should be done: HH:MM, +20m, an RFC 3339 instant, or none");
  f.state = flags.String(
      "state", "",
      "what you state you are, with this step's words: done (to a milestone), stopped (the "
      "words say why) or idle (nothing is being built; the words say what it waits on)");
  f.milestone = flags.String(
      "milestone", "",
      "with --state done: the milestone you are done to — its step id (P-n/<key>), key or "
      "title");
  f.serving = flags.String(
      "serving", "", "the plan you serve as its Mirel, P-n — or none when you stop serving it");
  return f;
}

// Each return before DoStep leaves without having made a report.
int RunStepFor(const config::Config& cfg, const std::vector<std::string>& args,
               const selfreport::RuntimeCaller* caller, std::FILE* out, std::FILE* err_out) {
  // The set reports nothing itself: the verb's own usage follows its error.
  FlagSet flags("step", nullptr);
  const StepFlags f = DefineStepFlags(flags);

  // Lists the string flags, since a Bool cannot hold "--". A new string flag needs an entry here,
  // in name order, or "--" would pass as its value.
  auto words = ParseFlagsAnywhere(flags, args,
                                  {{"commit", f.commit},
                                   {"done", f.done},
                                   {"eta", f.eta},
                                   {"for", f.for_run},
                                   {"milestone", f.milestone},
                                   {"part", f.part},
                                   {"serving", f.serving},
                                   {"session", f.session},
                                   {"state", f.state}});
  if (!words) {
    if (Is(words.error(), ErrDashDashValue)) {
      Put(err_out, "kesh step: " + words.error().text() + "; nothing was recorded\n");
      return 2;
    }
    // Asking for help counts as success, though the usage goes to the error stream.
    if (Is(words.error(), kErrHelp)) {
      Put(err_out, StepUsage());
      return 0;
    }
    if (Is(words.error(), kErrFlagNotDefined)) {
      Put(err_out, UsageRefusal("kesh step", words.error().text()));
      return 2;
    }
    Put(err_out, UsageRefusal("kesh step", words.error().text()));
    return 2;
  }
  // Stands before the stdin read and DoStep, so a stop here neither waits for input nor reports a
  // step.
  if (StopAfterParse()) return 0;

  selfreport::StepRequest q;
  q.Session = *f.session;
  q.Clear = *f.clear;
  q.For = *f.for_run;
  q.Part = *f.part;
  q.Done = *f.done;
  q.Commit = *f.commit;
  q.ETA = *f.eta;
  q.State = *f.state;
  q.Milestone = *f.milestone;
  q.Serving = *f.serving;
  if (*f.plan) {
    // With --plan each argument is one part: "a one" "b two" becomes two lines. Without it the
    // words are joined by spaces into one step line.
    std::string text(TrimSpace(StepJoin(*words, "\n")));
    // Stdin is touched just when the arguments gave no parts, so a plan on the command line never
    // waits for input.
    if (text.empty()) {
      auto read = StepStdinForTests()(kStepPlanCap);
      if (!read) {
        Put(err_out,
            "kesh step: could not read the plan from stdin: " + read.error().text() + "\n");
        return 1;
      }
      text = std::string(TrimSpace(*read));
    }
    // Catches input that was empty or all whitespace, which the read itself reports as success.
    if (text.empty()) {
      Put(err_out, "kesh step: --plan needs its parts, one per line, in the args or on stdin\n");
      return 1;
    }
    q.Plan = text;
  } else {
    // May be empty here without an error, because a call such as `--eta +20m` has no words; DoStep
    // judges whether the request says enough.
    q.Text = std::string(TrimSpace(StepJoin(*words, " ")));
  }

  selfreport::StepEnv env;
  env.state_dir = cfg.StateDir;
  env.codex_sessions = cfg.CodexSessions;
  // An unreadable working directory becomes an empty cwd instead of ending the run.
  env.cwd = path::Getwd().value_or("");
  auto r = selfreport::DoStep(env, q, caller);
  if (!r) {
    if (Is(r.error(), selfreport::ErrStepUsage)) {
      Put(err_out, StepUsage());
      return 2;
    }
    Put(err_out, "kesh step: " + r.error().text() + "\n");
    return 1;
  }
  Put(out, r->Said + "\n");
  if (!r->Nudge.empty()) Put(out, r->Nudge + "\n");
  return 0;
}

}  // namespace kesh::cli
