#pragma once
// State keys of a checkout's git files: texts built from the identities and
// contents of the few files an answer depends on (HEAD, refs, packed-refs,
// configuration, worktrees, shallow and graft files, replace refs, the
// person's global configuration). While a key is unchanged the answer
// remembered under it still holds. Keys are built from file reads alone,
// never a git child; a git file is read only when it is a regular file of
// at most 1 MiB, and anything unexpected (a FIFO, a permission error, a
// reftable ref store, an unusual HEAD) gives no key (empty text). Pure
// reads; safe from any thread.

#include <string>
#include <string_view>
#include <vector>

namespace kesh::outputs {

// A key under construction: every element is appended followed by "|"; a
// spoiled builder yields no key.
class KeyBuf {
 public:
  static constexpr size_t kMaxFileBytes = 1 << 20;

  void Add(std::string_view element);
  // "s <path> -" when missing, "s <path> <identity>" when present.
  void Stat(const std::string& path);
  // "k <path> -|d|f|l <target>"; a link is not followed.
  void Kind(const std::string& path);
  // "c <path> -" (gives "") or "c <path> <quoted bytes>" (gives the bytes).
  std::string Content(const std::string& path);
  // Content with the file's identity after the bytes.
  std::string RefFile(const std::string& path);
  // The identity of root and of every folder below it, depth first.
  void Dirs(const std::string& root);
  // "R <root>", then every entry in name order: a missing target, a folder
  // (recursively) or a ref file.
  void Refs(const std::string& root);
  void GlobalConfig();
  void RepoConfig(const std::string& git_dir, const std::string& common);
  void History(const std::string& common);

  void Spoil() { spoiled_ = true; }
  bool Spoiled() const { return spoiled_; }
  // The key; empty when spoiled.
  std::string Key() const { return spoiled_ ? std::string() : b_; }

 private:
  std::string b_;
  bool spoiled_ = false;
};

struct GitDirsResult {
  std::string git_dir;
  std::string common;
  bool ok = false;
};
// The git folder and common folder named by folder's own ".git" entry;
// not ok when there is none, it cannot be resolved, the common folder holds
// a reftable store or has no refs folder.
GitDirsResult GitDirs(const std::string& folder);

struct RepoKeyStart {
  KeyBuf buf;
  std::string git_dir;
  std::string common;
  bool ok = false;
};
// A builder started with "<tag> <walk key>" for the checkout found upward
// from folder; not ok when there is none or its ref store is no files.
RepoKeyStart OpenRepoKey(std::string_view tag, const std::string& folder);

// True when none of the folders holds a "reftable" entry.
bool RefStoreIsFiles(const std::vector<std::string>& folders);

struct HeadTargetResult {
  std::string ref;      // empty when detached
  bool detached = false;
  bool ok = false;
};
// Reads a HEAD file's text: detached (usable when not empty), or "ref:
// <ref>" (usable when ref begins with prefix and holds no "..").
HeadTargetResult HeadTarget(std::string_view head, std::string_view prefix);

// The keys; each is empty when none can be formed.
std::string TreeAgeKey(const std::string& worktree);
std::string WorktreeListKey(const std::string& folder);
struct ReleaseKeysResult {
  std::string narrow;  // without the local branches
  std::string full;    // with them
};
ReleaseKeysResult ReleaseKeys(const std::string& folder);
std::string HeadLogKey(const std::string& folder);
std::string HandoffsKey(const std::string& repo);

}  // namespace kesh::outputs
