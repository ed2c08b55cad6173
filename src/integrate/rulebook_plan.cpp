/*
 * Turns a runtime's plugin list, plus its settings when the list leaves doubt, into a plan of
 * commands still to be run. PlanRulebook fills in the choice and folder, then hands the plan by
 * value to the Claude or Codex planner, which returns it filled in. Both planners run the list
 * command through the caller's runner and look for the rulebook's id. When the id is not found
 * they check that the settings can be read before calling the plugin absent. The remaining
 * functions build command lines, paths and error texts from the same choice; nothing is kept
 * between calls.
 */
#include "integrate/rulebook_plan.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>

#include <fmt/format.h>

#include "base/path.h"
#include "base/strings.h"
#include "integrate/mcp.h"
#include "integrate/roles.h"
#include "integrate/runtime_cli.h"
#include "integrate/shell.h"
#include "platform/dirs.h"
#include "runtimes/failure.h"

namespace kesh::integrate {

namespace {

using Steps = std::vector<RulebookStep>;

std::string Joined(const std::vector<std::string>& args) {
  return Join(std::span<const std::string>(args), " ");
}

RulebookStep Step(Args args, std::string what) { return {std::move(args), std::move(what)}; }

// The order matters twice: the plugin goes before the marketplace it came from, and
// MarketplaceLeft erases the first step to keep just the marketplace removal. A step put in front
// here would change what that erase leaves.
Steps ClaudeRemoval() {
  return {Step(claude::PluginUninstall(), "uninstall the plugin"),
          Step(claude::MarketplaceRemove(), "remove the marketplace")};
}

Steps CodexRemoval() {
  return {Step(codex::PluginRemove(), "remove the plugin"),
          Step(codex::MarketplaceRemove(), "remove the marketplace")};
}

// Called before any steps are planned, so an unreadable plan comes back with empty Steps and
// Uninstall, while Choice and Dir stay filled in.
RulebookPlan Unreadable(RulebookPlan p, Error err) {
  p.Status = std::string(kRulebookUnreadable);
  p.Err = std::move(err);
  return p;
}

// The answer could not be read as the list it should be.
Error NotAList(const runtimes::Choice& c, const Args& args, const Error& why, const RunOutput& r) {
  return CommandError(c, args, Error(why.code(), "its output is not a plugin list: " + why.text()),
                      r.out, r.err_out);
}

RulebookPlan PlanClaude(RulebookPlan p, const Runner& run) {
  const runtimes::Choice& c = p.Choice;
  const Args list = claude::PluginList();
  RunOutput r = run(c, list);
  if (!r.status) return Unreadable(std::move(p), CommandError(c, list, r.status.error(), r.out, r.err_out));
  Result<std::vector<claude::PluginEntry>> entries = claude::ParsePluginList(r.out);
  if (!entries) return Unreadable(std::move(p), NotAList(c, list, entries.error(), r));

  // The same plugin can be listed more than once under different scopes. The first match is taken,
  // and a later one replaces it only if it has "user" scope and the current one does not:
  // "project" then "user" gives the user entry, "user" then "project" keeps it.
  const claude::PluginEntry* chosen = nullptr;
  for (const claude::PluginEntry& e : *entries) {
    if (e.id != kRulebookPluginID) continue;
    if (chosen == nullptr || (e.scope == "user" && chosen->scope != "user")) chosen = &e;
  }
  if (chosen != nullptr) {
    p.Installed = chosen->version;
    p.Repoint = chosen->MarketplaceLoadFailed();
    p.Status = std::string(chosen->enabled == false ? kRulebookOffClaude : kRulebookOn);
    // Adding the marketplace comes first so that the update reads from p.Dir. These steps are
    // planned whether or not Repoint is set, and also when the plugin is switched off.
    p.Steps = {Step(claude::MarketplaceAdd(p.Dir), "point the marketplace at this folder"),
               Step(claude::PluginUpdate(), "upgrade the plugin")};
    p.Uninstall = ClaudeRemoval();
    return p;
  }
  // An empty list is not taken as proof of absence: if the settings folder cannot be read, the
  // plan becomes unreadable instead of offering a fresh install.
  if (Status readable = claude::ConfigReadable(ClaudeConfigDir(c)); !readable) {
    const Error& e = readable.error();
    return Unreadable(
        std::move(p),
        Error(e.code(), fmt::format("`{} {}` said nothing is installed, but its settings folder "
                                    "cannot be read [{}]: {}",
                                    c.Name, Joined(list), runtimes::Where(c), e.text())));
  }
  p.Status = std::string(kRulebookAbsent);
  p.Steps = {Step(claude::MarketplaceAdd(p.Dir), "add the marketplace"),
             Step(claude::PluginInstall(), "install the plugin")};
  return p;
}

RulebookStep Unhook(std::string_view source, std::string_view after = "") {
  return Step(codex::MarketplaceRemove(),
              fmt::format("unhook the marketplace from {}{}", source, after));
}

// After a failed Codex list: a marketplace whose folder was deleted is
// re-pointed rather than left unreadable.
RulebookPlan PlanCodexFolderGone(RulebookPlan p) {
  if (p.Dir.empty()) return p;
  Result<CodexRulebookConfig> cfg = ReadCodexConfig(p.Choice);
  if (!cfg || cfg->source.empty()) return p;
  struct stat st {};
  // ENOENT is the sole error accepted as "deleted". A folder that exists but is closed to this
  // user, for instance, fails with EACCES and leaves the plan unreadable. errno is read only after
  // stat has failed, when it is meaningful.
  if (::stat(cfg->source.c_str(), &st) == 0 || errno != ENOENT) return p;
  p.Status = std::string(kRulebookOn);
  p.Repoint = true;
  p.Err.reset();
  p.Steps = {Unhook(cfg->source, ", which no longer exists"),
             Step(codex::MarketplaceAdd(p.Dir), "point the marketplace at this folder")};
  // A plugin that was switched off is not added again, so its plan has three steps (unhook, add
  // marketplace, list) against four for one that is on.
  if (cfg->off) {
    p.Status = std::string(kRulebookOffCodex);
  } else {
    p.Steps.push_back(Step(codex::PluginAdd(), "install the plugin from this folder"));
  }
  // The first list failed, so Installed is still empty; listing again comes last, once the
  // marketplace points at a folder Codex can read.
  p.Steps.push_back(Step(codex::PluginList(), "read the plugin list again"));
  return p;
}

RulebookPlan PlanCodex(RulebookPlan p, const Runner& run) {
  const runtimes::Choice& c = p.Choice;
  const Args list = codex::PluginList();
  RunOutput r = run(c, list);
  if (!r.status) {
    return PlanCodexFolderGone(
        Unreadable(std::move(p), CommandError(c, list, r.status.error(), r.out, r.err_out)));
  }
  Result<std::vector<codex::PluginEntry>> entries = codex::ParsePluginList(r.out);
  if (!entries) return Unreadable(std::move(p), NotAList(c, list, entries.error(), r));

  // There is no break, so the last matching entry wins. An entry without a marketplace name is
  // accepted on its id alone; one naming another marketplace, or marked as not installed, is
  // skipped.
  const codex::PluginEntry* chosen = nullptr;
  for (const codex::PluginEntry& e : *entries) {
    if (e.pluginId != kRulebookPluginID) continue;
    if (!e.marketplaceName.empty() && e.marketplaceName != kRulebookMarketplace) continue;
    if (e.installed == false) continue;
    chosen = &e;
  }
  if (chosen != nullptr) {
    p.Installed = chosen->version;
    p.Uninstall = CodexRemoval();
    // A switched-off plugin gets its removal steps but no Steps and no Repoint check, unlike
    // Claude's, which is still given an upgrade.
    if (chosen->enabled == false) {
      p.Status = std::string(kRulebookOffCodex);
      return p;
    }
    p.Status = std::string(kRulebookOn);
    const std::string& source = chosen->marketplaceSource.source;
    // SameDir is false for a path that does not resolve, so a source whose folder is missing
    // counts as pointing elsewhere. The old marketplace is then removed before the new one is
    // added.
    p.Repoint = !SameDir(source, p.Dir);
    if (p.Repoint) {
      p.Steps = {Unhook(source),
                 Step(codex::MarketplaceAdd(p.Dir), "point the marketplace at this folder")};
    }
    p.Steps.push_back(Step(codex::PluginAdd(), "upgrade the plugin"));
    return p;
  }
  Result<CodexRulebookConfig> cfg = ReadCodexConfig(c);
  if (!cfg) {
    const Error& e = cfg.error();
    return Unreadable(
        std::move(p),
        Error(e.code(), fmt::format("`{} {}` said nothing is installed, but its settings cannot be "
                                    "read to see where the {} marketplace points [{}]: {}",
                                    c.Name, Joined(list), kRulebookMarketplace,
                                    runtimes::Where(c), e.text())));
  }
  p.Status = std::string(kRulebookAbsent);
  // An empty source means no marketplace is registered, so there is nothing to unhook. With a
  // source of /old and a Dir of /new, both existing, the steps are unhook, add marketplace,
  // install; otherwise just the last two.
  if (!cfg->source.empty() && !SameDir(cfg->source, p.Dir)) {
    p.Repoint = true;
    p.Steps.push_back(Unhook(cfg->source));
  }
  p.Steps.push_back(Step(codex::MarketplaceAdd(p.Dir), "add the marketplace"));
  p.Steps.push_back(Step(codex::PluginAdd(), "install the plugin"));
  return p;
}

// Gives an empty string when realpath fails, as it does for a path that does not exist. The copy
// supplies the terminating null a string_view may lack.
std::string Resolved(std::string_view p) {
  char buf[PATH_MAX];
  const std::string s(p);
  if (::realpath(s.c_str(), buf) == nullptr) return "";
  return path::Clean(buf);
}

}  // namespace

std::string RulebookStep::Line(const runtimes::Choice& choice) const {
  std::string out = choice.Name;
  for (const std::string& a : Args) {
    out += ' ';
    out += a;
  }
  return out;
}

bool RulebookStep::IsPluginAdd() const {
  return Args.size() >= 2 && Args[0] == "plugin" && Args[1] == "add";
}

RulebookPlan PlanRulebook(const runtimes::Choice& choice, std::string_view dir, const Runner& run) {
  RulebookPlan p;
  p.Choice = choice;
  p.Dir = std::string(dir);
  if (choice.Name == "codex") {
    // Codex keeps the marketplace root as it was given: the resolved
    // folder is the one the add, the plugin add and the list all name.
    if (std::string real = Resolved(dir); !real.empty()) p.Dir = std::move(real);
    return PlanCodex(std::move(p), run);
  }
  return PlanClaude(std::move(p), run);
}

Result<std::vector<RulebookStep>> MarketplaceLeft(const runtimes::Choice& choice,
                                                  const Runner& run) {
  if (choice.Name == "codex") {
    KESH_ASSIGN_OR_RETURN(CodexRulebookConfig cfg, ReadCodexConfig(choice));
    // Codex is answered from its configuration file alone; the runner is not used on this path.
    if (cfg.source.empty()) return Steps{};
    Steps s = CodexRemoval();
    s.erase(s.begin());
    return s;
  }
  const Args list = claude::MarketplaceList();
  RunOutput r = run(choice, list);
  if (!r.status) return Fail(CommandError(choice, list, r.status.error(), r.out, r.err_out));
  Result<std::vector<claude::Marketplace>> markets = claude::ParseMarketplaceList(r.out);
  if (!markets) {
    return Fail(CommandError(
        choice, list,
        Error(markets.error().code(), "its output is not a marketplace list: " + markets.error().text()),
        r.out, r.err_out));
  }
  for (const claude::Marketplace& m : *markets) {
    if (m.name != kRulebookMarketplace) continue;
    Steps s = ClaudeRemoval();
    s.erase(s.begin());
    return s;
  }
  return Steps{};
}

std::string RulebookAccountVar(std::string_view runtime) {
  return runtime == "codex" ? "CODEX_HOME" : "CLAUDE_CONFIG_DIR";
}

std::string RulebookHome(const runtimes::Choice& choice) {
  return runtimes::EnvValue(choice.Env, RulebookAccountVar(choice.Name));
}

std::string RulebookAccountCommand(const runtimes::Choice& choice, std::string_view command) {
  const std::string home = RulebookHome(choice);
  if (home.empty()) return std::string(command);
  return fmt::format("{}={} {}", RulebookAccountVar(choice.Name), ShellQuote(home), command);
}

std::string CodexRemoveCommand(const runtimes::Choice& choice) {
  // Uses the executable's own path when the choice has one, so the command works even where the
  // bare name is not on the PATH.
  const std::string exe = choice.Exe.empty() ? choice.Name : choice.Exe;
  return RulebookAccountCommand(
      choice, fmt::format("{} plugin remove {}", ShellQuote(exe), kRulebookPluginID));
}

std::string CodexPluginCacheDir(const runtimes::Choice& choice) {
  return path::Join(path::Dir(CodexConfigFile(choice)), "plugins", "cache", kRulebookMarketplace,
                    "kesh-protocol");
}

BrokenCopy CodexBrokenCopy(const runtimes::Choice& choice, std::string_view version) {
  if (version.empty()) return {};
  const std::string entry = path::Join(CodexPluginCacheDir(choice), version);
  struct stat st {};
  // lstat looks at the entry itself, so a plain directory, the ordinary copy, or a missing entry
  // ends here as not broken.
  if (::lstat(entry.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return {};
  char buf[PATH_MAX];
  // readlink writes no terminating null, so the target's length must come from n.
  const ssize_t n = ::readlink(entry.c_str(), buf, sizeof buf);
  if (n < 0) return {};
  // stat follows the link: success means the target is there. ENOENT and ENOTDIR show that it is
  // gone; other errors, such as denied access, prove nothing and report no broken copy.
  if (::stat(entry.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return {};
  return BrokenCopy{entry, std::string(buf, static_cast<size_t>(n)), true};
}

// Identical strings are not enough: two equal paths to a missing folder both resolve to nothing
// and give false.
bool SameDir(std::string_view a, std::string_view b) {
  if (a.empty() || b.empty()) return false;
  const std::string ra = Resolved(a);
  const std::string rb = Resolved(b);
  return !ra.empty() && ra == rb;
}

Error CommandError(const runtimes::Choice& choice, const std::vector<std::string>& args,
                   const Error& err, std::string_view out, std::string_view err_out) {
  // Error output is preferred, and standard output is consulted only when that yields no line. The
  // code of err is carried over, so the added wording does not hide the kind of failure.
  std::string line = runtimes::FirstChildLine(err_out);
  if (line.empty()) line = runtimes::FirstChildLine(out);
  std::string text = fmt::format("`{} {}` failed [{}]: {}", choice.Name, Joined(args),
                                 runtimes::Where(choice), err.text());
  if (!line.empty()) text += ": " + line;
  return Error(err.code(), std::move(text));
}

std::string ClaudeConfigDir(const runtimes::Choice& choice) {
  return claude::ConfigDir(runtimes::EnvValue(choice.Env, "CLAUDE_CONFIG_DIR"),
                           platform::HomeDir());
}

Result<CodexRulebookConfig> ReadCodexConfig(const runtimes::Choice& choice) {
  const std::string file = CodexConfigFile(choice);
  KESH_ASSIGN_OR_RETURN(std::string bytes, ReadConfigBytes(file));
  KESH_ASSIGN_OR_RETURN(codex::Config cfg, UnmarshalConfig(file, bytes));
  return CodexRulebookConfig{cfg.marketplace_source, cfg.plugin_enabled == false,
                             cfg.plugins_feature == false};
}

}  // namespace kesh::integrate
