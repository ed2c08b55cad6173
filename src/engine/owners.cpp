// Which transcript files belong to which sessions: one walk of the index
// for many owners, and a session's file references from its paths.
#include <algorithm>

#include "engine/engine.h"
#include "engine/scan.h"
#include "registry/store.h"
#include "txindex/store.h"
#include "txread/txread.h"

namespace kesh::engine {

// Groups the indexed paths under keys of the form runtime, "|", session id. A null wanted takes
// every owner, while an empty set asks for none and skips the walk. Files without a state or
// outside any known runtime's folders are left out.
std::map<std::string, std::vector<std::string>> EngineTranscripts::FilesByOwnerLocked(
    const std::set<std::string>* wanted) const {
  std::map<std::string, std::vector<std::string>> out;
  if (wanted != nullptr && wanted->empty()) return out;
  e_.index_->Each([&](const std::string& p, const txindex::StatePtr& fs) {
    if (!fs) return;
    const std::string_view runtime = RuntimeOfPath(e_.cfg_, p);
    if (runtime.empty()) return;
    std::string key = std::string(runtime) + "|" + fs->SessionID;
    if (wanted != nullptr && !wanted->contains(key)) return;
    out[std::move(key)].push_back(p);
  });
  // Sorts each owner's paths so that the lists do not depend on the order of the index walk.
  for (auto& [key, paths] : out) std::sort(paths.begin(), paths.end());
  return out;
}

// Builds the references a transcript is loaded from. Paths the index no longer holds are dropped
// without an error.
std::vector<txread::FileRef> EngineTranscripts::SessionRefsLocked(const registry::Session& s,
                                                       const std::vector<std::string>& paths) const {
  std::vector<txread::FileRef> refs;
  const bool claude = s.Runtime == "claude_code";
  const bool codex = s.Runtime == "codex";
  for (const std::string& p : paths) {
    txindex::StatePtr fs = e_.index_->Get(p);
    if (!fs) continue;
    txread::FileRef r{.Path = p, .Runtime = s.Runtime};
    // Claude threads are known by their folder and Codex threads by the id in the index. A file of
    // any other runtime keeps an empty Thread and counts as a main file.
    if ((claude && p.find("/subagents/") != std::string::npos) || (codex && !fs->ThreadID.empty())) {
      // Only a Claude file can need the path here, since a Codex file gets this far only with an
      // id.
      r.Thread = fs->ThreadID.empty() ? ThreadIDFromPath(p) : fs->ThreadID;
      r.StartOrdinal = fs->ThreadStartOrdinal;
      r.Brief = fs->Brief;
      // The brief recorded with the session wins over the one from the index, unless it is empty.
      if (auto t = s.Threads.find(r.Thread); t != s.Threads.end() && !t->second.Brief.empty()) {
        r.Brief = t->second.Brief;
      }
    }
    refs.push_back(std::move(r));
  }
  // Main files go before thread files whatever their paths: a main "/z" precedes a thread "/a".
  // Within each group the path decides.
  std::stable_sort(refs.begin(), refs.end(), [](const txread::FileRef& a, const txread::FileRef& b) {
    if (a.Thread.empty() != b.Thread.empty()) return a.Thread.empty();
    return a.Path < b.Path;
  });
  // A path a hook payload recorded: the reader opens it only inside the
  // transcript trees, and lists it unreadable anywhere else.
  if (refs.empty() && !s.TranscriptPath.empty()) {
    refs.push_back(txread::FileRef{.Path = s.TranscriptPath, .Runtime = s.Runtime});
  }
  return refs;
}

// Works from the refs alone and does not consult the index here, so they can be gathered under the
// lock beforehand.
std::shared_ptr<txread::Transcript> EngineTranscripts::Load(const std::string& session_id,
                                                            const std::string& runtime,
                                                            const std::vector<txread::FileRef>& refs) {
  return TxReader().Load(session_id, runtime, refs);
}


}  // namespace kesh::engine
