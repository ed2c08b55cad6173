/*
 * Carries out `kesh agent`: RunAgent picks a handler by the first word and passes the remaining
 * words on. The handlers here return 2 for words they cannot use, 1 for a refusal or a failure and
 * 0 otherwise, and they check StopAfterParse before they write anything. Init, add and retire
 * change the repository's declaring file first and the registry second, so a registry failure
 * leaves the file changed and the message says so. Remove works through a one-shot engine instead,
 * while ignore and list stay with the files. List gathers its facts in one pass and draws either
 * text or JSON from them.
 */
#include "cli/agent/agent_verb.h"

#include <sys/stat.h>

#include <memory>

#include <fmt/format.h>

#include <filesystem>

#include "base/flags.h"
#include "base/json_record.h"
#include "base/text/outside_text.h"
#include "base/text/fmtv.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "config/config.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "hooks/checkouts.h"
#include "hooks/declaration_writers.h"
#include "hooks/declarations.h"
#include "cli/agentparts/agent_icon.h"
#include "cli/agent/agent_new.h"
#include "cli/agentparts/chart_home.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "poke/poke.h"
#include "registry/bind.h"
#include "registry/ends.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "selfreport/notes.h"
#include "wire/commands/agents.h"

namespace kesh::cli {

namespace {

constexpr std::string_view kDirHelp = "which repo to write in (default: the current directory)";

// The folder a sub-verb works on: --dir, else the working folder, else ".".
std::string FolderOf(const std::string& dir) {
  if (!dir.empty()) return dir;
  // Getwd can fail, for instance when the working folder has been deleted; "." still gives the
  // callers a path to work with.
  Result<std::string> wd = path::Getwd();
  return wd ? *wd : ".";
}

// The name standing before the flags: it is taken and the flags are parsed
// from the words after it.
struct Positional {
  std::string name;
  std::vector<std::string> rest;
};
// For `ostra --purpose x` the name is "ostra" and two words remain for the flags. For `--dir d
// ostra` the name is empty and the words come back unchanged, so a caller that accepts a trailing
// name has to look at what the flag parser leaves over.
Positional TakePositional(const std::vector<std::string>& args) {
  if (!args.empty() && !args[0].starts_with("-")) {
    return {args[0], std::vector<std::string>(args.begin() + 1, args.end())};
  }
  return {"", args};
}

// Text read from a repository's files, as the terminal shows it: a cloned
// repository's words may carry control characters, written visibly.
std::string FileText(std::string_view s) { return VisibleControls(s); }

// Callers go on when the result is negative and otherwise return it as their exit code. Asking for
// help ends with 0, a flag that does not parse with 2.
int ParseOrExit(FlagSet& fs, const std::vector<std::string>& args) {
  Status st = fs.Parse(args);
  if (st) return -1;
  return Is(st.error(), kErrHelp) ? 0 : 2;
}

// The flags around one name: the first word when it does not begin with
// "-", else the first word left after the flags. -1 when the words parse,
// else the exit code.
int ParseAroundName(FlagSet& fs, const std::vector<std::string>& args, std::string* name) {
  // `ostra --dir d` and `--dir d ostra` both give "ostra". When a name stands on both sides the
  // leading one wins. The caller's string is written only once the flags have parsed.
  Positional pos = TakePositional(args);
  if (int code = ParseOrExit(fs, pos.rest); code >= 0) return code;
  *name = pos.name;
  if (name->empty() && !fs.Args().empty()) *name = fs.Args()[0];
  return -1;
}

}  // namespace

// Built on the first call and shared from then on, so the reference stays valid for the life of
// the program. The subcommands listed here and the chain of comparisons in RunAgent are separate
// lists: a new one has to be added to both.
const std::string& AgentHelpText() {
  static const std::string text =
      "kesh agent — the agents a repository declares in .kesh/agent.toml\n"
      "\n"
      "  kesh agent new [name]           a short interview: name, purpose, the charter at\n"
      "                                  .claude/agents/<name>.md, the declaration\n"
      "  kesh agent init <name> [flags]  create .kesh/agent.toml declaring one agent\n"
      "  kesh agent add <name> [flags]   declare one more agent (creates the file when needed)\n"
      "  kesh agent icon <name>          draw the agent's icon\n"
      "  kesh agent list                 what this repository declares, beside the built-in agents\n"
      "  kesh agent ignore <name>        stop offering a discovered charter — committed, it\n"
      "                                  answers for the whole team\n"
      "  kesh agent retire <name>        remove the declaration: the row leaves, the records never\n"
      "                                  do; refused while the agent has a live session\n"
      "  kesh agent remove <name>        stop tracking it (also \"untrack\"); its sessions are\n"
      "                                  kept and become ad-hoc\n"
      "\n"
      "Optional flags of init and add:\n"
      "  --purpose \"…\"        one line: what this agent is for\n"
      "  --kind K             conversational | panel_only | event_woken\n"
      "  --owner N            the owner's display name (--owner-id ID: the owner's id)\n"
      "  --charter PATH       the agent's instructions, relative to the repository\n"
      "  --split-from NAME    split out of an existing agent: the lineage is recorded\n"
      "  --formerly NAME      a rename of an existing agent: the lineage is recorded\n"
      "  --schedule TEXT      when it runs, e.g. \"every 10m\"; Kesh reports it and runs nothing\n"
      "  --next-wake TIME     RFC 3339 time of its next run\n"
      "  --dir D              which repository to write in (default: the current directory)\n"
      "\n"
      "  A declared agent appears in Kesh immediately, before it has ever run.\n"
      "  One agent declared: sessions under this folder bind to it automatically.\n"
      "  Several: a session sets KESH_AGENT to say which one it is.\n"
      "  Lineage records where an agent CAME FROM; history never moves with it.\n";
  return text;
}

// The scope is part of the agent ID, so the folder's scope is worked out in one place for
// declaring an agent and for finding its sessions and record again in agentRetire.
std::string scopeFor(const std::string& folder) { return selfreport::ScopeFor(folder); }

// stat follows symbolic links, so a link to a file counts and a dangling one does not. A path that
// cannot be examined also reads as absent.
bool fileExists(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// False means "not declared as far as can be read": a missing file and an unreadable one give the
// same answer. Names match without regard to case, and outer spaces are dropped from the asked
// name, so " docs " finds "Docs".
bool fileDeclares(const std::string& folder, std::string_view name) {
  const auto [file, found] = hooks::ConfigPathFor(folder);
  if (!found) return false;
  Result<std::vector<std::string>> names = hooks::DeclaredNames(file);
  if (!names) return false;
  for (const std::string& n : *names) {
    if (EqualFold(n, TrimSpace(name))) return true;
  }
  return false;
}

int RunAgent(const std::vector<std::string>& args) {
  if (args.empty()) {
    Put(stderr, AgentHelpText());
    return 2;
  }
  const std::string& sub = args[0];
  // Taking the range from the second word is sound because the empty list has already returned
  // above.
  const std::vector<std::string> rest(args.begin() + 1, args.end());
  if (sub == "new") return runAgentNew(rest);
  // Init and add share one writer; the flag decides whether an existing declaring file is a
  // refusal or the place to add to.
  if (sub == "init") return runAgentWrite(rest, false);
  if (sub == "add") return runAgentWrite(rest, true);
  if (sub == "icon") return runAgentIcon(rest);
  if (sub == "list") return runAgentList(rest);
  if (sub == "ignore") return runAgentIgnore(rest);
  if (sub == "retire") return runAgentRetire(rest);
  if (sub == "remove" || sub == "untrack") return runAgentRemove(rest);
  Put(stderr, "kesh agent: no subcommand " + Quote(sub) + "\n\n" + AgentHelpText());
  return 2;
}

// What `kesh run` will ask of the agent just declared in file: a charter,
// the file of its instructions, and how to give it one when it has none or
// the one named is not there yet.
static std::string charterLine(const std::string& file, std::string_view name, std::string_view charter) {
  if (charter.empty()) {
    // The doubled braces print as single ones, and {0} is the name in each place. For "ostra" the
    // suggested line reads `charter = { path = ".claude/agents/ostra.md" }`.
    return fmt::format(
        "  `kesh run {0}` needs a charter to start it: write its instructions in a file of this repository\n"
        "  (for example .claude/agents/{0}.md) and add `charter = {{ path = \".claude/agents/{0}.md\" }}` (that\n"
        "  file's path) to its declaration in {1}.\n",
        VisibleControls(name), file);
  }
  // The declaring file sits in the repository's .kesh folder, so two steps up give the root:
  // /w/repo/.kesh/agent.toml, then /w/repo/.kesh, then /w/repo.
  const std::string repo = path::Dir(path::Dir(file));
  // A relative charter is resolved against the repository and not the working folder, so the check
  // also holds when --dir points elsewhere.
  const std::string at = charter.starts_with("/") ? std::string(charter) : path::Join(repo, std::string(charter));
  if (!std::filesystem::exists(at)) {
    return fmt::format("  `kesh run {}` starts it with its charter {}, which is not there yet: write its "
                       "instructions in it first.\n",
                       VisibleControls(name), VisibleControls(charter));
  }
  return fmt::format("  `kesh run {}` starts it with its charter {}.\n", VisibleControls(name),
                     VisibleControls(charter));
}

// The struct carries the pointers the flag set hands out, which show the typed values only after
// Parse has run. Definitions are kept apart from parsing so that the flags can be listed without
// running the verb.
AgentWriteFlags DefineAgentWriteFlags(FlagSet& fs) {
  AgentWriteFlags f;
  f.name = fs.String("name", "", "the agent's name (required)");
  f.purpose = fs.String("purpose", "", "one line: what this agent is for");
  f.kind = fs.String("kind", "", "conversational | panel_only | event_woken");
  f.owner_id = fs.String("owner-id", "", "the owner's id");
  f.owner = fs.String("owner", "", "the owner's display name");
  f.charter = fs.String("charter", "", "path to the agent's instructions, relative to the repo");
  f.schedule = fs.String(
      "schedule", "",
      "what you know about when it runs, e.g. \"every 10m\" (Kesh reports it; it runs nothing)");
  f.next_wake = fs.String("next-wake", "", "RFC 3339 time of its next run, if you know it");
  f.split_from = fs.String("split-from", "",
                           "this agent was split out of an existing one — record the lineage");
  f.formerly =
      fs.String("formerly", "", "this agent is a rename of an existing one — record the lineage");
  f.dir = fs.String("dir", "", std::string(kDirHelp));
  f.no_icon_line =
      fs.Bool("no-icon-line", false,
              "internal: kesh agent new says the no-icon line itself, after its own icon step");
  return f;
}

// The steps go from the file outward: write the declaration, read the whole file back, register
// what stands, then poke and report. Each failure returns before the next step starts, so nothing
// is registered that was not written.
int runAgentWrite(const std::vector<std::string>& args, bool add) {
  const std::string words = add ? "agent add" : "agent init";
  FlagSet fs(words, stderr);
  const AgentWriteFlags f = DefineAgentWriteFlags(fs);
  Positional pos = TakePositional(args);
  if (int code = ParseOrExit(fs, pos.rest); code >= 0) return code;
  // An explicit --name wins over the leading word: `add foo --name bar` declares "bar". A word
  // after the flags is not considered here, unlike in ParseAroundName.
  if (f.name->empty()) *f.name = pos.name;

  const std::string folder = FolderOf(*f.dir);
  if (f.name->empty()) {
    Put(stderr, UsageRefusal("kesh " + std::string(words),
                             fmt::format("--name is required; Kesh will not invent one: a name derived from the "
                                         "folder would call the agent {}",
                                         Quote(path::Base(folder)))));
    return 2;
  }
  if (StopAfterParse()) return 0;

  // The path is filled in even when no file was found; it then says where the new one goes, which
  // is why the line about creating it can already name it.
  const auto [file, found] = hooks::ConfigPathFor(folder);
  if (!add && found) {
    Put(stderr, fmt::format("kesh agent init: {} already exists.\n"
                            "  Use `kesh agent add --name {}` to add another agent to it.\n",
                            file, *f.name));
    return 1;
  }
  if (add && !found) Put(stdout, fmt::format("no {} yet — creating it.\n", file));

  // The values are matched to the fields by position, and all ten are strings, so two swapped
  // entries would compile and quietly store the wrong thing. Keep this order in step with the
  // struct.
  hooks::NewDeclaration d{*f.name,    *f.purpose,  *f.kind,      *f.owner_id,   *f.owner,
                          *f.charter, *f.schedule, *f.next_wake, *f.split_from, *f.formerly};
  if (Status st = hooks::WriteDeclaration(file, d); !st) {
    Put(stderr, fmt::format("kesh {}: {}\n", words, st.error().text()));
    return 1;
  }

  // Reads back the whole file rather than using the one declaration just written, because
  // registration and the count below cover the agents already declared there too. A failed read
  // gives an empty list.
  std::vector<hooks::Declaration> decls = hooks::ReadDeclarationsFile(file).value_or(
      std::vector<hooks::Declaration>{});
  // The scope is filled in here from the folder of the file that declares each agent, before the
  // list is sorted out and registered.
  for (hooks::Declaration& decl : decls) decl.Scope = scopeFor(path::Dir(decl.DeclaredIn));
  const std::string trimmed(TrimSpace(*f.name));
  // The result answers two things: keep is what gets registered, and main_root is non-empty when
  // the declaration sits in a worktree and takes effect later, through the main checkout.
  const hooks::StandingResult standing = hooks::StandingDeclarations(decls, trimmed);

  const config::Config cfg = config::Load();
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(cfg.StateDir);
  reg->SetScopeOf(selfreport::FolderScope);
  // Closes the registry on each return below. It is declared after reg, so it runs while the
  // registry still exists; the outcome of closing is dropped.
  ScopeExit close([&] { (void)reg->Close(); });
  // Taken once outside the update, so the declarations registered together carry the same time.
  const Time now = Now();
  Status up =
      reg->Model().Update([&](registry::State& s) { registry::Declare(s, standing.keep, now); });
  // The file is not rolled back at this point, and the message names both halves: what was written
  // and what could not be registered.
  if (!up) {
    Put(stderr, fmt::format("kesh {}: wrote {} but could not register: {}\n", words, file,
                            up.error().text()));
    return 1;
  }
  // Sent after the update has succeeded, so whoever reacts to it finds the new declaration in the
  // registry. The result is not looked at, so the command does not depend on anyone listening.
  poke::Poke(cfg.Socket);

  std::string out = fmt::format("wrote {}\n", file);
  // A value of nothing but spaces counts as not given. This and --formerly are tested separately,
  // so giving both prints both lines.
  if (std::string_view v = TrimSpace(*f.split_from); !v.empty()) {
    out += fmt::format(
        "  lineage recorded: split from {}. History never moves — {}'s records stay its own.\n",
        Quote(v), v);
  }
  if (std::string_view v = TrimSpace(*f.formerly); !v.empty()) {
    out += fmt::format(
        "  lineage recorded: formerly {}. History never moves — the old name keeps its records.\n",
        Quote(v));
  }
  std::vector<std::string> names;
  for (const hooks::Declaration& decl : decls) names.push_back(decl.Name);
  // Counts the file's agents and not just the new one; a first declaration prints `1 agent(s)
  // declared here: [ostra]`. The names come from a repository file and so go through FileText.
  out += fmt::format("  {} agent(s) declared here: {}\n", decls.size(),
                     FileText(FormatV(names)));
  if (!standing.main_root.empty()) {
    out += fmt::format(
        "  declared in a worktree: Kesh shows {} once this change reaches the main checkout at "
        "{}.\n",
        trimmed, standing.main_root);
  } else {
    out += fmt::format("  {} now appears in Kesh, and will read `declared` until its first session.\n",
                       Quote(trimmed));
  }
  // Below two rather than exactly one: an empty list after a failed read takes this branch as
  // well.
  if (decls.size() < 2) {
    out += "  Any session started under this folder binds to it automatically.\n";
  } else {
    out +=
        "  With more than one agent declared, a session must set KESH_AGENT to say\n"
        "  which one it is; without it the session is ad-hoc, which is normal.\n";
  }
  out += charterLine(file, trimmed, TrimSpace(*f.charter));
  // `kesh agent new` sets the flag because its own icon step is still to come and may make the
  // line untrue. An empty line means there is nothing to say about the icon.
  if (!*f.no_icon_line) {
    if (std::string line = noIconLine(folder, trimmed); !line.empty()) out += line + "\n";
  }
  Put(stdout, out);
  return 0;
}

AgentIgnoreFlags DefineAgentIgnoreFlags(FlagSet& fs) {
  AgentIgnoreFlags f;
  f.dir = fs.String("dir", "", std::string(kDirHelp));
  return f;
}

// Works on the declaring file alone and opens no registry, so the answer travels with the
// repository once it is committed.
int runAgentIgnore(const std::vector<std::string>& args) {
  FlagSet fs("agent ignore", stderr);
  const AgentIgnoreFlags f = DefineAgentIgnoreFlags(fs);
  std::string name;
  if (int code = ParseAroundName(fs, args, &name); code >= 0) return code;
  if (name.empty()) {
    Put(stderr,
        "kesh agent ignore <name>\n\nWrites the name to the ignore list in .kesh/agent.toml: "
        "discovery stops offering that charter, for the whole team once the file is committed.\n");
    return 2;
  }
  if (StopAfterParse()) return 0;
  const std::string folder = FolderOf(*f.dir);
  // Whether the file exists does not matter here: its path is enough to find the repository and
  // its charters, and AddIgnore receives the same path.
  const std::string file = hooks::ConfigPathFor(folder).first;
  // Kesh offers the charters of .claude/agents, the declared agents and its
  // built-in ones: a name none of them carries is no agent Kesh would offer,
  // and writing the owner's file for it would be a change for nothing.
  const std::string charter = path::Join(hooks::RepoOfConfig(file), ".claude", "agents", name + ".md");
  // One of the three is enough to go on. A mistyped "ostar" with no charter, declaration or
  // built-in behind it ends here with 1 and leaves the file as it was.
  if (!fileExists(charter) && !fileDeclares(folder, name) && builtins::Of(name) == nullptr) {
    Put(stderr, fmt::format("kesh agent ignore: nothing here offers an agent named {}: there is no charter at {}, "
                            "so there is nothing to ignore.\n",
                            Quote(name), charter));
    return 1;
  }
  // Three outcomes: an error, true when the name was added, false when it was already listed. The
  // last is no failure, so repeating the command still exits with 0.
  Result<bool> added = hooks::AddIgnore(file, name);
  if (!added) {
    Put(stderr, "kesh agent ignore: " + added.error().text() + "\n");
    return 1;
  }
  if (*added) {
    Put(stdout, fmt::format("wrote {}\n"
                            "  {} is ignored: Kesh stops offering it as a discovered agent.\n"
                            "  Commit the file with your work and the answer covers the whole team.\n",
                            file, Quote(name)));
  } else {
    Put(stdout, fmt::format("{} is already on the ignore list in {} — nothing to do.\n", Quote(name),
                            file));
  }
  return 0;
}

// Prints nothing: the text and exit code go back to the caller, which also owns the registry and
// closes it. The session checks come first, then the file, then the registry, so a refusal over a
// session leaves both untouched.
RetireOutcome agentRetire(std::string_view typed, const std::string& folder,
                          registry::Registry& reg, const config::Config& cfg) {
  const std::string name(TrimSpace(typed));
  const std::string id = registry::AgentID(scopeFor(folder), name);
  // A built-in name is turned down unless the repository's file declares an agent of that name
  // itself; then there is a declaration to remove and retiring goes on.
  if (std::optional<builtins::Local> local = builtins::LocalOf(name);
      local && !fileDeclares(folder, name)) {
    return {local->NotRetirable(), 1};
  }

  // The sessions are judged on one fixed reading of the registry, with the time and limits
  // gathered once below, so they are held to the same measure. A session that starts after this
  // point is not seen.
  const std::shared_ptr<const registry::State> st = reg.Model().Snapshot();
  registry::Inputs in;
  in.Now = Now();
  // Turns the configured duration into whole seconds.
  in.EndAfterS = cfg.EndAfter / kSecond;
  in.PIDOwner = registry::PIDOwnersOf(st->Sessions, {});
  for (const std::shared_ptr<const registry::Session>& s : st->SessionsSorted()) {
    if (s->AgentID != id) continue;
    const registry::End end = registry::DecideProbing(*s, in, {});
    if (!end.Ended) {
      return {fmt::format("refused: {} has a live session ({}) bound to it — Kesh never retires an "
                          "agent that is currently working. Retire again when the session ends.",
                          name, s->ID),
              1};
    }
    // This rule would also fail the check that follows; it is handled first so that the refusal
    // can explain that silence is the sole evidence of an end.
    if (end.Rule == registry::kRuleInactive) {
      return {fmt::format("refused: {} has a session ({}) bound to it that cannot be confirmed "
                          "ended — no pid is recorded and its end is inferred only from transcript "
                          "inactivity. Kesh never retires an agent on silence alone.",
                          name, s->ID),
              1};
    }
    // Lists the end rules that count as proof. An unfamiliar rule refuses, so one that is added
    // later blocks retirement until it is named here.
    if (end.Rule != registry::kRuleRuntimeReported && end.Rule != registry::kRulePidGone &&
        end.Rule != registry::kRuleSuperseded) {
      return {fmt::format("refused: {} has a session ({}) bound to it that cannot be confirmed ended "
                          "for retirement — Kesh does not recognize its end rule.",
                          name, s->ID),
              1};
    }
  }

  const auto [file, found] = hooks::ConfigPathFor(folder);
  if (!found) {
    return {fmt::format("no .kesh/agent.toml governs {} — nothing declares {} here.", folder,
                        Quote(name)),
            1};
  }
  std::string main_root;
  {
    // Asked before the removal, because afterwards the name is gone from the file and its standing
    // could no longer be read. The block ends the pass before the file changes.
    hooks::StandingPass pass;
    const hooks::Standing standing = pass.Stands(file, name);
    if (standing.stands && !standing.main_root.empty()) main_root = standing.main_root;
  }
  Result<hooks::Removal> removed = hooks::RemoveDeclaration(file, name);
  if (!removed) return {removed.error().text(), 1};
  // The file could be read but held no such name, so it was not changed and the registry is left
  // alone too.
  if (!removed->changed) {
    return {fmt::format("{} is not declared in {} — nothing to retire.", Quote(name), file), 1};
  }
  // In a worktree the main checkout still declares the agent, so the registry keeps it as declared
  // until the change arrives there. Clearing it now would contradict the file that counts.
  if (main_root.empty()) {
    Status up = reg.Model().Update([&](registry::State& s) {
      registry::Agent* a = s.EditAgent(id);
      // An agent the registry never recorded needs no clearing; the update then changes nothing
      // and retiring still succeeds.
      if (a == nullptr) return;
      // The record itself stays. Dropping the declared mark and its source takes away the row
      // while the sessions keep the agent they belong to.
      a->Declared = false;
      a->DeclaredIn.clear();
      s.Touch(id);
    });
    if (!up) {
      return {fmt::format("removed the declaration from {} but could not note it in the registry: {}",
                          file, up.error().text()),
              1};
    }
  }

  std::string text =
      removed->deleted
          ? fmt::format("retired: removed {}'s declaration — {} declared nothing else and was removed.",
                        name, file)
          : fmt::format("retired: removed {}'s declaration from {}.", name, file);
  text += fmt::format(
      "\n  The records stay: sessions, outputs and spend under {} remain in Kesh history. Retiring "
      "removes the row, never the records.",
      name);
  text += "\n  Commit the changed file with your work — the answer then covers the whole team.";
  if (!main_root.empty()) {
    text += fmt::format(
        "\n  Kesh keeps showing {} as declared until this change reaches the main checkout at {}.",
        name, main_root);
  }
  // Removing a declaration does not touch the charter, and a charter without a declaration is
  // offered as a discovered agent. The text warns of that, since the name would otherwise seem to
  // come back by itself.
  const std::string charter =
      path::Join(hooks::RepoOfConfig(file), ".claude", "agents", name + ".md");
  if (fileExists(charter)) {
    text += fmt::format(
        "\n  Its charter at {} remains; Kesh will list {} as a discovered agent until you delete "
        "that file or add {} to the ignore list.",
        charter, name, name);
  }
  return {text, 0};
}

AgentRetireFlags DefineAgentRetireFlags(FlagSet& fs) {
  AgentRetireFlags f;
  f.dir = fs.String("dir", "",
                    "which repo to retire the declaration from (default: the current directory)");
  return f;
}

int runAgentRetire(const std::vector<std::string>& args) {
  FlagSet fs("agent retire", stderr);
  const AgentRetireFlags f = DefineAgentRetireFlags(fs);
  std::string name;
  if (int code = ParseAroundName(fs, args, &name); code >= 0) return code;
  if (name.empty()) {
    Put(stderr,
        "kesh agent retire <name>\n\nRemoves the agent's declaration from .kesh/agent.toml — the "
        "row leaves the panel; sessions, outputs and spend stay in the records. Refused while the "
        "agent has a live session.\n");
    return 2;
  }
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  std::unique_ptr<registry::Registry> reg = registry::Registry::New(cfg.StateDir);
  // Set before the registry is used, with the same scope function as in runAgentWrite, so both
  // commands look at folders alike.
  reg->SetScopeOf(selfreport::FolderScope);
  ScopeExit close([&] { (void)reg->Close(); });
  const RetireOutcome r = agentRetire(name, FolderOf(*f.dir), *reg, cfg);
  if (r.code != 0) {
    Put(stderr, "kesh agent retire: " + r.text + "\n");
    return r.code;
  }
  Put(stdout, r.text + "\n");
  return 0;
}

// Goes further than retire: the record is forgotten as well as the declaration. The name is the
// first word the flag parser leaves over, and there is no --dir.
int runAgentRemove(const std::vector<std::string>& args) {
  FlagSet fs("agent remove", stderr);
  if (int code = ParseOrExit(fs, args); code >= 0) return code;
  if (fs.Args().empty()) {
    Put(stderr,
        "kesh agent remove <name>\n\nRemoves the declaration and forgets the record. Sessions it "
        "was bound to are kept and become ad-hoc.\n");
    return 2;
  }
  if (StopAfterParse()) return 0;
  const std::string name = fs.Args()[0];
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(false);
  ScopeExit close([&] { one->Close(); });
  // Whether the registry holds the agent before the untrack: a name with no
  // record and no declaration to remove names nothing.
  bool had_record = false;
  if (registry::Registry* reg = one->engine().Reg()) {
    const std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
    const std::string trimmed(TrimSpace(name));
    // Looks the agent up by name and by its ID without a scope, and either is enough. If the
    // engine has no registry, had_record stays false and the untrack result alone decides.
    had_record = st->AgentByName(trimmed).second > 0 || st->FindAgent(registry::AgentIDUnscoped(trimmed)) != nullptr;
  }
  wire::TrackAgentResult r;
  // The engine may offer no untrack function. Then just the detail is filled in, and the branch
  // below reports it because a fresh result is not ok.
  if (daemon::EnginePort::Untracker untrack = one->UntrackAgent()) {
    wire::UntrackAgent req;
    req.name = name;
    r = untrack(req);
  } else {
    r.detail = "this Kesh cannot untrack agents";
  }
  if (!r.ok) {
    Put(stderr, "kesh agent remove: " + r.detail + "\n");
    return 1;
  }
  // An untrack can succeed without having had anything to do. Without this check a mistyped name
  // would be reported as removed; a file that was written or an earlier record shows there was
  // something.
  if (r.wrote.empty() && !had_record) {
    Put(stderr, fmt::format("kesh agent remove: {} is not tracked, so there is nothing to remove.\n",
                            Quote(TrimSpace(name))));
    return 1;
  }
  Put(stdout, r.detail + "\n");
  return 0;
}

namespace {

// What `kesh agent list` says, as facts: the text and the JSON are drawn
// from one reading.
struct AgentListDeclared {
  std::string name, purpose, schedule;
};
KESH_JSON_RECORD(AgentListDeclared, KESH_F(name, "name"), KESH_F(purpose, "purpose", json::kOmitEmpty),
                 KESH_F(schedule, "schedule", json::kOmitEmpty));

// name is what the built-in is called in this repository and agent is Kesh's own name for it; the
// text shows the second when the two differ.
struct AgentListBuiltIn {
  std::string name, agent, purpose;
};
KESH_JSON_RECORD(AgentListBuiltIn, KESH_F(name, "name"), KESH_F(agent, "agent"), KESH_F(purpose, "purpose"));

struct AgentListFacts {
  std::string file;        // the declaring file nearest the folder; empty when none
  std::string would_be;    // where `kesh agent init` would write when there is none
  std::string read_error;  // why the nearest file could not be read
  // Filled from the nearest declaring file, although names from the other governing files also
  // count when the built-ins are worked out.
  std::vector<AgentListDeclared> declared;
  bool in_checkout = false;
  std::string builtins_unknown;  // a declaring file whose names could not be read
  std::vector<AgentListBuiltIn> built_in;
};
// The two lists are written even when empty, so a reader of the JSON can loop over them without
// testing for the key. The optional texts are left out when empty.
KESH_JSON_RECORD(AgentListFacts, KESH_F(file, "file", json::kOmitEmpty),
                 KESH_F(would_be, "would_be", json::kOmitEmpty),
                 KESH_F(read_error, "read_error", json::kOmitEmpty),
                 KESH_F(declared, "declared", json::kAlwaysArray), KESH_F(in_checkout, "in_checkout"),
                 KESH_F(builtins_unknown, "builtins_unknown", json::kOmitEmpty),
                 KESH_F(built_in, "built_in", json::kAlwaysArray));

// Either file or would_be is set, depending on whether a declaring file governs the folder. With a
// readable nearest file and an unreadable outer one, declared is filled, read_error stays empty
// and builtins_unknown names the outer file.
AgentListFacts agentListFacts(const std::string& dir) {
  std::string folder = dir;
  if (Result<std::string> abs = path::Abs(dir)) folder = *abs;
  const hooks::Governing gov = hooks::RepositoryConfigs(folder);
  AgentListFacts facts;
  std::vector<std::string> names;
  for (size_t i = 0; i < gov.Files.size(); ++i) {
    const hooks::ConfigAt& f = gov.Files[i];
    Result<std::vector<hooks::Declaration>> decls = hooks::ReadDeclarationsFile(f.Path);
    // Keeps the first file that failed; later failures do not replace it.
    if (!decls && facts.builtins_unknown.empty()) facts.builtins_unknown = f.Path;
    if (decls) {
      for (const hooks::Declaration& d : *decls) names.push_back(d.Name);
    }
    // The first entry is the nearest file and the one reported. The loop still visits the others
    // for the names they hold.
    if (i != 0) continue;
    facts.file = f.Path;
    if (!decls) {
      facts.read_error = decls.error().text();
      continue;
    }
    for (const hooks::Declaration& d : *decls) facts.declared.push_back({d.Name, d.Purpose, d.WrapperSchedule});
  }
  if (gov.Files.empty()) facts.would_be = hooks::ConfigPathFor(folder).first;
  facts.in_checkout = gov.InCheckout;
  // Built-ins are listed only when each governing file could be read. With some names unknown, a
  // built-in might be shown under one that an agent here already carries.
  if (gov.InCheckout && facts.builtins_unknown.empty()) {
    const registry::IDPredicate held = registry::NamesHeld(names);
    // Passes over the names already held here, compared as IDs without a scope, so the spelling
    // rules are those of the registry.
    for (const builtins::Local& l : builtins::Here([&](std::string_view n) {
           return held(registry::AgentIDUnscoped(n));
         })) {
      facts.built_in.push_back({l.Name, std::string(l.agent->Name), std::string(l.agent->Purpose)});
    }
  }
  return facts;
}

}  // namespace

std::string agentListText(const std::string& dir) {
  const AgentListFacts facts = agentListFacts(dir);
  std::string out;
  if (!facts.file.empty()) {
    out += facts.file + "\n";
    // Tested before the empty list, because a file that could not be read leaves declared empty as
    // well and would pass for one without agents.
    if (!facts.read_error.empty()) {
      out += "  the file could not be read: " + FileText(facts.read_error) + "\n";
    } else if (facts.declared.empty()) {
      out += "  the file exists but declares no agent Kesh can read\n";
    } else {
      for (const AgentListDeclared& d : facts.declared) {
        // Names, purposes and schedules come from the repository and go through FileText; the
        // built-in ones further down are Kesh's own words and are printed as they are.
        out += "  " + FileText(d.name);
        if (!d.purpose.empty()) out += " — " + FileText(d.purpose);
        out += "\n";
        if (!d.schedule.empty()) {
          out += "      schedule (reported, not run by Kesh): " + FileText(d.schedule) + "\n";
        }
      }
    }
  }
  if (!facts.would_be.empty()) {
    out += "no " + facts.would_be + "\n";
    out += "  `kesh agent init --name <name>` creates it.\n";
  }
  out += "built into Kesh\n";
  // The heading above is printed in each case, and these branches explain an empty section: no
  // repository, names that could not be read, or else the list itself.
  if (!facts.in_checkout) {
    out +=
        "  none here: this folder is in no repository, and Kesh declares its built-ins for each "
        "repository\n";
  } else if (!facts.builtins_unknown.empty()) {
    out += "  could not tell which names they carry here: " + facts.builtins_unknown +
           " could not be read\n";
  } else {
    for (const AgentListBuiltIn& l : facts.built_in) {
      out += "  " + l.name;
      if (l.name != l.agent) out += " (Kesh's " + l.agent + ")";
      out += " — " + l.purpose + "\n";
    }
  }
  return out;
}

AgentListFlags DefineAgentListFlags(FlagSet& fs) {
  AgentListFlags f;
  f.dir = fs.String("dir", "", "which repo to read (default: the current directory)");
  f.as_json = fs.Bool("json", false, "print the declared and built-in agents as JSON");
  return f;
}

// Words left after the flags are not looked at, so `list docs` prints the same as `list`.
int runAgentList(const std::vector<std::string>& args) {
  FlagSet fs("agent list", stderr);
  const AgentListFlags f = DefineAgentListFlags(fs);
  if (int code = ParseOrExit(fs, args); code >= 0) return code;
  if (StopAfterParse()) return 0;
  // The JSON goes out whole and its exit code comes from the printing; fitting to the terminal's
  // width is for the text form alone.
  if (*f.as_json)
    return PutJSON(stdout, stderr, "kesh agent list", agentListFacts(FolderOf(*f.dir)));
  Put(stdout, FitLines(agentListText(FolderOf(*f.dir)), OutputColumns()));
  return 0;
}

}  // namespace kesh::cli
