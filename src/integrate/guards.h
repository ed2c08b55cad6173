#pragma once
// The guard hooks: three entries in Codex's hooks file that run the
// rulebook plugin's guard scripts with python3, written beside the `kesh
// hook` entries and sharing their backups and memos, so that the one
// uninstall of the hook entries takes both out. Nothing is locked; the file
// is replaced by an atomic rename. Safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json.h"
#include "integrate/hook_entries.h"
#include "integrate/shell.h"
#include "integrate/targets.h"

namespace kesh::integrate {

// One row of the guard table.
struct GuardEntry {
  std::string event;
  std::string matcher;  // empty for none
  std::string script;   // the script's file name
  std::string path;     // <rulebook>/kesh-protocol/scripts/<script>
  std::string command;  // "python3 " + the shell-quoted path
  int64_t timeout = 0;

  // "<event> <script>", as results and messages name the row.
  std::string Label() const;
};

// The three rows, in the order they are written.
std::vector<GuardEntry> GuardEntries(std::string_view rulebook_dir);

// The script path of a guard command: the shell-unquoted rest after
// "python3 "; an empty, non-absolute path for any other command.
Unquoted GuardPath(std::string_view command);

// The "codex" target under account's home. Errors: "cannot find the home
// folder for Codex's hooks file: $HOME is not defined" without a home;
// "no Codex target" when the targets hold none.
[[nodiscard]] kesh::Result<Target> CodexTarget(const Account& account = CurrentAccount());

// Writes the guard entries missing from target's file and re-points those
// that run a script of another folder; with dry_run only says so in
// `would`. Results land in added, present, repointed and repointed_from
// (old script paths, each once); every failure is in err with nothing
// written.
HookResult InstallGuards(const Target& target, std::string_view rulebook_dir,
                         std::string_view state_dir, bool dry_run,
                         const Clock& clock = SystemClock());

namespace internal {

struct RepointedGuard {
  std::vector<json::Raw> groups;  // the list, with the entry re-pointed
  bool found = false;
  std::string old_path;  // empty when found in place
};
// The first entry that runs row's script: in place when its path cannot be
// read or names row's script already, else given row's command (its matcher
// and timeout kept).
RepointedGuard RepointGuard(const std::vector<json::Raw>& groups, const GuardEntry& row);

}  // namespace internal

}  // namespace kesh::integrate
