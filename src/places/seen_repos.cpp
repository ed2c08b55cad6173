#include "places/seen_repos.h"

#include <vector>

#include "onboard/candidates.h"
#include "onboard/selection_file.h"
#include "registry/model.h"

namespace kesh::places {

bool NoteSeenRepos(const std::string& state_dir, const registry::State* st,
                   const std::string& cwd, std::optional<SeenFolders>& seen, Time now) {
  if (state_dir.empty() || st == nullptr) return false;
  // The common case, no new folder, only looks: nothing is copied.
  bool fresh = !seen.has_value();
  const std::string* last = nullptr;
  for (auto it = st->Sessions.begin(); !fresh && it != st->Sessions.end(); ++it) {
    const auto& s = it->second;
    if (!s || s->Cwd.empty() || (last != nullptr && *last == s->Cwd)) continue;
    fresh = !seen->contains(s->Cwd);
    last = &s->Cwd;
  }
  if (!fresh) return false;
  SeenFolders folders;
  for (const auto& [id, s] : st->Sessions) {
    if (s && !s->Cwd.empty()) folders.insert(s->Cwd);
  }
  Result<std::shared_ptr<const onboard::Selection>> cached =
      onboard::LoadSelectionCached(state_dir);
  if (!cached || !*cached || !(*cached)->Asked()) return false;

  const std::vector<onboard::Candidate> candidates = onboard::Candidates(st, cwd, now);
  bool added = false;
  // Read afresh and saved under the selection's own lock, so an answer
  // another process saves meanwhile is not lost; nothing is written when
  // no candidate is new.
  Result<onboard::Selection> saved =
      onboard::UpdateSelection(state_dir, [&](onboard::Selection& sel) -> Status {
        if (sel.Asked()) added = !sel.NoteSeen(candidates, now).empty();
        return {};
      });
  if (!saved) return false;
  seen = std::move(folders);
  return added;
}

}  // namespace kesh::places
