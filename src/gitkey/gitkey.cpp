/*
 * Builds a text key for a folder's git state by climbing from it towards the root and appending a
 * piece for each .git entry met. Walk drives this: a .git folder goes straight to GitFolderPart, a
 * .git file goes through ResolveGitFile first, and both end in CommonDir and Accepted. A plain
 * repository at /a yields a key such as "|d /a/.git 2049:77|c -|ok". Nothing is cached or shared
 * between calls, and callers compare keys as whole strings, so any change in the format makes
 * older keys useless.
 */
#include "gitkey/gitkey.h"

#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::gitkey {

namespace {

// HEAD, commondir and .git files are a line each; the bound keeps a FIFO or
// a huge file planted in a checkout from stalling the walk.
constexpr size_t kMaxMetaBytes = 64 * 1024;

// A signed 64-bit count of nanoseconds lasts until the year 2262.
int64_t Nanos(const timespec& ts) {
  return static_cast<int64_t>(ts.tv_sec) * 1000000000 + static_cast<int64_t>(ts.tv_nsec);
}

template <class Int>
void AppendDecimalGitkey(std::string& out, Int v) {
  // The longest 64-bit value takes 20 characters, sign included, so to_chars cannot run out of
  // room and ec needs no check.
  char buf[24];
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v);
  out.append(buf, end);
}

bool IsHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsDir(const std::string& p) {
  struct stat st{};
  return stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// HEAD is looked up in the git folder itself but objects and refs in the common one, since a
// linked worktree has its own HEAD and shares the rest.
bool Accepted(const std::string& git_dir, const std::string& common) {
  return ValidHead(path::Join(git_dir, "HEAD")) && IsDir(path::Join(common, "objects")) &&
         IsDir(path::Join(common, "refs"));
}

// Appends the common-folder and acceptance parts of a git folder. Fails the
// walk only when the commondir of a real folder cannot be read.
Result<bool> GitFolderPart(const std::string& git_dir, bool is_dir, std::string& key,
                           std::string& common_out) {
  Result<Common> common = CommonDir(git_dir);
  if (!common) {
    // For a real folder an unreadable commondir leaves the state unknown, so no key is given. A
    // target that is not a folder is merely recorded as bad.
    if (is_dir) return Fail(std::move(common).error());
    key += "|c -|bad";
    common_out = git_dir;
    return false;
  }
  // The raw content goes in, not the resolved path, so a rewrite that leads to the same folder
  // still changes the key. Quoting escapes line breaks and keeps a present file apart from the
  // bare "-" of a missing one.
  key += common->has_file ? "|c " + Quote(common->raw) : std::string("|c -");
  bool ok = Accepted(git_dir, common->dir);
  key += ok ? "|ok" : "|bad";
  common_out = common->dir;
  return ok;
}

}  // namespace

std::string Inode(const struct stat* st) {
  if (st == nullptr) return "?";
  std::string out;
  AppendInode(out, *st);
  return out;
}

std::string Identity(const struct stat& st) {
  std::string out;
  AppendIdentity(out, st);
  return out;
}

void AppendInode(std::string& out, const struct stat& st) {
  AppendDecimalGitkey(out, static_cast<uint64_t>(st.st_dev));
  out += ':';
  AppendDecimalGitkey(out, static_cast<uint64_t>(st.st_ino));
}

// The ctime is included because it moves on a content or metadata change even when size and mtime
// are put back.
void AppendIdentity(std::string& out, const struct stat& st) {
  AppendInode(out, st);
  out += ' ';
  AppendDecimalGitkey(out, static_cast<int64_t>(st.st_size));
  out += ' ';
  AppendDecimalGitkey(out, Nanos(st.st_mtim));
  out += ' ';
  AppendDecimalGitkey(out, Nanos(st.st_ctim));
}

// Every stat failure gives "-", not only a missing file.
std::string Stamp(const std::string& p) {
  struct stat st{};
  if (stat(p.c_str(), &st) != 0) return "-";
  return Identity(st);
}

bool ValidHead(const std::string& head_path) {
  struct stat lst{};
  // Judges the link's text and not its target, so a head naming a branch that does not exist yet
  // is valid. Other links fall through and are read like a file.
  if (lstat(head_path.c_str(), &lst) == 0 && S_ISLNK(lst.st_mode)) {
    char buf[4096];
    ssize_t n = readlink(head_path.c_str(), buf, sizeof buf);
    // readlink adds no terminating zero, so the length must come from n.
    if (n > 0 && HasPrefix(std::string_view(buf, static_cast<size_t>(n)), "refs/")) return true;
  }
  Result<std::string> content = ReadFileBounded(head_path, kMaxMetaBytes);
  if (!content) return false;
  std::string_view s = *content;
  if (HasPrefix(s, "ref:")) return HasPrefix(TrimLeft(s.substr(4), " \t\r\n"), "refs/");
  // Only the first 40 characters are tested, so a trailing line break or a longer id passes.
  if (s.size() < 40) return false;
  for (size_t i = 0; i < 40; ++i)
    if (!IsHex(s[i])) return false;
  return true;
}

// Works on the text alone and does not check that the target exists. In checkout /co/wt, "gitdir:
// ../main/.git/worktrees/wt" gives /co/main/.git/worktrees/wt.
GitFile ResolveGitFile(const std::string& git_file, const std::string& checkout) {
  Result<std::string> content = ReadFileBounded(git_file, kMaxMetaBytes);
  if (!content) return {};
  std::string_view s = TrimSpace(*content);
  if (!HasPrefix(s, "gitdir:")) return {};
  std::string_view target = TrimSpace(s.substr(7));
  if (target.empty()) return {};
  if (path::IsAbs(target)) return {path::Clean(target), true};
  return {path::Join(checkout, target), true};
}

Result<Common> CommonDir(const std::string& git_dir) {
  const std::string file = path::Join(git_dir, "commondir");
  Result<std::string> content = ReadFileBounded(file, kMaxMetaBytes);
  if (!content) {
    if (content.error().code() == Code::kNotFound) return Common{git_dir, "", false};
    return Fail(Wrap(std::move(content).error(), "gitkey"));
  }
  // Starts with the git folder as its own common folder, which is what a blank commondir file
  // keeps, with has_file still true.
  Common c{git_dir, *content, true};
  std::string_view target = TrimSpace(*content);
  if (target.empty()) return c;
  c.dir = path::IsAbs(target) ? path::Clean(target) : path::Join(git_dir, target);
  return c;
}

std::optional<Loc> Walk(const std::string& folder) {
  std::string dir = path::Clean(folder);
  // The climb ends where a folder is its own parent, so it needs an absolute path. Links in the
  // path are not resolved.
  if (!path::IsAbs(dir)) {
    Result<std::string> abs = path::Abs(dir);
    if (!abs) return std::nullopt;
    dir = *abs;
  }
  Loc loc;
  for (;;) {
    const std::string entry = path::Join(dir, ".git");
    struct stat st{};
    if (stat(entry.c_str(), &st) == 0) {
      ++loc.Met;
      if (S_ISDIR(st.st_mode)) {
        // Only device and inode are taken for a folder, as its times move whenever git adds or
        // removes an entry in it.
        loc.Key += "|d " + entry + " " + Inode(&st);
        std::string common;
        Result<bool> ok = GitFolderPart(entry, true, loc.Key, common);
        if (!ok) return std::nullopt;
        // A rejected folder leaves its "|bad" piece in the key and the climb goes on, so the key
        // changes if that folder later becomes a repository.
        if (*ok) {
          loc.GitDir = entry;
          loc.Common = common;
          return loc;
        }
      } else {
        // Unlike a folder, a .git file always ends the walk: in failure when it is no valid
        // pointer, otherwise with a Loc, even if its target is missing or bad.
        GitFile gf = ResolveGitFile(entry, dir);
        if (!gf.ok) return std::nullopt;
        loc.Key += "|f " + entry + " " + Identity(st) + "|g " + gf.git_dir;
        loc.GitDir = gf.git_dir;
        struct stat gst{};
        if (stat(gf.git_dir.c_str(), &gst) != 0) {
          if (errno != ENOENT) return std::nullopt;
          loc.Key += " -";
          loc.Common = gf.git_dir;
          return loc;
        }
        loc.Key += " " + Inode(&gst);
        Result<bool> ok = GitFolderPart(gf.git_dir, S_ISDIR(gst.st_mode), loc.Key, loc.Common);
        if (!ok) return std::nullopt;
        return loc;
      }
    } else if (errno != ENOENT) {
      return std::nullopt;
    }
    std::string parent = path::Dir(dir);
    // The root is its own parent. Finding nothing is still a usable answer, with "|none" in the
    // key and GitDir empty.
    if (parent == dir) {
      loc.Key += "|none";
      return loc;
    }
    dir = parent;
  }
}

}  // namespace kesh::gitkey
