#include "registry/discover.h"

#include <set>

#include "registry/ids.h"

namespace kesh::registry {

std::string TranscriptSource(const std::string& runtime) { return "transcripts:" + runtime; }

void DropOrphans(State& st, const std::vector<Discovered>& found, Time before,
                 const std::optional<std::map<std::string, bool>>& readable) {
  // A scan that found nothing is more likely a failed scan than an empty
  // machine.
  if (found.empty()) return;
  std::set<std::string> seen;
  for (const Discovered& d : found)
    if (!d.NativeID.empty()) seen.insert(SessionID(st.MachineID, d.Runtime, d.NativeID));
  std::vector<std::string> gone;
  for (const auto& [id, s] : st.Sessions) {
    if (s->Discovery != "transcript" || seen.contains(id)) continue;
    if (readable) {
      auto it = readable->find(TranscriptSource(s->Runtime));
      if (it == readable->end() || !it->second) continue;
    }
    if (s->LastActivity() < before) continue;  // left to forgetting
    gone.push_back(id);
  }
  for (const auto& id : gone) {
    st.RemoveSession(id);
    st.Touch(id);
  }
}

}  // namespace kesh::registry
