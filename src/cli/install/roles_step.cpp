/*
 * Writes, removes and lists the Codex roles that let a session start a helper as a declared agent,
 * and words the outcome for the terminal. For an install the wanted names come from the built-in
 * agents and the configs of the writable repositories; integrate::InstallRoles does the work on
 * the file, and its RolesResult is turned into lines here. Uninstalling needs no names, and
 * listing uses them only to spot roles written by hand under a name Kesh would use too.
 */
#include "cli/install/roles_step.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "base/strings.h"
#include "builtins/builtins.h"
#include "hooks/checkouts.h"
#include "hooks/declarations.h"
#include "integrate/mcp.h"
#include "integrate/notes.h"
#include "onboard/selection_file.h"
#include "registry/bind.h"
#include "registry/ids.h"

namespace kesh::cli {

namespace {

constexpr std::string_view kInstallHeading =
    "Codex roles (so a Codex session can start a helper as a declared agent)";
constexpr std::string_view kUninstallHeading = "Codex roles";

// The heading now, the empty line on every way out.
struct RolesSection {
  // A reference, so the options must outlive the section.
  const InstallOpts& opts;
  RolesSection(const InstallOpts& o, std::string_view heading, const std::string& file) : opts(o) {
    opts.Print(fmt::format("{}\n  {}\n", heading, file));
  }
  // Runs after the return expression was evaluated, so the empty line also follows what a failing
  // step prints on its way out.
  ~RolesSection() { opts.Print("\n"); }
};

std::string RoleCount(size_t n) { return n == 1 ? "1 role" : fmt::format("{} roles", n); }

std::string JoinNames(const std::vector<std::string>& names) {
  return fmt::format("{}", fmt::join(names, ", "));
}

}  // namespace

// Collects the names declared in every config of one folder. A file that cannot be read clears
// `readable` but does not stop the rest, so `names` may then be incomplete.
DeclaredNamesHere DeclaredHere(const std::string& folder) {
  DeclaredNamesHere out;
  for (const hooks::ConfigAt& f : hooks::RepositoryConfigs(folder).Files) {
    Result<std::vector<std::string>> names = hooks::DeclaredNames(f.Path);
    if (!names) {
      out.readable = false;
      continue;
    }
    for (const std::string& n : *names) {
      // Names are trimmed and blank ones dropped, so " builder " counts as "builder".
      std::string_view t = TrimSpace(n);
      if (!t.empty()) out.names.emplace_back(t);
    }
  }
  return out;
}

// Starts with the built-in names, then adds what each repository declares and the local names
// built-ins take there. A name declared in two folders appears twice, as nothing here removes
// repeats.
std::vector<std::string> RoleNamesFor(const std::vector<std::string>& repos) {
  std::vector<std::string> out = builtins::Names();
  for (const std::string& repo : repos) {
    for (const std::string& folder : hooks::ConfigFolders(repo)) {
      DeclaredNamesHere here = DeclaredHere(folder);
      out.insert(out.end(), here.names.begin(), here.names.end());
      // Which local name a built-in gets depends on the names already taken. With a file unread
      // that set is incomplete, so only the names that were found are used.
      if (!here.readable) continue;
      const registry::IDPredicate held = registry::NamesHeld(here.names);
      auto has = [&](std::string_view name) {
        // The predicate works on agent IDs, so the name is turned into its unscoped ID first.
        return held(registry::AgentIDUnscoped(name));
      };
      for (const builtins::Local& b : builtins::Here(has)) {
        // A built-in that keeps its own name adds nothing, since the list began with those names.
        if (b.agent != nullptr && !b.Name.empty() && b.Name != b.agent->Name)
          out.push_back(b.Name);
      }
    }
  }
  return out;
}

std::vector<std::string> RolesLines(const integrate::RolesResult& r, bool dry) {
  // One result serves both tenses: two added roles read "added 2 roles: a, b", or "would add 2
  // roles: a, b" in a dry run.
  auto verb = [dry](std::string_view done, std::string_view would) {
    return dry ? fmt::format("would {}", would) : std::string(done);
  };
  std::vector<std::string> out;
  if (!r.added.empty())
    out.push_back(fmt::format("{} {}: {}", verb("added", "add"), RoleCount(r.added.size()),
                              JoinNames(r.added)));
  if (!r.current.empty()) out.push_back(fmt::format("{} already current", r.current.size()));
  if (!r.replaced.empty())
    out.push_back(fmt::format("{} {}: {}", verb("replaced", "replace"), RoleCount(r.replaced.size()),
                              JoinNames(r.replaced)));
  if (!r.removed.empty())
    out.push_back(fmt::format("{} {} no longer declared: {}", verb("removed", "remove"),
                              RoleCount(r.removed.size()), JoinNames(r.removed)));
  if (!r.hand_written.empty())
    out.push_back(verb("left", "leave") + " alone, written by hand: " + JoinNames(r.hand_written));
  if (!r.changed) out.push_back(verb("left", "leave") + " the file as it is");
  return out;
}

int InstallRolesStep(const InstallOpts& opts, const onboard::Selection& sel) {
  const std::string file = integrate::CodexMCPFile();
  RolesSection section(opts, kInstallHeading, file);
  // An empty list is also passed on below as its own flag, because no repositories is different
  // from repositories that declare nothing.
  const std::vector<std::string> repos = sel.Writable();
  // With no writable repository nothing says which roles are still wanted,
  // so none is taken out.
  const integrate::RolesResult r = integrate::InstallRoles(file, RoleNamesFor(repos),
                                                           opts.stateDir, repos.empty(),
                                                           opts.dryRun);
  // The outcomes are tried in a fixed order: error, skipped, then `would`. Each ends the step, so
  // the detailed lines are printed only when none of them is set.
  if (r.err) return opts.stepFailed(kInstallHeading, "FAILED: " + r.err->text(), "", "");
  if (!r.skipped.empty()) {
    opts.Print(fmt::format("  {}\n", integrate::WrapNote(r.skipped)));
    return 0;
  }
  if (!r.would.empty()) {
    opts.Print(fmt::format("  {}\n", integrate::WrapNote(r.would)));
    return 0;
  }
  for (const std::string& line : RolesLines(r, opts.dryRun)) opts.Print("  " + line + "\n");
  for (const std::string& s : r.refused) opts.Print("  refused: " + s + "\n");
  // The folder and the backup are named only after a real run, since a dry run is not meant to
  // leave either behind.
  if (!opts.dryRun) {
    opts.Print(fmt::format("  instructions: {}\n", r.folder));
    if (!r.backup.empty()) opts.Print(fmt::format("  backed up to {}\n", r.backup));
  }
  return 0;
}

std::string UninstallRolesLine(const integrate::RolesResult& r) {
  std::string line = "removed " + RoleCount(r.removed.size());
  if (r.folder_removed) line += " and " + r.folder;
  if (!r.hand_written.empty()) {
    std::vector<std::string> names;
    // Both kinds were written by hand and left alone; those also found in `kept_layers` get a
    // remark that they still point at Kesh's instructions.
    for (const std::string& n : r.hand_written) {
      const bool kept = std::ranges::find(r.kept_layers, n) != r.kept_layers.end();
      names.push_back(kept ? n + " (still points at Kesh's instructions, kept)" : n);
    }
    line += "; left alone, written by hand: " + JoinNames(names);
  }
  return line;
}

int UninstallRolesStep(const InstallOpts& opts, bool* changed) {
  const std::string file = integrate::CodexMCPFile();
  RolesSection section(opts, kUninstallHeading, file);
  const integrate::RolesResult r = integrate::UninstallRoles(file, opts.stateDir);
  // Set before the error is looked at, so the caller learns of a change even when the step fails.
  // A caller that does not need it passes null.
  if (changed != nullptr) *changed = r.changed;
  if (r.err) {
    opts.Print(fmt::format("  FAILED: {}\n", r.err->text()));
    return 1;
  }
  if (!r.skipped.empty()) {
    opts.Print(fmt::format("  {}\n", integrate::WrapNote(r.skipped)));
    return 0;
  }
  opts.Print(fmt::format("  {}\n", UninstallRolesLine(r)));
  if (!r.backup.empty()) opts.Print(fmt::format("  backed up to {}\n", r.backup));
  return 0;
}

// Prints its own heading and closing empty line instead of using RolesSection, because the count
// belongs on the heading line.
void ListRoles(const InstallOpts& opts) {
  const std::string file = integrate::CodexMCPFile();
  Result<integrate::RoleList> list = integrate::ListRoles(file);
  if (!list) {
    opts.Print(fmt::format("Codex roles — {}: could not read: {}\n\n", file, list.error().text()));
    return;
  }
  std::string line = fmt::format("Codex roles — {}: {} by Kesh", file, list->ours.size());
  if (!list->ours.empty()) line += " (" + JoinNames(list->ours) + ")";
  if (!list->hand_written.empty()) {
    // Loaded only when there are roles written by hand to compare. If it cannot be read, the
    // repository list is empty and the comparison falls back to the built-in names.
    Result<onboard::Selection> sel = onboard::LoadSelection(opts.stateDir);
    std::vector<std::string> wanted;
    for (const std::string& n : RoleNamesFor(sel ? sel->Writable() : std::vector<std::string>{}))
      wanted.emplace_back(TrimSpace(n));
    std::vector<std::string> same;
    for (const std::string& n : list->hand_written) {
      // Both sides are trimmed for the comparison, but the name is printed as it stands in the
      // file.
      if (std::ranges::find(wanted, std::string(TrimSpace(n))) != wanted.end()) same.push_back(n);
    }
    if (!same.empty()) line += "; by hand for the same names: " + JoinNames(same);
  }
  opts.Print(line + "\n");
  opts.Print(fmt::format("  instructions: {}\n\n", integrate::RolesFolder(opts.stateDir)));
}

}  // namespace kesh::cli
