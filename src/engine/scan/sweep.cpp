// The hourly sweep of the transcripts the daemon's own child runs leave in
// Claude Code's projects folder.
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "base/log.h"
#include "base/path.h"
#include "upkeep/upkeep.h"
#include "engine/scan/scan.h"
#include "engine/scan/scans.h"
#include "registry/store.h"
#include "txindex/store.h"

namespace kesh::engine {

namespace sweep_internal {

// Removes finished child transcripts through a chain of checks: SweepChildTranscripts takes the
// known ids from a registry snapshot and builds two callbacks, then SweepOnce walks the folders
// directly under the root and unlinks a file only when its name, its file type and the allow
// callback agree. The take callback runs before the unlink, and the function it hands back only
// after it. Refused folders pass from one sweep to the next through the scan state, so a folder is
// logged when it is first refused and not again while it stays so.
bool Refused(const Error& err) { return HasCode(err, Code::kPermissionDenied) || err.text().find("permission denied") != std::string::npos; }

// A path that cannot be resolved, for example because its folder is gone, comes back as cleaned
// text, so the caller still has something to compare.
std::string Resolved(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return path::Clean(p);
  return buf;
}

}  // namespace sweep_internal

// Below the root, a refused or vanished folder leaves the result complete; another failure to list
// or unlink clears it, and the walk goes on with the rest.
SweepResult SweepOnce(const std::string& root, const std::map<std::string, bool>& ours,
                      const std::set<std::string>& denied, const SweepTakeFn& take,
                      const SweepAllowFn& allow, fs::FileSystem& fs) {
  SweepResult r;
  if (ours.empty()) {
    // Nothing was looked at, so the refused folders carry over; dropping them would log each one
    // again at the next walk.
    r.denied = denied;
    return r;
  }
  Result<std::vector<fs::DirEntry>> top = fs.List(root);
  if (!top) {
    if (HasCode(top.error(), Code::kNotFound)) return r;
    Log(fmt::format("housekeeping: could not read {} ({}); the children's transcripts were not swept",
                    root, top.error().text()));
    r.complete = false;
    r.denied = denied;
    return r;
  }
  for (const fs::DirEntry& e : *top) {
    if (!e.dir) continue;
    const std::string dir = path::Join(root, e.name);
    Result<std::vector<fs::DirEntry>> inside = fs.List(dir);
    if (!inside) {
      const Error& err = inside.error();
      if (HasCode(err, Code::kNotFound)) continue;
      if (sweep_internal::Refused(err)) {
        if (!denied.contains(dir)) {
          Log(fmt::format("housekeeping: permission denied reading {} ({}); skipped — Kesh's "
                          "children could not have written there",
                          dir, err.text()));
        }
        // Collected afresh by each walk: a folder that became readable drops out, and is logged
        // again if it is refused later.
        r.denied.insert(dir);
        continue;
      }
      Log(fmt::format("housekeeping: could not read {} ({}); this sweep is incomplete", dir,
                      err.text()));
      r.complete = false;
      continue;
    }
    for (const fs::DirEntry& f : *inside) {
      if (f.dir || !f.name.ends_with(".jsonl")) continue;
      // Cuts the six characters of ".jsonl": "ab12.jsonl" gives "ab12".
      const std::string native = f.name.substr(0, f.name.size() - 6);
      if (!ours.contains(native)) continue;
      const std::string file = path::Join(dir, f.name);
      // The name alone is a hint: the file must be a plain file whose
      // session ran in the children's folder.
      struct stat sb {};
      if (::lstat(file.c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
      if (allow && !allow(file)) continue;
      const int64_t size = sb.st_size;
      // Called while the file still exists; what it returns waits for the unlink, so a failed
      // removal leaves it uncalled.
      std::function<void()> after = take ? take(file) : nullptr;
      if (::unlink(file.c_str()) != 0) {
        const int e2 = errno;
        if (e2 == ENOENT) continue;
        Log(fmt::format("housekeeping: could not remove {} ({}); this sweep is incomplete", file,
                        std::strerror(e2)));
        r.complete = false;
        continue;
      }
      if (after) after();
      r.removed += 1;
      r.bytes += size;
    }
  }
  return r;
}

void EngineScans::SweepChildTranscripts(Time now) {
  if (!n_.cfg->SweepChildTranscripts || n_.cfg->ClaudeProjects.empty()) return;
  registry::Registry* reg = n_.registry;
  if (reg == nullptr) return;
  ScanState& sc = *scan_;
  // Held for the whole sweep, since sweep_denied is read and replaced here outside mu.
  kesh::MutexLock sweep_lock(sc.sweep_mu);
  std::shared_ptr<const registry::State> st = reg->Model().Snapshot();
  const std::string children = sweep_internal::Resolved(path::Join(n_.cfg->StateDir, "children"));
  // A file with no index entry or no recorded folder is kept. Both paths are resolved first, so a
  // symbolic link in one of them does not hide a match.
  SweepAllowFn allow = [this, &children](const std::string& file) {
    txindex::StatePtr e = n_.index->Get(file);
    if (!e || e->Cwd.empty()) return false;
    return path::IsWithin(sweep_internal::Resolved(e->Cwd), children);
  };
  // A removed transcript's samples that no report covered join the upkeep
  // tally, and its index entry goes, once the file is gone.
  SweepTakeFn take = [this, now](const std::string& file) { return n_.upkeep->FoldSwept(n_.index, file, now); };
  if (sc.seams.fold_swept) {
    take = [&sc, now](const std::string& file) { return sc.seams.fold_swept(file, now); };
  }
  fs::FileSystem& fs = sc.seams.fs ? *sc.seams.fs : fs::Real();
  SweepResult r = SweepOnce(n_.cfg->ClaudeProjects, st->Ours, sc.sweep_denied, take, allow, fs);
  sc.sweep_denied = std::move(r.denied);
  if (r.removed > 0) {
    Log(fmt::format("housekeeping: removed {} transcript(s) of Kesh's own children ({:.1f} MB)",
                    r.removed, static_cast<double>(r.bytes) / 1048576.0));
  }
  // An incomplete sweep leaves swept_at as it was, and a complete one can only move it forward.
  if (r.complete) {
    MutexLock lock(*n_.mu);
    if (now > sc.swept_at) sc.swept_at = now;
  }
}

}  // namespace kesh::engine
