#pragma once
// The `kesh hook` entries in the runtimes' settings files: whether they are
// there, putting them in (or moving them to where this program now lives),
// describing that without writing, and taking them out again, restoring a
// file byte for byte when nobody touched it since the system's last write.
//
// Nothing is locked: every settings write is an atomic rename, so a reader
// (the daemon's List on each scan) sees the old file or the new. Each
// failure stays in its target's HookStatus or HookResult and never stops the
// other target. Safe for concurrent use.

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "integrate/targets.h"

namespace kesh::integrate {

// One entry of the system's own found in a file.
struct Entry {
  std::string event;  // the hooks member it stands under
  std::string command;
  bool ours = true;
  bool guard = false;  // a guard entry rather than a hook entry
};

// What Inspect found for one target.
struct HookStatus {
  Target target;
  bool present = false;      // the runtime's folder exists
  bool file_found = false;   // the settings file could be read
  std::vector<Entry> ours;   // in file order
  int foreign = 0;           // hook entries that are not the system's
  std::optional<Error> err;  // why the file could not be understood

  // The events the target's runtime fires (in registration order) with no
  // hook entry of ours.
  std::vector<std::string> Missing() const;
  bool Installed() const { return present && Missing().empty(); }
};

// What an install, its description or an uninstall did to one target.
struct HookResult {
  Target target;
  std::string skipped;               // why nothing was done
  std::vector<std::string> added;    // events given a new entry
  std::vector<std::string> present;  // filled by the guard installer only
  std::vector<std::string> removed;  // one event name per entry removed
  std::string backup;                // the backup written (or, dry, its name)
  bool changed = false;              // the file was written or removed
  bool removed_file = false;         // it held only the system's entries and was removed
  std::string restore;               // "verbatim" or "structural"
  std::optional<Error> err;
  std::vector<std::string> repointed;       // events moved to the new path
  std::vector<std::string> repointed_from;  // old paths, each once
  std::string would;                        // the dry-run sentence
};

// Reads only; a missing file is not an error.
HookStatus Inspect(const Target& target);
// Inspect of each target, in order. Two small reads, no cache.
std::vector<HookStatus> List(const Account& account = CurrentAccount());

// Puts a hook entry for every event the runtime fires into each present
// runtime's file, or
// re-points existing ones whose program is no longer `program`. Backs up
// the old content first and keeps the memo under state_dir.
std::vector<HookResult> Install(std::string_view program, std::string_view state_dir,
                                const Account& account = CurrentAccount());
// What Install would do, in `would`; writes nothing.
std::vector<HookResult> DescribeInstall(std::string_view program, std::string_view state_dir,
                                        const Account& account = CurrentAccount());
// Takes the system's entries (guard entries too) out again: the original
// bytes back ("verbatim") when the file is as the system last wrote it,
// else entry by entry ("structural"), with the containers the install's
// record shows it added and that are now empty. unchanged, when given,
// names the targets found as install left them before other uninstall
// steps ran (UnchangedSinceInstall); else the file as it is now decides.
std::vector<HookResult> Uninstall(std::string_view state_dir,
                                  const Account& account = CurrentAccount(),
                                  const std::set<std::string>* unchanged = nullptr);

}  // namespace kesh::integrate
