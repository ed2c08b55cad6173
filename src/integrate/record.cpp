/*
 * InstallRecord brackets an install: Begin reads each file and saves its original memo, and Finish
 * reads it again and saves the installed memo. On uninstall, UnchangedSinceInstall compares a file
 * with the installed memo, RestoreOriginal puts the original back, and ForgetRecord drops the
 * memos of a file that cannot be restored whole. All of them meet only in the memo files, keyed by
 * the ids that RecordedFiles gives, so an id must stay the same between install and uninstall.
 */
#include "integrate/record.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>

#include <fmt/format.h>

#include "base/os/env.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strings.h"
#include "integrate/backup.h"
#include "integrate/memo.h"
#include "integrate/runtime_cli.h"

namespace kesh::integrate {

std::vector<RecordedFile> RecordedFiles(const Account& account) {
  if (account.home.empty()) return {};
  std::vector<RecordedFile> out;
  for (const Target& t : Targets(account.home)) {
    out.push_back({t.id, t.path,
                   {"--runtime claude_code", "--runtime codex", "/kesh-protocol/scripts/",
                    std::string(kRulebookPluginID)}});
  }
  out.push_back({std::string(kCodexConfigID),
                 codex::ConfigFile(GetenvOr("CODEX_HOME", ""), account.home),
                 {"[mcp_servers.kesh]", "[marketplaces.kesh]", std::string(kRulebookPluginID),
                  "# kesh: a role"}});
  const std::vector<std::string> block = {"<!-- kesh:guidance:begin -->"};
  out.push_back({std::string(kClaudeGuidanceID), path::Join(account.home, ".claude", "CLAUDE.md"),
                 block});
  out.push_back({std::string(kCodexGuidanceID), path::Join(account.home, ".codex", "AGENTS.md"),
                 block});
  return out;
}

Result<std::optional<std::string>> ReadIfExists(const std::string& path) {
  Result<std::string> bytes = ReadFileBounded(path, kMaxSettingsBytes);
  if (bytes) return std::optional<std::string>(std::move(*bytes));
  // A missing file is an answer, not an error; callers rely on this to tell it from a file that
  // could not be read.
  if (bytes.error().code() == Code::kNotFound) return std::optional<std::string>();
  return Fail(bytes.error());
}

InstallRecord InstallRecord::Begin(std::string state_dir, std::vector<RecordedFile> files) {
  InstallRecord rec;
  rec.state_dir_ = std::move(state_dir);
  for (RecordedFile& f : files) {
    Start s;
    s.file = std::move(f);
    Result<std::optional<std::string>> bytes = ReadIfExists(s.file.path);
    s.readable = bytes.has_value();
    if (s.readable) {
      s.bytes = std::move(*bytes);
      // Read before this install writes anything, so Finish can tell whether the owner edited the
      // file between installs.
      s.installed = LoadMemo(rec.state_dir_, s.file.id, kMemoInstalled);
      const bool holds_ours =
          s.bytes && std::any_of(s.file.marks.begin(), s.file.marks.end(), [&](const std::string& m) {
            return s.bytes->find(m) != std::string::npos;
          });
      // An original already on record is never replaced, so a second install still keeps the bytes
      // from before the first. A file with one of the marks is left without an original, since
      // restoring it would bring our own entries back.
      if (!LoadMemo(rec.state_dir_, s.file.id, kMemoOriginal) && !holds_ours) {
        SaveOriginal(rec.state_dir_, s.file.id, s.bytes);
        struct stat st {};
        // The mask drops the file type and keeps the permission bits: st_mode 0100600 is saved as
        // "600".
        if (s.bytes && ::stat(s.file.path.c_str(), &st) == 0)
          SaveMemo(rec.state_dir_, s.file.id, kMemoMode, fmt::format("{:o}", st.st_mode & 07777));
        s.new_record = true;
      }
    }
    rec.starts_.push_back(std::move(s));
  }
  return rec;
}

void InstallRecord::Finish() const {
  for (const Start& s : starts_) {
    // Begin could not read this file, so there is nothing to compare it with.
    if (!s.readable) continue;
    Result<std::optional<std::string>> now = ReadIfExists(s.file.path);
    if (!now) continue;
    // The owner changed the file after the last install: what install left
    // then is stale for good, so an uninstall never restores over the edit.
    if (s.installed && s.bytes != s.installed) continue;
    // Begin declined to record this file and no earlier install did, so no installed memo is
    // started for it.
    if (!s.new_record && !s.installed) continue;
    // This compares optionals, so a file absent both before and after also counts as untouched.
    // Only a record made by this run is cleared.
    if (*now == s.bytes && !s.installed) {
      if (s.new_record) ClearMemo(state_dir_, s.file.id);
      continue;
    }
    // With no file left there is nothing to match later; clearing lets the next install start a
    // fresh record.
    if (!*now) {
      ClearMemo(state_dir_, s.file.id);
      continue;
    }
    SaveMemo(state_dir_, s.file.id, kMemoInstalled, **now);
  }
}

std::set<std::string> UnchangedSinceInstall(std::string_view state_dir,
                                            const std::vector<RecordedFile>& files) {
  std::set<std::string> out;
  for (const RecordedFile& f : files) {
    const std::optional<std::string> installed = LoadMemo(state_dir, f.id, kMemoInstalled);
    // Both memos are needed, because RestoreOriginal fails without the original.
    if (!installed || !LoadMemo(state_dir, f.id, kMemoOriginal)) continue;
    Result<std::optional<std::string>> now = ReadIfExists(f.path);
    if (now && *now && **now == *installed) out.insert(f.id);
  }
  return out;
}

Status RestoreOriginal(std::string_view state_dir, const RecordedFile& file) {
  const std::optional<std::string> original = LoadMemo(state_dir, file.id, kMemoOriginal);
  if (!original) return Fail(Code::kNotFound, "no record of what " + file.path + " held before install");
  // The original memo is empty both for an empty file and for no file, so the marker has to
  // decide.
  if (OriginalWasAbsent(state_dir, file.id)) {
    KESH_TRY(RemoveFile(file.path));
  } else {
    KESH_TRY(WriteFile(file.path, *original));
    if (std::optional<std::string> mode = LoadMemo(state_dir, file.id, kMemoMode)) {
      const std::string target = FollowLinks(file.path);
      char* end = nullptr;
      const unsigned long m = std::strtoul(mode->c_str(), &end, 8);
      // Text without octal digits, or a number above 07777, skips the chmod rather than failing
      // the restore. "600" reads as 0600.
      if (end != mode->c_str() && m <= 07777 && ::chmod(target.c_str(), static_cast<mode_t>(m)) != 0)
        return Fail(PathError("chmod", target, errno));
    }
  }
  // Reached only when every step above succeeded; an earlier error returns with the memos kept, so
  // the restore can be tried again.
  ClearMemo(state_dir, file.id);
  return Ok();
}

Result<bool> ForgetRecord(std::string_view state_dir, const RecordedFile& file, bool json) {
  // Must be read before ClearMemo, which deletes the marker.
  const bool created = OriginalWasAbsent(state_dir, file.id);
  ClearMemo(state_dir, file.id);
  if (!created) return false;
  KESH_ASSIGN_OR_RETURN(std::optional<std::string> now, ReadIfExists(file.path));
  if (!now) return false;
  const std::string_view left = TrimSpace(*now);
  // "{}\n" trims to "{}" and counts as empty only when json is set; blank text counts either way.
  if (!left.empty() && !(json && left == "{}")) return false;
  KESH_TRY(RemoveFile(file.path));
  return true;
}

}  // namespace kesh::integrate
