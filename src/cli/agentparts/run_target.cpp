/*
 * Turns the words after "kesh run" into one agent with its charter, folder, preamble and runtime,
 * or into a sentence of refusal. parseRunArgs sorts the words; resolveRunTarget then settles
 * shorthand, repository declarations, built-ins, plan and runtime in that order and returns at the
 * first refusal. A repository's own declaration wins over a built-in of the same name, and the
 * built-in then goes by another local name there. The declaration reader and the rulebook look-up
 * are process-wide functions that can be replaced, so a replacement stays in force for later
 * calls.
 */
#include "cli/agentparts/run_target.h"

#include <unistd.h>

#include <algorithm>
#include <map>
#include <memory>
#include <set>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "config/config.h"
#include "daemon/oneshot.h"
#include "gitenv/gitenv.h"
#include "hooks/checkouts.h"
#include "cli/agentparts/chart_home.h"
#include "platform/env.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/resolve.h"
#include "work/core/ids.h"

// POSIX leaves this declaration to the program. It has to stand outside the namespace, where it
// would name a different variable.
extern char** environ;

namespace kesh::cli {

// Copies the entries, so the list does not follow later changes to the environment. environ itself
// can be null, for instance after clearenv, and then the list is empty.
std::vector<std::string> ProcessEnvEntries() {
  std::vector<std::string> out;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) out.emplace_back(*e);
  return out;
}

namespace {

// The built-in name a shorthand stands for, or "" when the word is none. Only the word is turned
// into its key, so the table must hold its keys in that form already.
std::string ShorthandOf(std::string_view word) {
  const std::string key = hooks::NameKey(word);
  for (const auto& [k, name] : runShorthands()) {
    if (k == key) return name;
  }
  return "";
}

// Whether some declared name has the same unscoped id as name.
bool HeldAmong(const std::vector<std::string>& names, std::string_view name) {
  // Both sides are trimmed and reduced in the same way, which is why Mirel in a repository holds
  // the name mirel.
  const std::string id = registry::AgentIDUnscoped(TrimSpace(name));
  return std::any_of(names.begin(), names.end(), [&](const std::string& n) {
    return registry::AgentIDUnscoped(TrimSpace(n)) == id;
  });
}

}  // namespace

const std::vector<std::pair<std::string, std::string>>& runShorthands() {
  static const std::vector<std::pair<std::string, std::string>> kShorthands = {
      {"setup", "kesh-setup"}, {"coordinator", "kesh-coordinator"}};
  return kShorthands;
}

// The second word is the registry's spelling, claude_code, not the command word claude.
// runRuntimeFromEvidence looks for just these two words, so a row with a third would need a branch
// there.
const std::vector<std::pair<std::string, std::string>>& runtimeSessionEnv() {
  static const std::vector<std::pair<std::string, std::string>> kEnv = {
      {"CLAUDE_CODE_SESSION_ID", "claude_code"}, {"CLAUDE_SESSION_ID", "claude_code"},
      {"CODEX_SESSION_ID", "codex"},             {"CODEX_THREAD_ID", "codex"},
      {"CODEX_CONVERSATION_ID", "codex"}};
  return kEnv;
}

std::string_view RunUsage() {
  return "kesh run <agent> [--runtime claude|codex] [-- extra args]\n"
         "kesh run coordinator [P-n] [--runtime claude|codex] [-- extra args]\n"
         "\n"
         "Starts the agent's runtime in the repository that declares it, with the\n"
         "session bound to the agent from its first second. Only the coordinator takes\n"
         "a second word, the plan it runs (P-n). With nothing after --, the session\n"
         "opens on a first message, \"Start.\" (\"Run plan P-n.\" for the coordinator on a\n"
         "plan), so its first turn begins unasked; words after -- go to the runtime\n"
         "untouched and replace it, unless they only choose --permission-mode or --model.\n"
         "Codex loads the charter through developer_instructions for this invocation\n"
         "(overriding that configured value); its base prompt remains.\n"
         "Without --runtime, use the calling runtime; a plain terminal defaults to Claude.\n";
}

// Reads left to right and stops at the first bad word, leaving the fields filled so far, so ok has
// to be checked before they are used. For coordinator P-3 --runtime codex, the first plain word
// becomes the agent, the second the plan, and the flag takes codex with it.
RunArgs parseRunArgs(const std::vector<std::string>& words) {
  RunArgs a;
  bool bad = false;
  int plain = 0;
  for (size_t i = 0; i < words.size(); ++i) {
    const std::string& w = words[i];
    // Tested before the flags, so that whatever follows is copied untouched, even another
    // --runtime.
    if (w == "--") {
      a.extra.assign(words.begin() + static_cast<std::ptrdiff_t>(i) + 1, words.end());
      break;
    }
    if (w == "--runtime") {
      // The next word is taken whatever it looks like: --runtime -x passes here and is refused
      // after the loop as an unknown runtime.
      if (i + 1 >= words.size() || words[i + 1].empty()) {
        a.problem = "flag needs an argument: --runtime";
        bad = true;
        break;
      }
      a.runtime = words[++i];
      continue;
    }
    if (w.starts_with("--runtime=")) {
      a.runtime = w.substr(10);
      if (a.runtime.empty()) {
        a.problem = "flag needs an argument: --runtime";
        bad = true;
        break;
      }
      continue;
    }
    // Comes after the known flags, since it refuses whatever else starts with a dash, a lone -
    // included.
    if (w.starts_with("-")) {
      a.problem = FlagNotDefined(w);
      bad = true;
      break;
    }
    if (plain == 0) {
      a.agent = w;
    } else if (plain == 1) {
      // Accepted for any agent at this point; whether the agent takes a plan, and whether the id
      // is well formed, is known only once resolveRunTarget has found the agent.
      a.plan = w;
    } else {
      a.problem = "one agent and, for the coordinator, one plan; " + Quote(w) + " is extra";
      bad = true;
      break;
    }
    // Counts words, not filled fields: an empty first word uses up the agent's place, and the run
    // is then refused as missing its agent.
    ++plain;
  }
  // The runtime is judged after the loop, so the last of several counts: --runtime gpt --runtime
  // codex passes. A missing agent is reported ahead of an unknown runtime.
  a.ok = !bad && !a.agent.empty() &&
         (a.runtime.empty() || a.runtime == "claude" || a.runtime == "codex");
  if (!bad && a.agent.empty()) a.problem = "missing the agent to run";
  if (!bad && !a.ok && !a.agent.empty()) a.problem = "--runtime is claude or codex, not " + Quote(a.runtime);
  return a;
}

// Handed out by reference so that it can be assigned. shorthandHere and fileDeclarationOf read
// through it; declaredNames does not.
ReadDeclarationsFn& readDeclarations() {
  static ReadDeclarationsFn f = [](const std::string& p) { return hooks::NamedCharters(p); };
  return f;
}

// Folds the look-up's separate status into a Result, so the caller has a single failure to test.
RulebookFolderFn& runRulebookFolder() {
  static RulebookFolderFn f = []() -> Result<daemon::RulebookFolder> {
    daemon::RulebookRead r = daemon::LocateRulebookFolder(daemon::BuildCheckout);
    if (!r.status) return Fail(r.status.error());
    return r.folder;
  };
  return f;
}

// Asks for the local names of the built-ins, given which names the repository holds, and picks
// this row's. With Mirel held, mirel becomes kesh-mirel; with both held the answer is "".
std::string builtInNameAmong(const std::vector<std::string>& names, const builtins::Agent& row) {
  for (const builtins::Local& l :
       builtins::Here([&](std::string_view n) { return HeldAmong(names, n); })) {
    if (l.agent->Name == row.Name) return l.Name;
  }
  return "";
}

// Says what a shorthand means in this repository: local is the name its built-in goes by, and free
// tells whether the word itself is undeclared and may stand for it. A word that is no shorthand
// returns at once.
ShorthandHere shorthandHere(const std::string& folder, std::string_view word) {
  ShorthandHere out;
  const std::string builtin = ShorthandOf(word);
  if (builtin.empty()) return out;
  std::vector<std::string> names;
  for (const hooks::ConfigAt& cf : hooks::RepositoryConfigs(folder).Files) {
    Result<std::vector<hooks::NamedCharter>> decls = readDeclarations()(cf.Path);
    if (!decls) {
      // With one file unread the list of names would be incomplete, so no local name is worked
      // out. The caller goes on with the built-in's name.
      out.read_failed = true;
      return out;
    }
    for (const hooks::NamedCharter& d : *decls) names.emplace_back(TrimSpace(d.Name));
  }
  const builtins::Agent* row = builtins::Named(builtin);
  if (row == nullptr) return out;
  out.local = builtInNameAmong(names, *row);
  if (out.local.empty()) return out;
  out.free = !HeldAmong(names, word);
  return out;
}

// Looks for the word in the repository's files in order; the first file that declares it decides,
// and later ones are not read. The result is a refusal, a folder with charter and name, or, with
// no match, just the built-in's local name.
FileDeclaration fileDeclarationOf(const std::string& start, std::string_view word,
                                  const builtins::Agent& row) {
  FileDeclaration out;
  const std::string id = registry::AgentIDUnscoped(TrimSpace(word));
  std::vector<std::string> collected;
  for (const hooks::ConfigAt& cf : hooks::RepositoryConfigs(start).Files) {
    Result<std::vector<hooks::NamedCharter>> decls = readDeclarations()(cf.Path);
    if (!decls) {
      out.refusal = cf.Path + ": " + decls.error().text();
      return out;
    }
    const hooks::DeclaredAgentHit clash = hooks::DeclaredAgent(cf.Path, *decls, word);
    // Refused before the loop below, which would otherwise quietly settle on the first of several
    // matching names.
    if (!clash.clash.empty()) {
      out.refusal = clash.clash;
      return out;
    }
    const hooks::NamedCharter* hit = nullptr;
    for (const hooks::NamedCharter& d : *decls) {
      collected.emplace_back(TrimSpace(d.Name));
      if (hit == nullptr && registry::AgentIDUnscoped(TrimSpace(d.Name)) == id) hit = &d;
    }
    if (hit == nullptr) continue;
    const std::string name(TrimSpace(hit->Name));
    // A declaration without a charter still owns the name, so it is refused instead of passing the
    // word on to the next file or the built-in.
    if (TrimSpace(hit->Charter).empty()) {
      out.refusal = charterlessRefusal(cf.Path, name);
      return out;
    }
    CharterPath charter = declaredCharter(cf.Dir, hit->Charter, name);
    if (!charter.refusal.empty()) {
      out.refusal = std::move(charter.refusal);
      return out;
    }
    out.folder = cf.Dir;
    out.charter = std::move(charter.path);
    out.name = name;
    return out;
  }
  // Reached only when no file matched, so collected holds the names of all of them and the local
  // name can avoid each.
  out.builtin_local = builtInNameAmong(collected, row);
  return out;
}

// A built-in under its own name gets the pointer to the repository's skill, if there is one; under
// another name it is told why it was renamed.
std::string builtInPreamble(std::string_view local, const std::string& repo,
                            const builtins::Agent& row) {
  if (local == row.Name) {
    if (!row.HasHereSkill(repo)) return "";
    return "After your process skill, load this repository's skill " + row.HereSkillRel() + ".";
  }
  return fmt::format(
      "In this repository you are named {}, because this repository's own agent is called {}; "
      "that agent is not you.",
      local, row.Name);
}

std::vector<std::string> declaredNames(const std::string& folder) {
  std::vector<std::string> names;
  walkUp(folder, [&](const std::string& dir) {
    std::optional<std::map<std::string, std::string>> m = hooks::DeclaredCharters(dir);
    if (!m || m->empty()) return false;
    for (const auto& [n, c] : *m) names.emplace_back(TrimSpace(n));
    return true;
  });
  // The map was ordered by untrimmed names, and trimming can change that order.
  std::sort(names.begin(), names.end());
  return names;
}

// A known ancestor outranks the environment, so codex as ancestor wins over a set
// CLAUDE_SESSION_ID. Any other ancestor word is passed over and the variables decide.
RuntimeWord runRuntimeFromEvidence(std::string_view ancestor, const std::vector<std::string>& env) {
  if (ancestor == "claude_code" || ancestor == "claude") return {"claude", ""};
  if (ancestor == "codex") return {"codex", ""};
  std::set<std::string> marked;
  for (const std::string& e : env) {
    const size_t eq = e.find('=');
    if (eq == std::string::npos) continue;
    const std::string_view name(e.data(), eq);
    // A variable that is set but blank is no sign of a session.
    if (TrimSpace(std::string_view(e).substr(eq + 1)).empty()) continue;
    for (const auto& [var, word] : runtimeSessionEnv()) {
      if (name == var) marked.insert(word);
    }
  }
  // Has to come before the test for codex alone, which would also be true here. With neither
  // marked, the answer is claude.
  if (marked.contains("claude_code") && marked.contains("codex")) {
    return {"", "both Claude and Codex session hints are present; choose --runtime claude or "
                "--runtime codex"};
  }
  if (marked.contains("codex")) return {"codex", ""};
  return {"claude", ""};
}

// Takes the nearest ancestor process with a registered session as evidence and leaves the verdict
// to runRuntimeFromEvidence. If the ancestors cannot be told, ancestor stays empty and the
// environment decides alone.
RuntimeWord defaultRunRuntime() {
  const config::Config cfg = config::Load();
  // Read-only: a run that is refused has written nothing, not even a new
  // registry file.
  const std::shared_ptr<const registry::State> st =
      registry::Registry::ReadSnapshotOf(cfg.StateDir);
  std::string ancestor;
  if (std::optional<std::map<int64_t, int>> dist = selfreport::AncestorPIDs(platform::ProcessEnv())) {
    const std::vector<std::shared_ptr<const registry::Session>> sessions = st->SessionsSorted();
    const selfreport::Nearest near = selfreport::NearestAncestorSession(sessions, *dist);
    if (near.session != nullptr) {
      ancestor = near.session->Runtime;
    } else if (near.ambiguous) {
      // A tie does no harm when the tied sessions share a runtime. The first pass finds the least
      // distance, the second gathers the runtimes at it: claude_code at 2 and 2 with codex at 5
      // gives best 2 and the one word claude_code. Both passes must skip the same sessions, those
      // without a process or reported as ended.
      int best = std::numeric_limits<int>::max();
      for (const auto& s : sessions) {
        if (s->PID <= 0 || s->RuntimeReportedEnd()) continue;
        if (auto it = dist->find(s->PID); it != dist->end()) best = std::min(best, it->second);
      }
      std::set<std::string> words;
      for (const auto& s : sessions) {
        if (s->PID <= 0 || s->RuntimeReportedEnd()) continue;
        auto it = dist->find(s->PID);
        if (it == dist->end() || it->second != best) continue;
        if (s->Runtime != "claude_code" && s->Runtime != "codex") {
          return {"", "nearest process has unknown runtime identity; choose --runtime claude or "
                      "--runtime codex"};
        }
        words.insert(s->Runtime);
      }
      if (words.size() > 1) {
        return {"", "different runtimes share the nearest process; choose --runtime claude or "
                    "--runtime codex"};
      }
      if (!words.empty()) ancestor = *words.begin();
    }
  }
  return runRuntimeFromEvidence(ancestor, ProcessEnvEntries());
}

std::string gitToplevel(const std::string& folder) { return gitenv::Toplevel(folder); }

// On a refusal the target may be half filled, so the refusal has to be looked at first.
TargetOrRefusal resolveRunTarget(const RunArgs& args) {
  TargetOrRefusal out;
  RunTarget& t = out.target;
  const Result<std::string> wd = path::Getwd();
  // A failure here is held back: it skips the shorthand step, and only the built-in branch turns
  // it into a refusal.
  const std::string cwd = wd ? *wd : "";
  std::string word = args.agent;
  std::string owner_local;  // the built-in's name where the repository owns the word

  if (const std::string builtin = ShorthandOf(word); !builtin.empty() && wd) {
    const ShorthandHere here = shorthandHere(cwd, word);
    if (here.read_failed) {
      // fileDeclarationOf reads the files again under this name and reports a read error together
      // with the file's path.
      word = builtin;
    } else if (here.free) {
      word = here.local;
    } else {
      // The word stays as typed and so means the repository's own agent; the built-in's local name
      // is kept for the plan refusal below.
      owner_local = here.local;
    }
  }

  // Leaves t.row alone: a null row is how the plan check below recognises a repository's own
  // agent.
  auto declared = [&](const std::string& folder, const std::string& charter,
                      const std::string& name) {
    t.folder = folder;
    t.charter = charter;
    t.name = name;
  };
  bool found = false;
  const builtins::Agent* row = builtins::Of(word);
  if (row != nullptr) {
    if (!wd) {
      out.refusal = wd.error().text();
      return out;
    }
    const FileDeclaration fd = fileDeclarationOf(cwd, word, *row);
    if (!fd.refusal.empty()) {
      out.refusal = fd.refusal;
      return out;
    }
    if (!fd.folder.empty()) {
      declared(fd.folder, fd.charter, fd.name);
      found = true;
    }
    // A word other than the built-in's own name may also belong to a declaration that
    // declaredRepoOf finds, and that one goes first. The own name, in any case, skips this
    // look-up.
    if (!found && !EqualFold(TrimSpace(word), row->Name)) {
      const DeclaredRepo dr = declaredRepoOf(word);
      if (!dr.refusal.empty()) {
        out.refusal = dr.refusal;
        return out;
      }
      if (!dr.repo.empty()) {
        declared(dr.repo, dr.charter, dr.name);
        found = true;
      }
    }
    if (!found) {
      Result<daemon::RulebookFolder> rb = runRulebookFolder()();
      if (!rb) {
        out.refusal = "cannot load the built-in charter: " + rb.error().text();
        return out;
      }
      t.row = row;
      t.name = !fd.builtin_local.empty() ? fd.builtin_local : std::string(row->Name);
      t.charter = path::Join(rb->dir, "kesh-protocol", row->Charter);
      // The agent starts at the top of the git repository, or in the current folder when there is
      // none. This must be settled before the preamble, which looks for the skill in that folder.
      t.folder = gitToplevel(cwd);
      if (t.folder.empty()) t.folder = cwd;
      t.preamble = builtInPreamble(t.name, t.folder, *row);
    }
  } else {
    const DeclaredRepo dr = declaredRepoOf(word);
    if (!dr.refusal.empty()) {
      out.refusal = dr.refusal;
      return out;
    }
    if (dr.repo.empty()) {
      const std::vector<std::string> names = declaredNames(cwd);
      if (!names.empty()) {
        out.refusal = fmt::format("{} is not declared here — declared agents: {}; built in: {}",
                                  Quote(word), Join(names, ", "), Join(builtins::Names(), ", "));
      } else {
        out.refusal = fmt::format(
            "no .kesh/agent.toml between here and / declares {} — run this from the agent's "
            "repository",
            Quote(word));
      }
      return out;
    }
    declared(dr.repo, dr.charter, dr.name);
  }

  if (!args.plan.empty()) {
    if (t.row == nullptr || !t.row->TakesPlan) {
      // Looks up the word as typed, since word may have been rewritten. If the repository owns the
      // shorthand, the refusal shows how to reach Kesh's agent, repeating the plan only when it is
      // well formed.
      const builtins::Agent* own = builtins::Named(ShorthandOf(args.agent));
      if (own != nullptr && !owner_local.empty() && own->TakesPlan) {
        const std::string plan =
            work::IsPlanID(args.plan) && TrimSpace(args.plan) == args.plan ? args.plan : "P-<number>";
        out.refusal = fmt::format(
            "{} here is this repository's own agent and takes one name; Kesh's {} is kesh run {} {}",
            t.name, hooks::NameKey(args.agent), owner_local, plan);
      } else {
        out.refusal = "only the coordinator takes a plan: kesh run " + args.agent + " takes one name";
      }
      return out;
    }
    // The id goes into the preamble exactly as typed, so surrounding spaces are refused as well.
    if (!work::IsPlanID(args.plan) || TrimSpace(args.plan) != args.plan) {
      out.refusal = Quote(args.plan) + " is not a plan id — write it as P-<number>";
      return out;
    }
    t.plan = args.plan;
    // The line break is added only after an earlier sentence, so a plan on its own does not start
    // with an empty line.
    if (!t.preamble.empty()) t.preamble += "\n";
    t.preamble += "Your plan is " + args.plan + ".";
  }

  // An explicit runtime avoids the registry and the environment altogether, so conflicting hints
  // cannot stop such a run.
  if (!args.runtime.empty()) {
    t.runtime = args.runtime;
  } else {
    const RuntimeWord rw = defaultRunRuntime();
    if (!rw.refusal.empty()) {
      out.refusal = rw.refusal;
      return out;
    }
    t.runtime = rw.word;
  }
  t.extra = args.extra;
  return out;
}

}  // namespace kesh::cli
