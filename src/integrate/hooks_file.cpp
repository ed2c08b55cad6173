/*
 * Carries a hooks-file edit from reading to writing. OpenHooksFile loads and parses the file into
 * a HooksFile, EventGroups pulls one event's list out of the parsed hooks, and CommitHooksFile
 * stores the caller's new text. The same HooksFile must reach the commit unchanged, because its
 * content, exists and had_ours describe the file before the edit and decide what is backed up and
 * remembered. Failures and skips travel through the shared HookResult.
 */
#include "integrate/internal/hooks_file.h"

#include <sys/stat.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "integrate/backup.h"
#include "integrate/memo.h"
#include "integrate/ours.h"

namespace kesh::integrate::internal {

bool IsDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

void AddOnce(std::vector<std::string>& list, const std::string& s) {
  if (std::find(list.begin(), list.end(), s) == list.end()) list.push_back(s);
}

std::string Joined(const std::vector<std::string>& parts, std::string_view sep) {
  return Join(std::span<const std::string>(parts), sep);
}

Error DuplicateKey(const std::string& path, std::string_view key) {
  return Error(Code::kFailedPrecondition,
               fmt::format("{} has the key \"{}\" twice — the runtime reads only the last one, so "
                           "Kesh leaves the file as it is; merge the two into one and run this "
                           "again",
                           path, key));
}

namespace {

// Works because ParseObject keeps repeated keys as separate members, whereas Object::Get returns
// just the first and would hide a duplicate.
int Count(const Object& obj, std::string_view key) {
  return static_cast<int>(std::count_if(obj.members.begin(), obj.members.end(),
                                        [&](const Member& m) { return m.key == key; }));
}

}  // namespace

std::optional<HooksFile> OpenHooksFile(const Target& t, bool dry, HookResult& r) {
  if (!IsDir(t.dir)) {
    r.skipped = t.dir + " does not exist — that runtime is not installed on this machine";
    if (dry) r.would = "would skip " + t.path + ": " + r.skipped;
    return std::nullopt;
  }
  HooksFile f;
  // A missing file is no error: content stays empty, ParseObject turns that into an object without
  // members, and exists stays false for the commit. Other read errors stop here.
  if (auto read = ReadFileBounded(t.path, kMaxSettingsBytes)) {
    f.content = std::move(*read);
    f.exists = true;
  } else if (read.error().code() != Code::kNotFound) {
    r.err = read.error();
    return std::nullopt;
  }
  auto root = ParseObject(f.content);
  if (!root) {
    r.err = Wrap(root.error(), t.path + " is not a JSON object Kesh can edit safely");
    return std::nullopt;
  }
  f.root = std::move(*root);
  if (Count(f.root, "hooks") > 1) {
    r.err = DuplicateKey(t.path, "hooks");
    return std::nullopt;
  }
  if (auto raw = f.root.Get("hooks")) {
    auto parsed = ParseObject(*raw);
    if (!parsed) {
      r.err = Wrap(parsed.error(), t.path + ": the `hooks` key is not an object");
      return std::nullopt;
    }
    f.hooks = std::move(*parsed);
    // Checks each event name too: {"A": [], "A": []} gives a count of 2 for A and is refused as
    // "hooks.A".
    for (const Member& m : f.hooks.members) {
      if (Count(f.hooks, m.key) > 1) {
        r.err = DuplicateKey(t.path, "hooks." + m.key);
        return std::nullopt;
      }
    }
  }
  f.had_ours = ObjectHasOurs(f.hooks);
  return f;
}

kesh::Result<std::vector<json::Raw>> EventGroups(const Target& t, const Object& hooks,
                                                 const std::string& event) {
  auto raw = hooks.Get(event);
  // An absent event is an empty list, so callers can append to it without a special case.
  if (!raw) return std::vector<json::Raw>{};
  auto list = ReadList(*raw);
  if (!list) {
    return Fail(Code::kInvalidArgument, fmt::format("{}: hooks.{} is not an array", t.path, event));
  }
  return std::move(*list);
}

void CommitHooksFile(const Target& t, const HooksFile& f, const std::string& next,
                     std::string_view state_dir, const Clock& clock, HookResult& r) {
  auto backup = Backup(t.path, f.content, clock);
  if (!backup) {
    r.err = backup.error();
    return;
  }
  r.backup = *backup;
  // Nullopt records that there was no file, as distinct from an empty one.
  if (!f.had_ours)
    SaveOriginal(state_dir, t.id, f.exists ? std::optional<std::string>(f.content) : std::nullopt);
  if (auto w = WriteFile(t.path, next); !w) {
    r.err = w.error();
    return;
  }
  // Once someone else changed the file after our last write, the installed
  // memo stays stale so that an uninstall never restores over their edit.
  const bool touched_since =
      f.had_ours && LoadMemo(state_dir, t.id, kMemoInstalled) != std::optional<std::string>(f.content);
  if (!touched_since) SaveMemo(state_dir, t.id, kMemoInstalled, next);
  r.changed = true;
}

}  // namespace kesh::integrate::internal
