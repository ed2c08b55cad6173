/*
 * Creates a new agent in a repo: it settles the name, purpose and rules to copy from flags or
 * prompts, writes a charter under .claude/agents, adds the Kesh contract to it and then declares
 * the agent through runAgentWrite. The refusals about names, purposes and copied rules come before
 * the first write, so they leave no new charter behind. Once the agent is declared, the chart and
 * icon are optional extras run through two replaceable step functions, and their failures are
 * printed without changing the exit code. Exit code 2 means unusable arguments or a missing
 * answer, and 1 means a conflict or a failed operation.
 */
#include "cli/agentparts/flowchart_author.h"
#include "cli/agent/agent_new.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <fmt/format.h>

#include "base/text/outside_text.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"
#include "charterblock/charterblock.h"
#include "hooks/declarations.h"
#include "integrate/charters.h"
#include "integrate/hook_entries.h"
#include "integrate/notes.h"
#include "cli/agentparts/agent_icon.h"
#include "cli/agent/agent_verb.h"
#include "cli/agentparts/chart_home.h"
#include "cli/common/terminal.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"

namespace kesh::cli {

namespace {

// The name becomes one path component, so a slash or space is refused, as is any byte outside
// ASCII. The explicit ranges also keep the result independent of the locale, unlike isalnum.
bool AgentNameOK(std::string_view name) {
  if (name.empty()) return false;
  return std::all_of(name.begin(), name.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           c == '.' || c == '_' || c == '-';
  });
}

// lstat does not follow links, so a dangling symlink still counts as an entry. Any lstat failure
// reads as "not there".
bool EntryThere(const std::string& p) {
  struct stat st{};
  return ::lstat(p.c_str(), &st) == 0;
}

// Written once: a charter that appeared meanwhile is never replaced.
Status WriteNewFile(const std::string& p, std::string_view text) {
  KESH_TRY(MkdirAll(path::Dir(p), 0755));
  // O_EXCL makes the existence test and the creation one step, which the earlier EntryThere check
  // alone cannot do.
  const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (fd < 0) return Fail(PathError("open", p, errno));
  const int werr = WriteAll(fd, text);
  // The descriptor is closed even after a failed write, and errno is saved at once before another
  // call can change it. A write error is reported ahead of a close error, since it came first.
  const int cerr = ::close(fd) == 0 ? 0 : errno;
  if (werr != 0) return Fail(PathError("write", p, werr));
  if (cerr != 0) return Fail(PathError("close", p, cerr));
  return Ok();
}

// One installed entry is enough for a yes; an empty list gives no.
bool HooksInstalled() {
  for (const integrate::HookStatus& s : integrate::List()) {
    if (s.Installed()) return true;
  }
  return false;
}

}  // namespace

// Returns a reference to a function-local static, so assigning through it replaces the step for
// every later call in the process. The step returns nothing: a failed outcome shows up only as a
// line on stderr.
InterviewStepFn& interviewChartStep() {
  static InterviewStepFn f = [](const InterviewStep& step) {
    Put(stdout, fmt::format("{} is writing {}'s first flow chart — a minute or two, on your plan…\n", step.runtime,
                            step.agent));
    const AuthorOutcome r = flowchartAuthor(step.agent, step.runtime, step.runner, chartHomeOf);
    if (r.status != 0) {
      Put(stderr, "the chart was not written: " + VisibleControls(r.message, true) + "\n");
    } else {
      Put(stdout, VisibleControls(r.message, true) + "\n");
    }
  };
  return f;
}

InterviewStepFn& interviewIconStep() {
  static InterviewStepFn f = [](const InterviewStep& step) {
    // The style is settled before the "is drawing" line because this may need to ask questions. It
    // reads through step.in, which therefore must not be null.
    const iconStyle style = settleStyle(step.repo, step.palette, step.feel, step.tone, step.can_ask, *step.in, stdout);
    const std::string excerpts = repoExcerpts(step.repo);
    Put(stdout, fmt::format("{} is drawing {}'s icon — a moment, on your plan…\n", step.runtime, step.agent));
    const IconOutcome r = AgentIconIn(step.repo, step.agent, step.purpose, step.runtime, step.runner, style, excerpts);
    if (r.status != 0) {
      Put(stderr, "the icon was not written: " + VisibleControls(r.message, true) + "\n");
    } else {
      Put(stdout, r.message + "\n");
    }
  };
  return f;
}

// A recognised flag value decides without asking; anything else, such as an empty flag or "maybe",
// falls through to the question. Pressing Enter counts as yes, but input that has ended counts as
// no, so an unattended run does not start a step nobody agreed to.
bool answerYes(std::string_view flag, LineReader& in, std::FILE* out, std::string_view question) {
  const std::string v = ToLower(TrimSpace(flag));
  if (v == "y" || v == "yes" || v == "true") return true;
  if (v == "n" || v == "no" || v == "false") return false;
  bool ended = false;
  const std::string a = ToLower(askLine(-1, in, out, question, &ended));
  if (ended) {
    Put(out, "nothing answered — skipping.\n");
    return false;
  }
  return a.empty() || a == "y" || a == "yes";
}


// Reduces a charter to the rules worth copying: no front matter, no Kesh block, no outer
// whitespace. Line endings are normalised first because the fence searches look for a bare \n.
std::string sharedRules(std::string_view charter_text) {
  std::string text = ReplaceAll(charter_text, "\r\n", "\n");
  if (text.starts_with("---\n")) {
    // The search starts at index 3, the newline ending the opening fence, so empty front matter
    // also matches. For "---\nname: a\n---\nBody", close is 11 and 15 characters go, leaving
    // "\nBody" for the trim. Without a closing fence the text is kept whole.
    if (size_t close = text.find("\n---", 3); close != std::string::npos) {
      text.erase(0, close + 4);
    }
  }
  return std::string(TrimSpace(charterblock::Strip(text)));
}

// The fields are read through pointers and hold the user's values only after fs.Parse has run. An
// empty default doubles as "not given", so --name "" leads to the same prompt as no flag at all.
AgentNewFlags DefineAgentNewFlags(FlagSet& fs) {
  AgentNewFlags f;
  f.name_flag = fs.String("name", "", "the agent's name (asked when absent)");
  f.purpose_flag = fs.String("purpose", "", "one line: what it does (asked when absent)");
  f.copy_flag = fs.String(
      "copy-rules", "",
      "which declared agent's working rules to copy into the charter, or none (asked when absent)");
  f.chart_flag = fs.String("chart", "", "author its flow chart now? yes|no (asked when absent)");
  f.icon_flag = fs.String("icon", "", "draw its icon now? yes|no (asked when absent)");
  f.runtime_flag = fs.String("runtime", "", "claude or codex, for the chart and icon steps");
  f.palette = fs.String("palette", "", "style answer if .kesh/style.toml does not exist yet");
  f.feel = fs.String("feel", "", "style answer if .kesh/style.toml does not exist yet");
  f.tone = fs.String("tone", "", "style answer if .kesh/style.toml does not exist yet");
  f.dir = fs.String("dir", "", "which repo to create it in (default: the current directory)");
  return f;
}

int runAgentNew(const std::vector<std::string>& args) {
  FlagSet fs("agent new", stderr);
  const AgentNewFlags f = DefineAgentNewFlags(fs);
  std::string positional;
  std::vector<std::string> rest = args;
  // A bare name is accepted only as the first argument and is removed before flag parsing. If
  // --name is given too, the flag wins.
  if (!args.empty() && !args[0].starts_with("-")) {
    positional = args[0];
    rest.erase(rest.begin());
  }
  if (Status st = fs.Parse(rest); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;

  // The path is made absolute before anything uses it because a later chdir would change what a
  // relative one means: "sub" seen from /w is /w/sub, but after entering it would point to
  // /w/sub/sub.
  std::string repo = *f.dir;
  if (repo.empty()) repo = path::Getwd().value_or(".");
  if (Result<std::string> abs = path::Abs(repo)) repo = *abs;

  // One reader on stdin serves every question here and is also lent to the steps through
  // InterviewStep.
  LineReader in(0);
  std::string name = !f.name_flag->empty() ? *f.name_flag : positional;
  if (name.empty()) name = askLine(-1, in, stdout, "name? ");
  if (name.empty()) {
    // Without a terminal nothing was asked: name the flag that says it.
    Put(stderr, UsageRefusal("kesh agent new", "an agent needs a name, and Kesh will not invent one: give --name <name>"));
    return 2;
  }
  if (!AgentNameOK(name)) {
    Put(stderr, fmt::format("kesh agent new: {} cannot be an agent name — it becomes a file name "
                            "(.claude/agents/{}.md), so letters, digits, dots, dashes and "
                            "underscores only.\n",
                            Quote(name), name));
    return 2;
  }
  const std::string rel = ".claude/agents/" + name + ".md";
  const std::string charter = path::Join(repo, rel);
  if (EntryThere(charter)) {
    Put(stderr, fmt::format("kesh agent new: {} already exists.\n"
                            "  A charter that exists is adopted, not re-created: the app's adopt sheet,\n"
                            "  or `kesh agent add {} --charter {}`.\n",
                            rel, name, rel));
    return 1;
  }
  // Names are compared without regard to case, so "Scout" is refused when "scout" is declared,
  // even where the file system would allow both charter files.
  for (const hooks::Declaration& d : hooks::ReadDeclarations(repo)) {
    if (EqualFold(d.Name, name)) {
      Put(stderr, fmt::format("kesh agent new: {} is already declared in {}.\n", Quote(name),
                              d.DeclaredIn));
      return 1;
    }
  }

  std::string purpose = *f.purpose_flag;
  if (purpose.empty()) purpose = askLine(-1, in, stdout, "one line: what does it do? ");
  if (TrimSpace(purpose).empty()) {
    Put(stderr, UsageRefusal("kesh agent new",
                             "the purpose is the one line every row and page shows — Kesh will not leave it blank. "
                             "Say what the agent does with --purpose \"<one line>\""));
    return 2;
  }
  // The flattened form goes into the front matter and the --purpose argument, which each need a
  // single line; the charter body keeps the purpose as typed, only trimmed.
  const std::string flat = integrate::FlatLine(purpose);

  std::vector<std::string> choices;
  if (auto own = hooks::DeclaredCharters(repo)) {
    for (const auto& [n, c] : *own) choices.push_back(std::string(TrimSpace(n)));
  }
  std::sort(choices.begin(), choices.end());
  std::string answer = *f.copy_flag;
  // With no declared charters there is nothing to offer, so the question is skipped and the answer
  // becomes "none". A --copy-rules value is still looked up below.
  if (answer.empty() && !choices.empty()) {
    answer = askLine(-1, in, stdout,
                     fmt::format("copy the working rules of an existing agent? [{}, none] ",
                                 Join(choices, ", ")));
  }
  if (answer.empty()) answer = "none";
  std::string rules, source;
  // "none" matches in any case and with surrounding spaces, so an agent with that name cannot be
  // chosen as a source.
  if (!EqualFold(TrimSpace(answer), "none")) {
    const std::string file = path::Join(repo, ".kesh", "agent.toml");
    std::vector<hooks::NamedCharter> decls =
        hooks::NamedCharters(file).value_or(std::vector<hooks::NamedCharter>{});
    const hooks::DeclaredAgentHit hit = hooks::DeclaredAgent(file, decls, TrimSpace(answer));
    if (!hit.clash.empty()) {
      Put(stderr, "kesh agent new: " + hit.clash + "\n");
      return 1;
    }
    // A declared agent without a charter path is refused like an unknown one, since it has no
    // rules to copy.
    if (!hit.ok || TrimSpace(hit.hit.Charter).empty()) {
      std::vector<std::string> listed = choices;
      listed.push_back("none");
      Put(stderr, fmt::format("kesh agent new: no declared agent {} to copy rules from — the "
                              "choices here are [{}].\n",
                              Quote(answer), Join(listed, ", ")));
      return 1;
    }
    const std::string declared(TrimSpace(hit.hit.Charter));
    // A charter path starting with a slash is used as it stands; any other is taken relative to
    // the repo, not to the current directory.
    const std::string src = declared.starts_with("/") ? declared : path::Join(repo, declared);
    Result<std::string> text = ReadFileBounded(src, hooks::kMaxCharterBytes);
    if (!text) {
      Put(stderr, fmt::format("kesh agent new: {}'s charter ({}) cannot be read: {}\n",
                              TrimSpace(hit.hit.Name), hit.hit.Charter, text.error().text()));
      return 1;
    }
    rules = sharedRules(*text);
    source = std::string(TrimSpace(hit.hit.Name));
  }

  std::string body = fmt::format("---\nname: {}\ndescription: {}\n---\n\n# {}\n\n{}\n", name, flat,
                                 Capitalised(name), TrimSpace(purpose));
  if (EntryThere(path::Join(repo, ".mo"))) {
    body +=
        "\n## Team context\n\nRun `mo agent prime` at session start, after compaction, and after\n"
        "`/clear` — it loads the team's shared decisions, conventions, and\nmemory. Your session "
        "records back into that same team brain; work as\nif a teammate will read it, because one "
        "will.\n";
  }
  // A source charter holding only front matter and the Kesh block yields empty rules, and then no
  // heading is written.
  if (!source.empty() && !rules.empty()) {
    body += fmt::format("\n## Working rules\n\ncopied from {}, {}\n\n{}\n", source,
                        FormatDate(Now()), rules);
  }
  if (Status st = WriteNewFile(charter, body); !st) {
    Put(stderr, "kesh agent new: " + st.error().text() + "\n");
    return 1;
  }
  // The contract is added to the file just written, so the order matters. On failure the charter
  // stays on disk, and a second run with the same name stops at the "already exists" check.
  const integrate::CharterResult installed = integrate::InstallCharter(charter, {});
  if (installed.err) {
    Put(stderr, fmt::format("kesh agent new: wrote {} but could not add the Kesh contract: {}\n",
                            rel, installed.err->text()));
    return 1;
  }
  std::string said =
      fmt::format("wrote {} (charter, kesh contract {} included)\n", rel, integrate::ContractVersion());
  if (!source.empty()) {
    said += fmt::format("  working rules copied verbatim from {}'s charter, attributed in place.\n",
                        source);
  }
  Put(stdout, said);

  // Declaring comes after the charter is complete, and its exit code is passed on unchanged. The
  // icon line is turned off here because noIconLine is consulted at the very end, once the icon
  // step has had its chance.
  if (int code = runAgentWrite({name, "--purpose", flat, "--charter", rel, "--dir", repo,
                                "--no-icon-line"},
                               true);
      code != 0) {
    return code;
  }

  // Missing hooks are only reported; creation goes on.
  Put(stdout, HooksInstalled() ? "hooks ok\n"
                               : "hooks are NOT installed — run `kesh integrate install` so "
                                 "sessions report to Kesh.\n");

  // Both questions are put before either step starts, so the user need not wait through the chart
  // to answer about the icon.
  const bool chart = answerYes(*f.chart_flag, in, stdout,
                               "author its flow chart now with your coding agent? [Y/n] ");
  const bool icon = answerYes(*f.icon_flag, in, stdout,
                              "draw its icon too? style comes from .kesh/style.toml [Y/n] ");
  // The chart step is not handed step.repo, so the working directory has to be the repo. Without
  // --dir, repo already came from the current directory.
  if ((chart || icon) && !f.dir->empty() && ::chdir(repo.c_str()) != 0) {
    Put(stderr, fmt::format("kesh agent new: cannot enter {} for the chart/icon steps: {}\n", repo,
                            ErrnoText(errno)));
    return 1;
  }
  // The runtime name and runner start empty and are filled in per step inside the loop.
  InterviewStep step{repo,       name,    flat,    "",  {},
                     *f.palette, *f.feel, *f.tone, &in, TerminalCanAsk(STDIN_FILENO)};
  struct Offer {
    bool taken;
    std::string_view what;
    // Refers to the static step function rather than copying it; that static outlives the loop.
    const InterviewStepFn& run;
  };
  for (const Offer& o : {Offer{chart, "chart", interviewChartStep()}, Offer{icon, "icon", interviewIconStep()}}) {
    if (!o.taken) continue;
    // Detection runs again for each accepted step because the runner is moved into step
    // afterwards. A refusal skips just that step, leaving the agent created and the exit code 0.
    runtimechoice::Detected rt = runtimechoice::detectRuntime(*f.runtime_flag);
    if (!rt.refusal.empty()) {
      Put(stdout, fmt::format("skipping the {}: {}\n", o.what, rt.refusal));
      continue;
    }
    step.runtime = rt.name;
    step.runner = std::move(rt.runner);
    o.run(step);
  }

  std::string end =
      "Commit the new files with your work — the charter, .kesh/agent.toml, and whatever chart or "
      "icon was written.\n";
  if (std::string line = noIconLine(repo, name); !line.empty()) end += line + "\n";
  Put(stdout, end);
  return 0;
}

}  // namespace kesh::cli
