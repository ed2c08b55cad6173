/*
 * Turns an agent's name, a plan and extra words into a command line and environment for claude or
 * codex, then replaces this process with that runtime. RunRun parses the words and has
 * buildRunLaunchFor resolve the agent, read its charter where needed and put the launch together;
 * a refusal found there starts nothing. startRun takes the finished launch, enters its folder and
 * calls the function held by execRuntime, which can be exchanged. One search path from
 * enrichedPATH both finds the runtime and becomes its PATH. The other helpers take charter text
 * apart or judge which settings the extra words already make.
 */
#include "cli/agentparts/run_launch.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <set>

#include <fmt/format.h>

#include "base/files.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/text/outside_text.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "daemon/signal_gate.h"
#include "flowchart/charter.h"
#include "flowchart/skill.h"
#include "gitenv/run.h"
#include "hooks/declarations.h"
#include "integrate/mcp.h"
#include "integrate/rulebook_steps.h"
#include "cli/agentparts/run_target.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "platform/dirs.h"
#include "platform/words.h"

namespace kesh::cli {

namespace {

constexpr std::string_view kSkipExecEnv = "KESH_SKIP_RUN_EXEC";

// The Codex keys that choose a model, and those that hand the coordinator
// its tool server.
const std::vector<std::string_view>& CodexModelKeys() {
  static const std::vector<std::string_view> k = {"model", "model_provider", "profile"};
  return k;
}
const std::vector<std::string_view>& CodexToolKeys() {
  static const std::vector<std::string_view> k = {"mcp_servers.kesh.default_tools_approval_mode",
                                                  "mcp_servers.kesh", "mcp_servers"};
  return k;
}

struct InlineDefinition {
  std::string description;
  std::string model;
  std::string prompt;
  std::vector<std::string> tools;
};
// Keys in sorted order: the definition is written as a sorting encoder
// writes a map.
KESH_JSON_RECORD(InlineDefinition,
    KESH_F(description, "description"),
    KESH_F(model, "model", json::kOmitEmpty),
    KESH_F(prompt, "prompt"),
    KESH_F(tools, "tools", json::kOmitEmpty));

bool BlankWord(std::string_view s) { return TrimSpace(s).empty(); }

std::string WithoutBlanks(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r' && c != '\v' && c != '\f') out += c;
  }
  return out;
}

// Blanks go first, so "model = o3" and "model=o3" read alike. The = must follow the key at once:
// model_reasoning_effort=high starts with model but has _ in that place, so it does not count as
// choosing a model.
bool SettingSets(std::string_view setting, const std::vector<std::string_view>& keys) {
  const std::string s = WithoutBlanks(setting);
  return std::any_of(keys.begin(), keys.end(), [&](std::string_view k) {
    return s.size() > k.size() && s.starts_with(k) && s[k.size()] == '=';
  });
}

// One pair of matching double or single quotes around a value of at least
// two characters removed.
std::string Unquoted(std::string_view v) {
  if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
    return std::string(v.substr(1, v.size() - 2));
  }
  return std::string(v);
}

bool FrontMatterIndented(std::string_view line) {
  return !line.empty() && (line[0] == ' ' || line[0] == '\t');
}

Result<std::string> ReadCharter(const std::string& p) {
  return ReadFileBounded(p, hooks::kMaxCharterBytes);
}

}  // namespace

// The caller's order wins: its folders stay in front, and the home and program folders are added
// behind them. A PATH that is unset or empty starts from /usr/bin:/bin.
std::string enrichedPATH() {
  const char* p = std::getenv("PATH");
  std::string value = p != nullptr ? p : "";
  if (value.empty()) value = "/usr/bin:/bin";
  std::vector<std::string> parts = Split(value, ":");
  const std::string home = platform::HomeDir();
  for (const std::string& extra :
       {path::Join(home, ".claude", "local"), path::Join(home, ".local", "bin"),
        path::Join(home, "bin")}) {
    parts.push_back(extra);
  }
  for (std::string_view dir : platform::kProgramDirs) parts.emplace_back(dir);
  std::vector<std::string> kept;
  std::set<std::string> seen;
  for (std::string& part : parts) {
    // Empty parts are left out, since an empty PATH entry stands for the current folder. Of
    // duplicates the first stays, so /a:/b:/a becomes /a:/b. The set takes its copy before the
    // part is moved below.
    if (part.empty() || !seen.insert(part).second) continue;
    kept.push_back(std::move(part));
  }
  return Join(kept, ":");
}

Result<std::string> lookIn(const std::string& search_path, std::string_view name) {
  for (const std::string& dir : Split(search_path, ":")) {
    if (dir.empty()) continue;
    const std::string p = path::Join(dir, name);
    // stat follows links, so a link to a program counts. Folders carry execute bits too and are
    // ruled out first. One execute bit for owner, group or others is enough; whether this user may
    // run the file shows at exec.
    struct stat st{};
    if (::stat(p.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) continue;
    if ((st.st_mode & 0111) != 0) return p;
  }
  return Fail(Code::kNotFound, "no " + Quote(name) + " on PATH — is the runtime installed?");
}

bool setsCodexKey(const std::vector<std::string>& words, const std::vector<std::string_view>& keys) {
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    if ((w == "-c" || w == "--config") && i + 1 < words.size()) {
      if (SettingSets(words[i + 1], keys)) return true;
    } else if (w.starts_with("-c=") || w.starts_with("--config=")) {
      if (SettingSets(std::string_view(w).substr(w.find('=') + 1), keys)) return true;
    }
  }
  return false;
}

// True keeps the launch from adding its own model setting for mirel and wrenfold. The -m test is a
// prefix, which takes in the joined form -mo3.
bool choosesCodexModel(const std::vector<std::string>& words) {
  for (const std::string& w : words) {
    if (w == "--model" || w.starts_with("--model=") || w.starts_with("-m") || w == "--profile" ||
        w.starts_with("--profile=") || w == "-p" || w.starts_with("-p=") || w == "--oss") {
      return true;
    }
  }
  return setsCodexKey(words, CodexModelKeys());
}

// Decides whether a default message must still be added. Known options and their values are
// stepped over, and the first other word counts as a message: "--model o3" gives false, "--model
// o3 fix" gives true. An unknown flag gives true as well, so nothing is added behind it that it
// might take as its value.
bool wordsGiveAMessage(const std::vector<std::string>& words, std::string_view runtime) {
  if (std::all_of(words.begin(), words.end(), [](const std::string& w) { return BlankWord(w); })) {
    return false;
  }
  const bool codex = runtime == "codex";
  auto has_value = [](std::string_view w, std::string_view prefix) {
    return w.starts_with(prefix) && w.size() > prefix.size();
  };
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    const bool takes_value =
        w == "--permission-mode" || w == "--model" || (codex && (w == "-m" || w == "--profile" || w == "-p"));
    if (takes_value) {
      // An option that lacks its value would take an added "Start." as that value, so the words
      // are passed on as they are.
      if (i + 1 >= words.size() || BlankWord(words[i + 1])) return true;
      ++i;
      continue;
    }
    if (codex && (w == "-c" || w == "--config") && i + 1 < words.size() &&
        SettingSets(words[i + 1], CodexModelKeys())) {
      ++i;
      continue;
    }
    if (has_value(w, "--permission-mode=") || has_value(w, "--model=")) continue;
    if (codex) {
      if (w == "--oss" || has_value(w, "-m") || has_value(w, "--profile=") || has_value(w, "-p="))
        continue;
      if ((w.starts_with("-c=") || w.starts_with("--config=")) &&
          SettingSets(std::string_view(w).substr(w.find('=') + 1), CodexModelKeys())) {
        continue;
      }
    }
    return true;
  }
  return false;
}

// Returns the reason for a refusal, or an empty string when a kesh server is configured.
// Unreadable settings get their own message and are not reported as missing tools.
std::string codexKeshToolsMissing() {
  const std::string file = integrate::CodexMCPFile();
  Result<bool> configured = integrate::CodexMCPConfigured(file);
  if (!configured) {
    return "the coordinator on Codex needs Kesh's tools, and Codex's settings could not be read (" +
           configured.error().text() + ")";
  }
  if (!*configured) {
    return fmt::format(
        "the coordinator on Codex needs Kesh's tools, and Codex on {} does not have them ({} names "
        "no kesh server): run kesh integrate install, then start the coordinator again",
        platform::kWords.this_machine, file);
  }
  return "";
}

TextOrRefusal codexCharter(std::string_view charter_text) {
  std::string text = ReplaceAll(charter_text, "\r\n", "\n");
  std::string_view body = text;
  if (text.starts_with("---\n")) {
    // The search starts behind the opening mark. With the lines "---", "name: x", "---" and "Hi",
    // the match is at 11 and the body begins 5 further on, at 16. A text without an opening mark
    // is taken whole.
    const size_t close = text.find("\n---\n", 4);
    if (close == std::string::npos) return {"", "charter frontmatter has no closing --- line"};
    body = std::string_view(text).substr(close + 5);
  }
  std::string instructions(TrimSpace(body));
  if (instructions.empty()) return {"", "charter has no instructions"};
  return {std::move(instructions), ""};
}

// Reads flat "key: value" lines. Indented lines are skipped, the first colon separates, and a
// repeated key keeps its last value. A block value comes out as its bare mark, > or |, so
// charterDescription reads the lines itself.
std::map<std::string, std::string> charterFrontMatter(std::string_view charter_text) {
  std::map<std::string, std::string> out;
  for (const std::string& line : flowchart::FrontMatter(charter_text)) {
    if (FrontMatterIndented(line)) continue;
    const size_t colon = line.find(':');
    if (colon == std::string::npos) continue;
    out[std::string(TrimSpace(std::string_view(line).substr(0, colon)))] =
        Unquoted(TrimSpace(std::string_view(line).substr(colon + 1)));
  }
  return out;
}

std::string charterDescription(std::string_view charter_text) {
  const std::vector<std::string> lines = flowchart::FrontMatter(charter_text);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (!lines[i].starts_with("description:")) continue;
    const std::string_view value = TrimSpace(std::string_view(lines[i]).substr(12));
    if (value.empty()) return "";
    // A value starting with > or | continues on the indented lines below. Both marks are treated
    // alike: "description: >" followed by the indented lines "keeps" and "the docs" gives "keeps
    // the docs".
    if (value[0] != '>' && value[0] != '|') return Unquoted(value);
    std::vector<std::string> parts;
    for (size_t j = i + 1; j < lines.size(); ++j) {
      if (BlankWord(lines[j])) continue;
      if (!FrontMatterIndented(lines[j])) break;
      parts.emplace_back(TrimSpace(lines[j]));
    }
    return Join(parts, " ");
  }
  return "";
}

TextOrRefusal inlineAgent(std::string_view name, std::string_view preamble,
                          std::string_view charter_text) {
  TextOrRefusal instructions = codexCharter(charter_text);
  if (!instructions.refusal.empty()) return instructions;
  InlineDefinition def;
  def.description = charterDescription(charter_text);
  def.prompt = preamble.empty() ? instructions.text
                                : std::string(preamble) + "\n\n" + instructions.text;
  const std::map<std::string, std::string> fm = charterFrontMatter(charter_text);
  if (auto it = fm.find("model"); it != fm.end()) def.model = it->second;
  if (auto it = fm.find("tools"); it != fm.end()) {
    const std::string_view tools = TrimSpace(it->second);
    // An empty list is left out of the definition, so * and a blank value write no tools.
    // Otherwise the items are cleaned one by one: Read, "Bash", gives Read and Bash, and the empty
    // piece after the last comma is dropped.
    if (!tools.empty() && tools != "*") {
      for (const std::string& item : Split(tools, ",")) {
        std::string t(Trim(Trim(item, " \t"), "\"'"));
        if (!t.empty()) def.tools.push_back(std::move(t));
      }
    }
  }
  const std::map<std::string, InlineDefinition> doc = {{std::string(name), def}};
  Result<std::string> text = json::Encode(doc);
  if (!text) return {"", text.error().text()};
  return {std::move(*text), ""};
}

// Claude Code finds an agent by the name in its own file, so that spelling is handed over when
// both names have the same key. If the keys differ, the declared name stays.
std::string charterAgentName(const std::string& charter_path, std::string_view declared) {
  std::string own = flowchart::CharterName(charter_path);
  return hooks::NameKey(own) == hooks::NameKey(declared) ? own : std::string(declared);
}

// Gives either a refusal or a complete launch and starts nothing itself. The checks run in the
// order target, Codex tools, runtime program, charter, and the first that fails is the one
// reported.
LaunchOrRefusal buildRunLaunchFor(const std::string& agent, const std::string& plan,
                                  const std::string& runtime, const std::vector<std::string>& extra,
                                  const std::string& search_path) {
  LaunchOrRefusal out;
  RunArgs args;
  args.agent = agent;
  args.plan = plan;
  args.runtime = runtime;
  args.extra = extra;
  args.ok = true;
  TargetOrRefusal resolved = resolveRunTarget(args);
  if (!resolved.refusal.empty()) {
    out.refusal = std::move(resolved.refusal);
    return out;
  }
  RunTarget& t = resolved.target;
  const bool builtin = t.row != nullptr;
  const bool takes_plan = builtin && t.row->TakesPlan;
  const bool codex = t.runtime == "codex";

  if (takes_plan && codex) {
    if (!setsCodexKey(t.extra, CodexToolKeys())) {
      if (std::string missing = codexKeshToolsMissing(); !missing.empty()) {
        out.refusal = std::move(missing);
        return out;
      }
    }
    if (!t.preamble.empty()) t.preamble += "\n";
    t.preamble +=
        "You run on Codex. Your process skill, plan-coordination, says what differs here in its "
        "section On Codex: read it before step 1.";
  }

  Result<std::string> bin = lookIn(search_path, t.runtime);
  if (!bin) {
    out.refusal = bin.error().text();
    return out;
  }

  std::vector<std::string> argv = {t.runtime};
  // A declared agent on claude needs no text here: the runtime is given the name and reads the
  // charter itself. A built-in is passed inline, and Codex gets its instructions on the command
  // line, so both need the text.
  if (builtin || codex) {
    Result<std::string> text = ReadCharter(t.charter);
    if (!text) {
      out.refusal = "cannot load charter " + t.charter + ": " + text.error().text();
      return out;
    }
    if (!codex) {
      TextOrRefusal def = inlineAgent(t.name, t.preamble, *text);
      if (!def.refusal.empty()) {
        out.refusal = t.charter + ": " + def.refusal;
        return out;
      }
      argv.insert(argv.end(), {"--agents", def.text, "--agent", t.name});
      const bool mode_given = std::any_of(t.extra.begin(), t.extra.end(), [](const std::string& w) {
        return w == "--permission-mode" || w.starts_with("--permission-mode=");
      });
      if (takes_plan && !mode_given) argv.insert(argv.end(), {"--permission-mode", "auto"});
    } else {
      TextOrRefusal instructions = codexCharter(*text);
      if (!instructions.refusal.empty()) {
        out.refusal = t.charter + ": " + instructions.refusal;
        return out;
      }
      std::string head;
      if (builtin) {
        head = "You are the Kesh agent " + t.name + ", built into Kesh. Your charter is " +
               t.charter +
               "; its protocol and skills are in the kesh-protocol plugin — `kesh integrate list` "
               "prints where.\n";
        if (!t.preamble.empty()) head += t.preamble + "\n";
        head += "\n";
      } else {
        head = "You are the Kesh agent " + t.name + ". Your canonical charter is " + t.charter +
               ". Load its referenced protocol and skills from this repository.\n\n";
      }
      std::string setting = "developer_instructions=";
      // Written as a quoted, escaped string, so quotes and line breaks in the charter cannot end
      // the setting early.
      json::AppendString(setting, head + instructions.text);
      argv.insert(argv.end(), {"-c", setting});
      const bool drafts = builtin && (t.row->Name == "mirel" || t.row->Name == "wrenfold");
      if (drafts && !choosesCodexModel(t.extra)) {
        argv.insert(argv.end(), {"-c", "model=\"gpt-6.1-sol\""});
      }
      if (takes_plan && !setsCodexKey(t.extra, CodexToolKeys())) {
        argv.insert(argv.end(), {"-c", "mcp_servers.kesh.default_tools_approval_mode=\"approve\""});
      }
    }
  } else {
    argv.insert(argv.end(), {"--agent", charterAgentName(t.charter, t.name)});
  }

  if (!wordsGiveAMessage(t.extra, t.runtime)) {
    // The words hold options or blanks alone. Options go ahead of the default message; a list of
    // nothing but blanks is dropped.
    if (std::any_of(t.extra.begin(), t.extra.end(), [](const std::string& w) { return !BlankWord(w); })) {
      argv.insert(argv.end(), t.extra.begin(), t.extra.end());
    }
    argv.push_back(t.plan.empty() ? "Start." : "Run plan " + t.plan + ".");
  } else {
    // The caller's message replaces the default one even when there is a plan, which still reaches
    // the runtime as KESH_PLAN.
    argv.insert(argv.end(), t.extra.begin(), t.extra.end());
  }

  // These are set anew below or describe the calling session. KESH_PLAN is dropped even for a run
  // without a plan, so the caller's plan is not inherited.
  std::vector<std::string> dropped = {"KESH_AGENT", "KESH_PLAN", "PATH", "KESH_SESSION",
                                      "CLAUDE_PID"};
  for (const auto& [var, word] : runtimeSessionEnv()) dropped.push_back(var);
  std::vector<std::string> env;
  for (std::string& e : ProcessEnvEntries()) {
    const bool drop = std::any_of(dropped.begin(), dropped.end(), [&](const std::string& name) {
      return e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=';
    });
    if (!drop) env.push_back(std::move(e));
  }
  env.push_back("KESH_AGENT=" + t.name);
  env.push_back("PATH=" + search_path);
  if (!t.plan.empty()) env.push_back("KESH_PLAN=" + t.plan);

  out.launch = RunLaunch{t.runtime, t.name, std::move(*bin), std::move(argv), t.folder,
                         std::move(env)};
  return out;
}

// Returns just when the runtime was not started, as a successful execve does not come back.
Status realExec(const std::string& bin, const std::vector<std::string>& args,
                const std::vector<std::string>& env) {
  const char* skip = std::getenv(std::string(kSkipExecEnv).c_str());
  if (skip != nullptr && *skip != '\0' && integrate::NotTheRealHome()) {
    return Fail(Code::kFailedPrecondition,
                "exec skipped: KESH_SKIP_RUN_EXEC is set under a test HOME");
  }
  // The runtime must get interrupt and terminate signals as a terminal
  // program does: the gate blocked them in this process.
  if (daemon::SignalGate* gate = daemon::SignalGate::Installed()) gate->Release();
  // The signal mask survives execve, so what is set here is what the runtime starts with.
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // The arrays borrow the strings of args and env, which must stay unchanged until execve. It
  // needs a null pointer at the end of both.
  std::vector<char*> argv, envp;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  for (const std::string& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  ::execve(bin.c_str(), argv.data(), envp.data());
  return Fail(Code::kIoError, ErrnoText(errno));
}

ExecFn& execRuntime() {
  static ExecFn f = realExec;
  return f;
}

// Naming does not decide the run: without a workspace or a cmux program it is skipped quietly, and
// a failed call is reported while the run goes on.
void nameCodexCmux(const std::string& agent, const std::string& search_path) {
  const char* ws = std::getenv("CMUX_WORKSPACE_ID");
  if (ws == nullptr || *ws == '\0') return;
  Result<std::string> cmux = lookIn(search_path, "cmux");
  if (!cmux) return;
  using Clock = std::chrono::steady_clock;
  // One limit for both calls. If the first takes 1.5 seconds, the second has 500 milliseconds;
  // past the limit the difference turns negative and is raised to 0.
  const auto deadline = Clock::now() + std::chrono::seconds(2);
  std::vector<std::vector<std::string>> runs = {
      {*cmux, "rename-workspace", "--workspace", ws, "--", agent}};
  if (const char* surface = std::getenv("CMUX_SURFACE_ID"); surface != nullptr && *surface != '\0') {
    runs.push_back({*cmux, "rename-tab", "--workspace", ws, "--surface", surface, "--", agent});
  }
  for (std::vector<std::string>& argv : runs) {
    gitenv::Command cmd;
    cmd.argv = std::move(argv);
    cmd.env = ProcessEnvEntries();
    cmd.deadline = std::max(std::chrono::milliseconds(0),
                            std::chrono::duration_cast<std::chrono::milliseconds>(
                                deadline - Clock::now()));
    Result<gitenv::Output> r = gitenv::RunLocal(cmd);
    if (!r) Put(stderr, "kesh: could not set cmux agent title: " + r.error().text() + "\n");
  }
}

// The line is printed, the folder entered and the workspace named before the exec, because nothing
// of this program runs after a successful one. 0 is returned when an exchanged exec step reports
// success.
int startRun(const RunLaunch& l) {
  // The name and folder come from a committed file and the file system.
  Put(stderr, fmt::format("kesh: starting {} as {} in {}\n", VisibleControls(path::Base(l.Bin)),
                          VisibleControls(l.Agent), VisibleControls(l.Dir)));
  if (::chdir(l.Dir.c_str()) != 0) {
    Put(stderr, "kesh run: " + PathError("chdir", l.Dir, errno).text() + "\n");
    return 1;
  }
  if (l.Runtime == "codex") nameCodexCmux(l.Agent, enrichedPATH());
  if (Status st = execRuntime()(l.Bin, l.Args, l.Env); !st) {
    Put(stderr, "kesh run: exec " + l.Bin + ": " + st.error().text() + "\n");
    return 1;
  }
  return 0;
}

int RunRun(const std::vector<std::string>& words) {
  const RunArgs a = parseRunArgs(words);
  if (!a.ok) {
    Put(stderr, UsageRefusal("kesh run", a.problem.empty() ? "it takes <agent> [--runtime claude|codex] [-- extra args]"
                                                           : a.problem));
    return 2;
  }
  // Comes before the agent is resolved, so a stop here reads no charter and refuses nothing but
  // words that do not parse.
  if (StopAfterParse()) return 0;
  LaunchOrRefusal l = buildRunLaunchFor(a.agent, a.plan, a.runtime, a.extra, enrichedPATH());
  if (!l.refusal.empty()) {
    Put(stderr, "kesh run: " + l.refusal + "\n");
    return 1;
  }
  return startRun(l.launch);
}

}  // namespace kesh::cli
