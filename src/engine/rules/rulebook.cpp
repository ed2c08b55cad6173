/*
 * Keeps the Codex fixes from the start-up on show until rulebook.json records a later Codex
 * install in the same home. SetRulebookStart stores the facts under the engine's mutex; FixLocked
 * then rereads the file when its stamp has moved and discards the fixes it finds settled. held_
 * follows whether a fix is left, which is how that question can be answered without the lock.
 */
#include "engine/rules/rulebook.h"

#include <sys/stat.h>

#include "base/hash.h"
#include "base/path.h"

namespace kesh::engine {

uint64_t FileStamp(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return 0;
  Fnv1a64Hasher h;
  // Size and nanoseconds go in beside the seconds, so two writes within one second still differ
  // when either of them moved.
  int64_t parts[3] = {static_cast<int64_t>(st.st_size), static_cast<int64_t>(st.st_mtim.tv_sec),
                      static_cast<int64_t>(st.st_mtim.tv_nsec)};
  h.Update(std::string_view(reinterpret_cast<const char*>(parts), sizeof(parts)));
  uint64_t v = h.Sum();
  return v == 0 ? 1 : v;  // 0 stays "cannot be examined"
}

void RulebookFacts::SetStartLocked(std::map<std::string, std::string> notes,
                                   std::vector<RulebookFix> fixes, int older_charters) {
  notes_ = std::move(notes);
  held_.store(!fixes.empty());
  fixes_ = std::move(fixes);
  stamp_ = 0;
  older_ = older_charters;
}

std::optional<RulebookFix> RulebookFacts::FixLocked(const std::string& state_dir,
                                                    const RulebookReader& read) {
  if (!held_.load() || fixes_.empty()) return std::nullopt;
  if (state_dir.empty()) return fixes_.back();
  std::string file = path::Join(state_dir, "rulebook.json");
  uint64_t stamp = FileStamp(file);
  // A missing file stamps 0, the same as a fresh stamp_, so without a rulebook.json the fix stays
  // on show and nothing is read.
  if (stamp == stamp_) return fixes_.back();
  stamp_ = stamp;
  if (!read) return fixes_.back();
  Result<RulebookRecords> records = read(state_dir);
  if (!records) return fixes_.back();

  std::vector<RulebookFix> kept, dropped;
  auto codex = records->find("codex");
  for (RulebookFix& fix : fixes_) {
    bool installed_after = false;
    if (codex != records->end()) {
      auto rec = codex->second.find(fix.Home);
      // The install must be later than the fix; one at exactly fix.At leaves it on show.
      installed_after = rec != codex->second.end() && rec->second.State == "installed" &&
                        rec->second.At > fix.At;
    }
    (installed_after ? dropped : kept).push_back(std::move(fix));
  }
  if (!kept.empty()) {
    fixes_ = std::move(kept);
    return fixes_.back();
  }
  fixes_.clear();
  held_.store(false);
  auto note = notes_.find("codex");
  if (note != notes_.end() && !note->second.empty()) {
    // The codex note goes only with the last fix, and only if a fix dropped in this call carries
    // the same text; a note with other text stays.
    for (const RulebookFix& fix : dropped) {
      if (fix.CodexNote == note->second) {
        auto copy = notes_;
        copy.erase("codex");
        notes_ = std::move(copy);
        break;
      }
    }
  }
  return std::nullopt;
}

EngineRulebook::EngineRulebook(Mutex& mu, std::string state_dir, RulebookReader read)
    : mu_(mu), state_dir_(std::move(state_dir)), read_(std::move(read)) {}

void EngineRulebook::SetRulebookStart(std::map<std::string, std::string> notes,
                                      std::vector<RulebookFix> fixes, int older_charters) {
  MutexLock lock(mu_);
  facts_.SetStartLocked(std::move(notes), std::move(fixes), older_charters);
}

std::optional<RulebookFix> EngineRulebook::RulebookFixLocked() {
  return facts_.FixLocked(state_dir_, read_);
}

void EngineRulebook::SetBuiltInPluginDir(std::string dir) {
  MutexLock lock(plugin_dir_mu_);
  plugin_dir_ = std::move(dir);
}

std::string EngineRulebook::BuiltInPluginDir() const {
  MutexLock lock(plugin_dir_mu_);
  return plugin_dir_;
}

}  // namespace kesh::engine
