/*
 * Merges the rulebook's guard commands into the hooks file of one target. GuardEntries turns a
 * fixed table and the rulebook folder into rows; for each row InstallGuards asks RepointGuard
 * whether an entry already runs that script, then leaves it, changes its command or appends a new
 * group. The edits gather in memory and are handed over in one commit at the end, so an error on a
 * later row leaves the file as it was. A dry run takes the same path and stops before the commit.
 */
#include "integrate/guards.h"

#include <fmt/format.h>

#include <map>

#include "base/path.h"
#include "base/strings.h"
#include "integrate/backup.h"
#include "integrate/internal/hooks_file.h"
#include "integrate/jsonedit.h"
#include "integrate/ours.h"
#include "integrate/program.h"

namespace kesh::integrate {

namespace {

// The trailing space is part of the prefix: GuardEntries puts the quoted path right behind it and
// GuardPath cuts off exactly these 8 bytes. Change it, and commands already installed can no
// longer be read back.
constexpr std::string_view kPython = "python3 ";

struct GuardRow {
  std::string_view event;
  std::string_view matcher;
  std::string_view script;
  int64_t timeout;
};

// Table order is the order of writing and reporting. Two rows share PreToolUse, so a row is told
// apart by its script, not its event. The anchors ^ and $ make a matcher cover a whole name:
// "exec" does not match inside "exec_command" by accident.
constexpr GuardRow kGuardRows[] = {
    {"PreToolUse",
     "^(apply_patch|Bash|exec_command|shell|local_shell|exec|run_command|create_file|write_file)$",
     "edit-reminders.py", 10},
    {"PreToolUse", "^(Bash|exec|exec_command|shell|local_shell|run_command|container\\.exec)$",
     "main-guard.py", 10},
    {"SessionStart", "", "launch-check.py", 30},
};

std::string ScriptsFolder(std::string_view rulebook_dir) {
  return path::Join(rulebook_dir, "kesh-protocol", "scripts");
}

// Puts the entry into a group of its own, so a row's matcher does not affect entries that are
// already in the file.
std::string GuardGroup(const GuardEntry& row) {
  EntryJSON entry{"command", row.command, row.timeout};
  return MustRaw(Group{row.matcher, {json::Raw{MustRaw(entry)}}});
}

using GuardRawMap = std::map<std::string, json::Raw>;

}  // namespace

std::string GuardEntry::Label() const { return event + " " + script; }

std::vector<GuardEntry> GuardEntries(std::string_view rulebook_dir) {
  const std::string folder = ScriptsFolder(rulebook_dir);
  std::vector<GuardEntry> out;
  for (const GuardRow& row : kGuardRows) {
    GuardEntry e;
    e.event = row.event;
    e.matcher = row.matcher;
    e.script = row.script;
    e.path = path::Join(folder, row.script);
    // Only the path is quoted. For the folder "/my r" the command becomes python3 '/my
    // r/kesh-protocol/scripts/main-guard.py'.
    e.command = std::string(kPython) + ShellQuote(e.path);
    e.timeout = row.timeout;
    out.push_back(std::move(e));
  }
  return out;
}

Unquoted GuardPath(std::string_view command) {
  // A bare "python3 " has nothing to unquote and gives the same empty result as a foreign command.
  if (!HasPrefix(command, kPython) || command.size() == kPython.size()) return {};
  return ShellUnquote(command.substr(kPython.size()));
}

kesh::Result<Target> CodexTarget(const Account& account) {
  // Checked before Targets is asked, so no path is built from an empty home.
  if (account.home.empty()) {
    return Fail(Code::kFailedPrecondition,
                "cannot find the home folder for Codex's hooks file: $HOME is not defined");
  }
  for (Target& t : Targets(account.home))
    if (t.id == "codex") return std::move(t);
  return Fail(Code::kNotFound, "no Codex target");
}

namespace internal {

// Works on a copy of the list and stops at the first entry that runs the script; later entries for
// the same script stay as they are.
RepointedGuard RepointGuard(const std::vector<json::Raw>& groups, const GuardEntry& row) {
  RepointedGuard out;
  out.groups = groups;
  for (size_t gi = 0; gi < groups.size(); ++gi) {
    auto group = json::Decode<GuardRawMap>(groups[gi].bytes);
    // A group that cannot be decoded is passed over and stays in the list byte for byte.
    if (!group) continue;
    std::vector<GuardRawMap> entries;
    if (auto hooks = group->find("hooks"); hooks != group->end()) {
      auto decoded = json::Decode<std::vector<GuardRawMap>>(hooks->second.bytes);
      if (!decoded) continue;
      entries = std::move(*decoded);
    }
    for (GuardRawMap& e : entries) {
      auto cmd_raw = e.find("command");
      if (cmd_raw == e.end()) continue;
      auto cmd = json::Decode<std::string>(cmd_raw->second.bytes);
      if (!cmd || GuardScriptOf(*cmd) != row.script) continue;
      // Set before the path is examined, so that an entry with an unreadable path still counts and
      // the caller does not append a second one.
      out.found = true;
      Unquoted old = GuardPath(*cmd);
      // A path we cannot read back is left as the owner may have meant it.
      if (!old.absolute || SameBinary(old.text, row.path)) return out;
      // Only the command changes. The other values stay raw under their keys, so the matcher, the
      // timeout and unknown keys are carried over.
      cmd_raw->second = json::Raw{MustRaw(row.command)};
      std::vector<json::Raw> hooks;
      // e refers into entries, so this pass picks up the new command along with the untouched
      // neighbours.
      for (const GuardRawMap& entry : entries) hooks.push_back(json::Raw{MustRaw(entry)});
      (*group)["hooks"] = json::Raw{MustRaw(hooks)};
      out.groups[gi] = json::Raw{MustRaw(*group)};
      // A non-empty old_path tells the caller that groups has changed and must be stored.
      out.old_path = old.text;
      return out;
    }
  }
  return out;
}

}  // namespace internal

HookResult InstallGuards(const Target& target, std::string_view rulebook_dir,
                         std::string_view state_dir, bool dry_run, const Clock& clock) {
  HookResult r;
  r.target = target;
  auto file = internal::OpenHooksFile(target, dry_run, r);
  // When no file comes back, r already says why, as an error or as skipped.
  if (!file) return r;
  Object& hooks = file->hooks;

  for (const GuardEntry& row : GuardEntries(rulebook_dir)) {
    // Read anew for each row, because the second PreToolUse row must see the group that the first
    // one has just stored in hooks.
    auto groups = internal::EventGroups(target, hooks, row.event);
    if (!groups) {
      // Starts from a fresh result: if SessionStart is malformed, r already lists the two
      // PreToolUse rows as added, though nothing will be written.
      HookResult failed;
      failed.target = target;
      failed.err = groups.error();
      return failed;
    }
    internal::RepointedGuard rp = internal::RepointGuard(*groups, row);
    if (rp.found) {
      // A re-pointed entry is listed in present as well as in repointed.
      r.present.push_back(row.Label());
      if (!rp.old_path.empty()) {
        hooks.Set(row.event, MustRaw(rp.groups));
        r.repointed.push_back(row.Label());
        internal::AddOnce(r.repointed_from, rp.old_path);
      }
      continue;
    }
    groups->push_back(json::Raw{GuardGroup(row)});
    hooks.Set(row.event, MustRaw(*groups));
    r.added.push_back(row.Label());
  }

  if (r.added.empty() && r.repointed.empty()) {
    r.skipped = "guard hooks already installed";
    if (dry_run) {
      r.would = "would leave " + target.path + " as it is (guard hooks already installed)";
    }
    return r;
  }
  // hooks was edited apart from root, so it has to be put back before the text is produced.
  file->root.Set("hooks", RawObject(hooks));
  const std::string next = Rewrite(file->content, file->root, internal::kSettingsIndent);

  if (dry_run) {
    std::vector<std::string> parts;
    if (!r.added.empty()) {
      parts.push_back(fmt::format("would add {} guard hooks to {}: {}", r.added.size(),
                                  target.path, internal::Joined(r.added, ", ")));
    }
    if (!r.repointed.empty()) {
      parts.push_back(fmt::format("would re-point {} guard hooks in {} from {} to {}",
                                  r.repointed.size(), target.path,
                                  internal::Joined(r.repointed_from, ", "),
                                  ScriptsFolder(rulebook_dir)));
    }
    r.would = internal::Joined(parts, "; ");
    // An empty or absent file gets no backup, so none is announced. The name is only the next free
    // one; no file is created here.
    if (!file->content.empty()) r.backup = BackupPath(target.path, clock);
    return r;
  }
  internal::CommitHooksFile(target, *file, next, state_dir, clock, r);
  return r;
}

}  // namespace kesh::integrate
