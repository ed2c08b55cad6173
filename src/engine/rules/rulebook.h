#pragma once
// The rulebook facts kept for the status cards: the notes by runtime from the
// rulebook upgrade at start, the Codex fixes still to show, and the count of
// older charters. A held Codex fix is dropped once rulebook.json records a
// Codex install in that home after the fix was noted.
//
// Guarded by the engine's main mutex (methods ending in Locked expect it
// held); FixHeld is an atomic read without it.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "integrate/rulebook_fix.h"
#include "integrate/rulebook_steps.h"

namespace kesh::engine {

// The last rulebook install outcome kept to show.
using RulebookFix = integrate::RulebookFix;

// The install records of rulebook.json, as the installer keeps them.
using RulebookRecord = integrate::RulebookRecord;
using RulebookRecords = integrate::RulebookRecords;
// Reads rulebook.json of a state folder; no records for a missing or blank
// file.
using RulebookReader = std::function<Result<RulebookRecords>(const std::string& state_dir)>;

// Its Locked methods expect the owner's mutex held; the owner guards the
// whole value (EngineRulebook::facts_), so they carry no annotation here.
class RulebookFacts {
 public:
  // notes is never changed in place afterwards; fixes are copied. The next
  // FixLocked compares the file again.
  void SetStartLocked(std::map<std::string, std::string> notes, std::vector<RulebookFix> fixes,
                      int older_charters);
  // The Codex fix still to show, or none.
  std::optional<RulebookFix> FixLocked(const std::string& state_dir, const RulebookReader& read);

  bool FixHeld() const { return held_.load(); }
  const std::map<std::string, std::string>& NotesLocked() const { return notes_; }
  int OlderChartersLocked() const { return older_; }
  // The stamp of rulebook.json last compared (0: compare again).
  uint64_t StampLocked() const { return stamp_; }

 private:
  std::map<std::string, std::string> notes_;
  std::vector<RulebookFix> fixes_;
  int older_ = 0;
  uint64_t stamp_ = 0;
  std::atomic<bool> held_{false};
};

// The engine's rulebook part: the facts as the start-up sets them and the
// status cards read them, and the rulebook plugin folder. The facts are
// guarded by the engine's main mutex, handed in (methods whose names end in
// Locked expect it held); the plugin folder by plugin_dir_mu_, a leaf.
class EngineRulebook {
 public:
  // mu: the engine's main mutex (borrowed; outlives this part). state_dir
  // and read: where rulebook.json lies and how it is read.
  EngineRulebook(Mutex& mu, std::string state_dir, RulebookReader read);
  EngineRulebook(const EngineRulebook&) = delete;
  EngineRulebook& operator=(const EngineRulebook&) = delete;
  // Tells the analysis the engine, which holds its mu_, holds this part's.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(mu_) { mu_.AssertHeld(); }

  void SetRulebookStart(std::map<std::string, std::string> notes, std::vector<RulebookFix> fixes,
                        int older_charters);
  // The Codex rulebook fix still to show, or none.
  std::optional<RulebookFix> RulebookFixLocked() KESH_REQUIRES(mu_);
  // Whether a rulebook fix is held; from any thread.
  // Reads only the facts' atomic flag, so it needs no lock.
  bool RulebookFixHeld() const KESH_NO_THREAD_SAFETY_ANALYSIS { return facts_.FixHeld(); }
  const RulebookFacts& RulebookLocked() const KESH_REQUIRES(mu_) { return facts_; }
  // The rulebook plugin folder, set by the start-up after New.
  void SetBuiltInPluginDir(std::string dir);
  std::string BuiltInPluginDir() const;

 private:
  Mutex& mu_;
  const std::string state_dir_;
  const RulebookReader read_;
  RulebookFacts facts_ KESH_GUARDED_BY(mu_);
  mutable Mutex plugin_dir_mu_;
  std::string plugin_dir_ KESH_GUARDED_BY(plugin_dir_mu_);
};

// A stamp of a file's size and modification time; 0 when it cannot be
// examined.
uint64_t FileStamp(const std::string& path);

}  // namespace kesh::engine
