/*
 * Computes stamps for inputs that change without a journal row: the drawing record, the sessions'
 * checkouts and the output scan. The drawing stamp joins the file's stamp with whether its process
 * lives. The checkout stamp first finds the folders through the CheckoutRoots cache under its
 * mutex, then hashes file information with the mutex released.
 */
#include "engine/memo.h"

#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "base/files.h"
#include "base/json_read.h"
#include "base/os/dir_stamp.h"
#include "base/path.h"
#include "hooks/liveness.h"
#include "repos/scratch.h"
#include "registry/model.h"
#include "wire/topics_outputs.h"

namespace kesh::engine {
namespace {

// drawing.json is a small record; anything larger is not ours.
constexpr size_t kDrawingMaxBytes = 1 << 20;

// The lines of an agent definitions folder: nothing when it cannot be
// listed.
void FeedAgentsFolder(Fnv1a64Hasher& h, const std::string& dir) {
  auto names = SortedEntryNames(dir);
  if (!names) return;
  for (const std::string& n : *names) {
    struct stat st;
    if (::lstat(path::Join(dir, n).c_str(), &st) != 0) continue;
    h.Update(dir);
    h.Update("/");
    FeedField(h, n);
    FeedField(h, std::to_string(st.st_size));
    FeedField(h, std::to_string(MtimeNanos(st)));
  }
}

// Records only whether the path is missing, a directory or something else. Size and time are left
// out, so ordinary writes inside .git do not move the stamp.
void FeedStatusLine(Fnv1a64Hasher& h, const std::string& p) {
  struct stat st;
  FeedField(h, p);
  if (::stat(p.c_str(), &st) != 0) {
    FeedField(h, "-");
    return;
  }
  FeedField(h, S_ISDIR(st.st_mode) ? "true" : "false");
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

// Fields are lenient: a missing pid reads as 0, and a "finished" that does not parse leaves the
// drawing unfinished.
std::optional<DrawingProgress> ReadDrawingProgress(const std::string& state_dir) {
  Result<std::string> raw =
      ReadFileBounded(path::Join(state_dir, "drawing.json"), kDrawingMaxBytes);
  if (!raw) return std::nullopt;
  Result<json::Document> doc = json::Document::Parse(*raw);
  if (!doc || !doc->root().IsObject()) return std::nullopt;
  json::Value root = doc->root();
  DrawingProgress p;
  p.PID = root.Get("pid").Int().value_or(0);
  if (auto s = root.Get("started").String()) {
    if (Result<Time> t = ParseRFC3339(*s)) p.Started = *t;
  }
  if (auto s = root.Get("finished").String()) {
    if (Result<Time> t = ParseRFC3339(*s)) p.Finished = *t;
  }
  return p;
}

std::pair<std::optional<DrawingProgress>, bool> DrawingRead(const std::string& state_dir) {
  if (state_dir.empty()) return {std::nullopt, false};
  std::optional<DrawingProgress> p = ReadDrawingProgress(state_dir);
  if (!p) return {std::nullopt, false};
  if (p->Finished) return {p, false};
  bool alive = hooks::AliveAt(p->PID, p->Started);
  return {p, alive};
}

uint64_t DrawingStamp(const std::string& state_dir) {
  if (state_dir.empty()) return 0;
  uint64_t st = FileStamp(path::Join(state_dir, "drawing.json"));
  if (st == 0) return 0;
  // A process that dies writes nothing to the file, so liveness is hashed too; the file's stamp
  // alone would not move.
  return HashOf(st, DrawingRead(state_dir).second);
}

CheckoutRoot ResolveCheckoutRoot(const std::string& folder) {
  CheckoutRoot r;
  r.scratch = outputs::IsScratch(folder);
  std::string up = folder;
  for (int i = 0; i < 8; ++i) {
    if (Exists(path::Join(up, ".git"))) {
      r.root = up;
      return r;
    }
    std::string parent = path::Dir(up);
    // At the top of the path the parent equals the folder itself, which ends the walk before eight
    // steps.
    if (parent == up) break;
    up = parent;
  }
  return r;
}

CheckoutRoot CheckoutRoots::CurrentLocked(const std::string& folder) {
  auto it = by_cwd_.find(folder);
  // A cached root costs one stat to confirm. A cached folder without a root is resolved again on
  // each call, so a .git created later is found.
  if (it != by_cwd_.end() && !it->second.root.empty() &&
      Exists(path::Join(it->second.root, ".git")))
    return it->second;
  CheckoutRoot r = ResolveCheckoutRoot(folder);
  by_cwd_[folder] = r;
  return r;
}

// False also covers a folder not yet cached, so it does not prove that the folder is not scratch.
bool CheckoutRoots::CachedScratchLocked(const std::string& folder) const {
  auto it = by_cwd_.find(folder);
  return it != by_cwd_.end() && it->second.scratch;
}

std::string CheckoutRoots::RootOf(const std::string& folder) {
  MutexLock lock(mu_);
  return CurrentLocked(folder).root;
}

uint64_t CheckoutsStamp(const registry::State* st, CheckoutRoots& roots, const std::string& home) {
  if (st == nullptr) return 0;
  // The sorted set makes the stamp independent of session order and counts shared roots once:
  // sessions in /r/a and /r/b under one checkout add /r a single time.
  std::set<std::string> folders;
  {
    MutexLock lock(roots.mu());
    std::set<std::string> seen;
    for (const auto& [_, s] : st->Sessions) {
      if (!s || s->Cwd.empty() || !seen.insert(s->Cwd).second) continue;
      // Skips a folder already known as scratch before CurrentLocked can walk its parents again.
      if (roots.CachedScratchLocked(s->Cwd)) continue;
      CheckoutRoot r = roots.CurrentLocked(s->Cwd);
      if (r.scratch) continue;
      folders.insert(s->Cwd);
      if (!r.root.empty()) folders.insert(r.root);
    }
  }
  Fnv1a64Hasher h;
  for (const std::string& d : folders) {
    FeedStatusLine(h, d);
    FeedStatusLine(h, path::Join(d, ".git"));
    std::string decl = path::Join(d, ".kesh/agent.toml");
    struct stat fs;
    FeedField(h, decl);
    if (::stat(decl.c_str(), &fs) != 0) {
      FeedField(h, "-");
    } else {
      FeedField(h, std::to_string(fs.st_size));
      FeedField(h, std::to_string(MtimeNanos(fs)));
    }
    FeedAgentsFolder(h, path::Join(d, ".claude/agents"));
  }
  if (!home.empty()) FeedAgentsFolder(h, path::Join(home, ".claude/agents"));
  return h.Sum();
}

uint64_t OutScanKey(const wire::OutputScan& scan) {
  // Zeroes since on a copy, so two scans that differ only in that time get the same key.
  wire::OutputScan c = scan;
  c.since = Time{};
  return HashOf(c);
}

}  // namespace kesh::engine
