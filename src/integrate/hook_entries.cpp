/*
 * Adds, re-points and removes this program's own hook commands inside the `hooks` object of each
 * runtime's settings file, and reports the outcome target by target. Installing and describing
 * share one pass, InstallOne, which edits a parsed copy in memory and parts ways only at the end,
 * where a dry run builds a sentence and a real run commits. Uninstalling first tries to put the
 * recorded original bytes back, and otherwise filters the parsed file entry by entry. The two
 * directions are tied together by the memos kept under state_dir, so the order in which the file,
 * its backup and its record change matters. Failures travel in the result of the target they
 * belong to.
 */
#include "integrate/hook_entries.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <map>
#include <set>

#include "base/files.h"
#include "base/strings.h"
#include "hooks/event.h"
#include "integrate/backup.h"
#include "integrate/internal/hooks_file.h"
#include "integrate/jsonedit.h"
#include "integrate/memo.h"
#include "integrate/ours.h"
#include "integrate/program.h"
#include "integrate/record.h"
#include "integrate/shell.h"

namespace kesh::integrate {

namespace {

// Goes into new entries only; re-pointing keeps the timeout an existing entry already has.
constexpr int kHookTimeout = 10;

using internal::AddOnce;
using internal::IsDir;
using internal::Joined;

Error NoHome(const Target& t) {
  return Error(Code::kFailedPrecondition,
               fmt::format("no home folder to find the {} settings in", t.label));
}

kesh::Result<std::string> ReadSettings(const std::string& path) {
  return ReadFileBounded(path, kMaxSettingsBytes);
}

// Builds a group with an empty matcher and a single entry. For program /opt/kesh/bin/kesh, event
// Stop and runtime claude_code the command is `/opt/kesh/bin/kesh hook Stop --runtime
// claude_code`. The program is quoted for the shell, so a path with blanks stays one word.
std::string OurGroup(std::string_view program, std::string_view event, std::string_view runtime) {
  EntryJSON entry{"command",
                  fmt::format("{} hook {} --runtime {}", ShellQuote(program), event, runtime),
                  kHookTimeout};
  return MustRaw(Group{"", {json::Raw{MustRaw(entry)}}});
}

using RawMap = std::map<std::string, json::Raw>;

// The full group list of one event after re-pointing. Callers test `from`, not `list`, to learn
// whether the event has to be written back.
struct Repointed {
  std::vector<json::Raw> list;
  std::vector<std::string> from;  // empty when nothing changed
};

// Moves every hook entry of ours that names another program to `program`,
// keeping the rest of its command. A changed group is rewritten from its
// map, so its names come out sorted.
Repointed RepointOurs(const std::vector<json::Raw>& groups, std::string_view program) {
  Repointed out;
  for (const json::Raw& g : groups) {
    // Decoding into maps of raw values, not into Group, carries along names this code has no field
    // for. A group that is not an object stays unreadable and is passed through below.
    auto group = json::Decode<RawMap>(g.bytes);
    std::vector<RawMap> entries;
    bool readable = group.has_value();
    if (readable) {
      auto hooks = group->find("hooks");
      if (hooks != group->end()) {
        // One entry that is not an object fails the decoding of the whole array, so the group is
        // then kept as it stands, its readable entries included.
        auto decoded = json::Decode<std::vector<RawMap>>(hooks->second.bytes);
        readable = decoded.has_value();
        if (readable) entries = std::move(*decoded);
      }
    }
    bool changed = false;
    for (RawMap& e : entries) {
      auto cmd_raw = e.find("command");
      if (cmd_raw == e.end()) continue;
      auto cmd = json::Decode<std::string>(cmd_raw->second.bytes);
      if (!cmd || !IsOurHook(*cmd)) continue;
      auto hb = HookBinary(*cmd);
      // An entry is left alone when no program can be read out of its command, or when that
      // program is the same binary under another name, such as a symlink.
      if (!hb || SameBinary(hb->program, program)) continue;
      // `rest` is everything after the program, so `/old/kesh hook Stop --runtime claude_code`
      // becomes `/new/kesh hook Stop --runtime claude_code` with its arguments untouched.
      cmd_raw->second = json::Raw{MustRaw(ShellQuote(program) + hb->rest)};
      AddOnce(out.from, hb->program);
      changed = true;
    }
    // Groups without a change go back as their original bytes, which keeps the owner's spelling
    // and order of names.
    if (!readable || !changed) {
      out.list.push_back(g);
      continue;
    }
    std::vector<json::Raw> hooks;
    for (const RawMap& e : entries) hooks.push_back(json::Raw{MustRaw(e)});
    (*group)["hooks"] = json::Raw{MustRaw(hooks)};
    out.list.push_back(json::Raw{MustRaw(*group)});
  }
  if (out.from.empty()) out.list = groups;
  return out;
}

// Goes through the events the runtime fires and either re-points our entry or appends a new group.
// Nothing is written until every event has been handled, so a failure halfway leaves the file as
// it was.
HookResult InstallOne(const Target& t, std::string_view program, std::string_view state_dir,
                      const Clock& clock, bool dry) {
  HookResult r;
  r.target = t;
  if (t.path.empty()) {
    r.err = NoHome(t);
    return r;
  }
  auto file = internal::OpenHooksFile(t, dry, r);
  // OpenHooksFile has already put the reason into `r`, so the result is returned as it stands.
  if (!file) return r;
  Object& hooks = file->hooks;

  for (std::string_view ev_view : hooks::InstalledFor(t.runtime)) {
    const std::string ev(ev_view);
    auto groups = internal::EventGroups(t, hooks, ev);
    if (!groups) {
      // Starts from a fresh result because `r` may already list events as added. With `{"hooks":
      // {"Stop": {}}}`, SessionStart and SessionEnd are in r.added when Stop turns out not to be
      // an array, yet nothing was written.
      HookResult failed;
      failed.target = t;
      failed.err = groups.error();
      return failed;
    }
    std::vector<json::Raw> list = std::move(*groups);
    // An event that already has a hook entry of ours never gets a second one, even if that entry's
    // program path could not be read and so was not re-pointed. This keeps repeated installs from
    // piling up duplicates.
    if (HasOurs(list, &IsOurHook)) {
      Repointed rp = RepointOurs(list, program);
      if (!rp.from.empty()) {
        hooks.Set(ev, MustRaw(rp.list));
        r.repointed.push_back(ev);
        for (const std::string& from : rp.from) AddOnce(r.repointed_from, from);
      }
      continue;
    }
    // The new group goes after the owner's groups, whose order is kept.
    list.push_back(json::Raw{OurGroup(program, ev, t.runtime)});
    hooks.Set(ev, MustRaw(list));
    r.added.push_back(ev);
  }

  // Leaves before any backup, memo or write, so a repeated install does not touch the file.
  if (r.added.empty() && r.repointed.empty()) {
    r.skipped = "already installed";
    if (dry) r.would = "would leave " + t.path + " as it is (already installed)";
    return r;
  }
  file->root.Set("hooks", RawObject(hooks));
  // Rewrite gets the old text along with the new tree so that it can keep the layout of what did
  // not change.
  const std::string next = Rewrite(file->content, file->root, internal::kSettingsIndent);

  if (dry) {
    std::vector<std::string> parts;
    if (!r.added.empty()) {
      parts.push_back(fmt::format("would add {} hooks to {}: {}", r.added.size(), t.path,
                                  Joined(r.added, ", ")));
    }
    if (!r.repointed.empty()) {
      parts.push_back(fmt::format("would re-point {} hooks in {} from {} to {}", r.repointed.size(),
                                  t.path, Joined(r.repointed_from, ", "), program));
    }
    r.would = Joined(parts, "; ");
    // Only the name is worked out here. An absent or empty file has nothing to back up, so the
    // field stays empty.
    if (!file->content.empty()) r.backup = BackupPath(t.path, clock);
    return r;
  }

  internal::CommitHooksFile(t, *file, next, state_dir, clock, r);
  return r;
}

// The top-level keys and hook events a file held before install, from the
// install's record; none without a record (then no container is taken as
// the install's).
struct OwnersKeys {
  std::set<std::string> top;
  std::set<std::string> events;
};

// No value means there is no usable record, which is different from a record whose sets are empty:
// the first makes the removal judge by what it emptied, the second says the owner had no such
// container.
std::optional<OwnersKeys> OwnersKeysOf(std::string_view state_dir, std::string_view id) {
  const std::optional<std::string> original = LoadMemo(state_dir, id, kMemoOriginal);
  if (!original) return std::nullopt;
  auto root = ParseObject(*original);
  if (!root) return std::nullopt;
  OwnersKeys k;
  for (const Member& m : root->members) {
    // `hooks` itself is also a top-level name and is recorded as one before its events are
    // collected.
    k.top.insert(m.key);
    if (m.key != "hooks") continue;
    if (auto hooks = ParseObject(m.val))
      for (const Member& e : hooks->members) k.events.insert(e.key);
  }
  return k;
}

// The containers a runtime's own plugin and tool commands add to its
// settings on the install's behalf, left empty by their removal.
constexpr std::string_view kRuntimeContainers[] = {"enabledPlugins", "extraKnownMarketplaces",
                                                    "mcpServers"};

// Asks for an opening brace as well as a parse without members, so a value that parses as empty
// but is not written as an object does not count.
bool IsEmptyObject(std::string_view raw) {
  auto obj = ParseObject(raw);
  return obj && obj->members.empty() && TrimSpace(raw).starts_with('{');
}

// Takes our entries out of one file, by exact restore if the file is known to be unchanged and an
// original is on record, else by rebuilding the object without them. Either way a backup of the
// present content is made before the file changes.
HookResult UninstallOne(const Target& t, std::string_view state_dir, const Clock& clock,
                        const std::set<std::string>* unchanged) {
  HookResult r;
  r.target = t;
  if (t.path.empty()) {
    r.err = NoHome(t);
    return r;
  }
  auto read = ReadSettings(t.path);
  if (!read) {
    // An unreadable file may still hold our entries: say so rather than
    // report nothing to remove.
    if (read.error().code() == Code::kNotFound) {
      r.skipped = "nothing to remove: " + t.path + " does not exist";
    } else if (!LoadMemo(state_dir, t.id, kMemoInstalled)) {
      // The installed memo is the sign that an install wrote this file. Without it an unreadable
      // file is a skip, with it an error.
      r.skipped = t.path + " cannot be read (" + read.error().text() +
                  "), and Kesh never wrote into it — nothing of Kesh's is there";
    } else {
      r.err = Wrap(read.error(), t.path + " cannot be read, so nothing was removed from it");
    }
    return r;
  }
  const std::string content = std::move(*read);

  const auto installed = LoadMemo(state_dir, t.id, kMemoInstalled);
  const auto original = LoadMemo(state_dir, t.id, kMemoOriginal);
  // When the caller supplies `unchanged`, membership alone decides and the content is not
  // compared, because earlier uninstall steps may have altered the file since. The original memo
  // is still needed, which the next test checks.
  const bool exact = unchanged != nullptr ? unchanged->contains(t.id)
                                          : installed && *installed == content && original;
  if (exact && original) {
    auto backup = Backup(t.path, content, clock);
    if (!backup) {
      r.err = backup.error();
      return r;
    }
    r.backup = *backup;
    if (Status st = RestoreOriginal(state_dir, RecordedFile{t.id, t.path}); !st) {
      r.err = st.error();
      return r;
    }
    r.changed = true;
    r.restore = "verbatim";
    // The events are read from the content loaded before the restore, since the file no longer
    // holds it.
    r.removed = OurEvents(content);
    return r;
  }

  auto root = ParseObject(content);
  if (!root) {
    // A file Kesh never wrote into cannot hold anything of Kesh's.
    if (!installed) {
      r.skipped = t.path + " is not JSON Kesh can read, and Kesh never wrote into it — nothing of "
                           "Kesh's is there";
    } else {
      r.err = Wrap(root.error(), t.path + " is not JSON Kesh can read, so nothing was removed from it");
    }
    return r;
  }
  const std::optional<OwnersKeys> owners = OwnersKeysOf(state_dir, t.id);
  // Only a container the record shows the owner did not have is the
  // install's to take away. Without the record (the state folder lost), a
  // container this removal emptied held nothing but Kesh's entries: it was
  // made for them, and goes with them; any other stays.
  auto installs = [&](bool top, const std::string& key, bool emptied_here) {
    // With a record, `emptied_here` plays no part. If the owner's original had `"hooks": {}`, the
    // key is in `top` and stays even though the removal emptied it again.
    if (!owners) return emptied_here;
    return !(top ? owners->top : owners->events).contains(key);
  };

  // The new root is built by copying members in order, which keeps repeated names and their
  // places.
  Object next_root;
  bool dropped_container = false;
  for (const Member& top : root->members) {
    if (top.key != "hooks") {
      next_root.members.push_back(top);
      continue;
    }
    auto hooks = ParseObject(top.val);
    if (!hooks) {
      if (!installed) {
        r.skipped = t.path + ": the `hooks` key is not an object, and Kesh never wrote into the "
                             "file — nothing of Kesh's is there";
      } else {
        r.err = Wrap(hooks.error(), t.path + ": the `hooks` key is not an object");
      }
      return r;
    }
    // Members are walked one by one, not by name: a second member under the
    // same event name may hold only the owner's entries.
    Object kept_hooks;
    bool dropped_here = false;
    for (const Member& m : hooks->members) {
      // A value that is not a list, or below a group or entry that cannot be read, is copied
      // through, since it cannot be told to be ours.
      auto list = ReadList(m.val);
      if (!list) {
        kept_hooks.members.push_back(m);
        continue;
      }
      std::vector<json::Raw> groups;
      bool dropped_event = false;
      for (const json::Raw& g : *list) {
        auto group = ReadGroup(g.bytes);
        if (!group) {
          groups.push_back(g);
          continue;
        }
        std::vector<json::Raw> kept;
        bool dropped = false;
        for (const json::Raw& e : group->hooks) {
          auto entry = ReadEntry(e.bytes);
          // IsOurs also matches guard entries, which the install pass does not look for.
          if (entry && IsOurs(entry->command)) {
            dropped = true;
            // One name per entry, so two entries under Stop put Stop in the list twice.
            r.removed.push_back(m.key);
          } else {
            kept.push_back(e);
          }
        }
        if (!dropped) {
          // A group that lost its last entry is not carried over at all, and its matcher goes with
          // it.
          groups.push_back(g);
        } else if (!kept.empty()) {
          // Only the entries change; the group's other names stay.
          auto obj = ParseObject(g.bytes);
          if (obj) {
            obj->Set("hooks", MustRaw(kept));
            groups.push_back(json::Raw{RawObject(*obj)});
          } else {
            groups.push_back(json::Raw{MustRaw(Group{group->matcher, std::move(kept)})});
          }
        }
        dropped_event |= dropped;
      }
      dropped_here |= dropped_event;
      // Only a list emptied by this run may be dropped; one the owner left empty never reaches
      // this case. If the record shows the owner had the event, it stays below as `[]`.
      if (dropped_event && groups.empty() && installs(false, m.key, true)) continue;
      kept_hooks.members.push_back(
          Member{m.key, !dropped_event ? m.val : groups.empty() ? "[]" : MustRaw(groups)});
    }
    if (dropped_here && kept_hooks.members.empty() && installs(true, "hooks", true)) {
      dropped_container = true;
      continue;
    }
    // A `hooks` value that lost nothing keeps its original bytes.
    next_root.members.push_back(Member{top.key, dropped_here ? RawObject(kept_hooks) : top.val});
  }
  for (std::string_view key : kRuntimeContainers) {
    const std::string k(key);
    const size_t before = next_root.members.size();
    std::erase_if(next_root.members, [&](const Member& m) {
      // Passing false means that without a record these containers stay, since this removal did
      // not empty them. With one, a container goes only if it is empty now and absent from the
      // original.
      return m.key == k && IsEmptyObject(m.val) && installs(true, k, false);
    });
    dropped_container |= next_root.members.size() != before;
  }
  // A run that found no entry can still have an empty container to drop, and then goes on to write
  // the file.
  if (r.removed.empty() && !dropped_container) {
    r.skipped = root->Get("hooks") ? "nothing of Kesh's is installed here" : "nothing to remove";
    return r;
  }

  const std::string next = Rewrite(content, next_root, internal::kSettingsIndent);
  auto backup = Backup(t.path, content, clock);
  if (!backup) {
    r.err = backup.error();
    return r;
  }
  r.backup = *backup;
  // Without the record, a file left an empty object held only what this
  // removal took out: no shell of it stays.
  if (!owners && next_root.members.empty() && !r.removed.empty()) {
    if (::unlink(t.path.c_str()) != 0) {
      r.err = PathError("remove", t.path, errno);
      return r;
    }
    r.changed = true;
    r.removed_file = true;
    r.restore = "structural";
    return r;
  }
  if (auto w = WriteFile(t.path, next); !w) {
    r.err = w.error();
    return r;
  }
  // The record is dropped only after the write succeeded, so that after a failed write a second
  // attempt still knows what the owner had.
  if (auto forgot = ForgetRecord(state_dir, RecordedFile{t.id, t.path}, true); !forgot) {
    r.err = forgot.error();
    return r;
  }
  r.changed = true;
  r.restore = "structural";
  return r;
}

std::vector<HookResult> InstallAll(std::string_view program, std::string_view state_dir,
                                   const Account& account, bool dry) {
  std::vector<HookResult> out;
  for (const Target& t : Targets(account.home))
    out.push_back(InstallOne(t, program, state_dir, *account.clock, dry));
  return out;
}

}  // namespace

std::vector<std::string> HookStatus::Missing() const {
  std::vector<std::string> out;
  for (std::string_view ev : hooks::InstalledFor(target.runtime)) {
    // A guard entry does not satisfy an event: with only a guard under PreToolUse, PreToolUse is
    // still reported missing. Entries for events the runtime does not fire are ignored.
    bool found = std::any_of(ours.begin(), ours.end(),
                             [&](const Entry& e) { return !e.guard && e.event == ev; });
    if (!found) out.emplace_back(ev);
  }
  return out;
}

HookStatus Inspect(const Target& target) {
  HookStatus s;
  s.target = target;
  if (target.path.empty()) {
    s.err = NoHome(target);
    return s;
  }
  s.present = IsDir(target.dir);
  auto content = ReadSettings(target.path);
  // Any read failure, not just a missing file, ends here with file_found false and no error;
  // `present` was set beforehand and still tells whether the folder exists.
  if (!content) return s;
  s.file_found = true;
  auto hooks = HooksObject(*content);
  if (!hooks) {
    s.err = hooks.error();
    return s;
  }
  if (!*hooks) return s;
  ForEachEntry(**hooks, [&](const std::string& event, const std::optional<EntryJSON>& entry) {
    if (entry && IsOurs(entry->command)) {
      s.ours.push_back(Entry{event, entry->command, true, IsOurGuard(entry->command)});
    } else {
      // An entry that could not be decoded is counted as foreign too.
      ++s.foreign;
    }
  });
  return s;
}

std::vector<HookStatus> List(const Account& account) {
  std::vector<HookStatus> out;
  for (const Target& t : Targets(account.home)) out.push_back(Inspect(t));
  return out;
}

std::vector<HookResult> Install(std::string_view program, std::string_view state_dir,
                                const Account& account) {
  return InstallAll(program, state_dir, account, false);
}

std::vector<HookResult> DescribeInstall(std::string_view program, std::string_view state_dir,
                                        const Account& account) {
  return InstallAll(program, state_dir, account, true);
}

std::vector<HookResult> Uninstall(std::string_view state_dir, const Account& account,
                                  const std::set<std::string>* unchanged) {
  std::vector<HookResult> out;
  for (const Target& t : Targets(account.home))
    out.push_back(UninstallOne(t, state_dir, *account.clock, unchanged));
  return out;
}

}  // namespace kesh::integrate
