// Which transcript files belong to which sessions: the owner index over the
// chains of Codex threads, one walk of the index for many owners, and a
// session's file references from its paths.
#include "engine/scan/owners.h"

#include <algorithm>

#include "config/config.h"
#include "engine/scan/transcript_reads.h"
#include "engine/scan/scan.h"
#include "registry/store.h"
#include "txindex/store.h"
#include "txread/txread.h"

namespace kesh::engine {

bool ownerIndex::addEdge(std::string_view t, std::string_view p) {
  if (auto it = parent.find(t); it != parent.end()) return it->second == p;
  parent.emplace(t, p);
  std::string_view r = p;
  if (auto it = root.find(p); it != root.end()) r = it->second;
  if (r == t) r = {};  // the edge closes a loop
  for (auto& [thread, top] : root) {
    if (top == t) top = r;
  }
  root[t] = r;
  return true;
}

namespace owners_internal {

// Whether x is among the ids walked: a scan while the walk is short, as
// chains are, and a set once it is long.
class Walk {
 public:
  void Reset() {
    ids_.clear();
    set_.clear();
  }
  bool Seen(std::string_view x) const {
    if (!set_.empty()) return set_.contains(x);
    for (std::string_view id : ids_)
      if (id == x) return true;
    return false;
  }
  void Add(std::string_view x) {
    ids_.push_back(x);
    if (!set_.empty()) {
      set_.insert(x);
    } else if (ids_.size() > kScan) {
      set_.insert(ids_.begin(), ids_.end());
    }
  }
  const std::vector<std::string_view>& ids() const { return ids_; }

 private:
  static constexpr size_t kScan = 32;
  std::vector<std::string_view> ids_;
  IDViewSet set_;
};

}  // namespace owners_internal

ThreadRoots resolveRoots(const ThreadParents& parent, const IDViewSet& twoParents) {
  ThreadRoots root;
  root.reserve(parent.size());
  owners_internal::Walk walk;
  for (const auto& [t, first] : parent) {
    if (root.contains(t)) continue;
    walk.Reset();
    std::string_view x = t, top;
    for (;;) {
      if (auto it = root.find(x); it != root.end()) {
        top = it->second;
        break;
      }
      if (walk.Seen(x) || twoParents.contains(x)) break;  // the empty top
      auto up = parent.find(x);
      if (up == parent.end()) {
        top = x;
        break;
      }
      walk.Add(x);
      x = up->second;
    }
    root.emplace(t, top);
    for (std::string_view id : walk.ids()) root.emplace(id, top);
  }
  return root;
}

std::string_view OwnerIn(const ownerIndex& index, bool codex, std::string_view thread_id,
                         std::string_view session_id) {
  if (!codex || thread_id.empty()) return session_id;
  if (auto it = index.root.find(session_id); it != index.root.end()) {
    return it->second;
  }
  return session_id;
}

namespace owners_internal {

bool CodexFile(const config::Config& cfg, const std::string& path) {
  return RuntimeOfPath(cfg, path) == "codex";
}

}  // namespace owners_internal

std::shared_ptr<const ownerIndex> EngineTranscripts::OwnerIndexLocked() {
  OwnerMemos& m = owner_memos_;
  // A build's parallel parts ask at once while it holds mu_: one of them
  // walks, the others wait and take its index.
  kesh::MutexLock build(m.build_mu);
  const uint64_t gen = n_.index->OwnerGen();
  size_t parents = 0, holds = 0;
  {
    kesh::MutexLock lock(m.patch_mu);
    if (m.owners && m.owners->gen == gen) return m.owners;
    if (m.owners) {
      parents = m.owners->parent.size();
      holds = m.owners->holds.size();
    }
  }
  auto next = std::make_shared<ownerIndex>();
  next->gen = gen;
  next->built = ++m.walks;
  next->parent.reserve(parents);
  next->holds.reserve(holds);
  n_.index->Each([&](const std::string& p, const txindex::StatePtr& fs) {
    if (!fs || fs->ThreadID.empty() || fs->SessionID.empty()) return;
    if (!owners_internal::CodexFile(*n_.cfg, p)) return;
    next->holds.push_back(fs);
    auto [it, fresh] = next->parent.try_emplace(fs->ThreadID, fs->SessionID);
    if (fresh) return;
    if (it->second != fs->SessionID) next->twoParents.insert(fs->ThreadID);
    it->second = fs->SessionID;
  });
  next->root = resolveRoots(next->parent, next->twoParents);
  kesh::MutexLock lock(m.patch_mu);
  m.owners = next;
  return next;
}

std::string EngineTranscripts::FileOwner(const std::string& path, const txindex::FileState& fs) {
  if (fs.ThreadID.empty() || !owners_internal::CodexFile(*n_.cfg, path)) return fs.SessionID;
  OwnerMemos& m = owner_memos_;
  {
    // A memo hit copies no pointer.
    kesh::MutexLock lock(m.patch_mu);
    if (m.owners && m.owners->gen == n_.index->OwnerGen()) {
      return std::string(OwnerIn(*m.owners, true, fs.ThreadID, fs.SessionID));
    }
  }
  std::shared_ptr<const ownerIndex> idx = OwnerIndexLocked();
  return std::string(OwnerIn(*idx, true, fs.ThreadID, fs.SessionID));
}

std::shared_ptr<const txindex::FileState> EngineTranscripts::BackfillLocked(
    const std::string& path, const std::function<void(txindex::FileState&)>& change) {
  txindex::Store& index = *n_.index;
  const uint64_t before = index.OwnerGen();
  // The thread id before is the one the change starts from: Update hands fn
  // the current state under the file's own lock.
  std::string thread_before;
  txindex::StatePtr made = index.Update(path, [&](txindex::FileState& f) {
    thread_before = f.ThreadID;
    change(f);
  });
  const uint64_t after = index.OwnerGen();
  if (after == before || !made) return made;
  OwnerMemos& m = owner_memos_;
  kesh::MutexLock lock(m.patch_mu);
  // Only a change that gave the file its first thread id surely moved the
  // generation itself; with nothing else between, it is the one new edge.
  if (!m.owners || m.owners->gen != before || after != before + 1 || !thread_before.empty() ||
      made->ThreadID.empty()) {
    return made;
  }
  // A handed-out index is never changed under its reader.
  if (m.owners.use_count() > 1) m.owners = std::make_shared<ownerIndex>(*m.owners);
  if (!made->SessionID.empty() && owners_internal::CodexFile(*n_.cfg, path)) {
    if (!m.owners->addEdge(made->ThreadID, made->SessionID)) return made;
    m.owners->holds.push_back(made);
  }
  m.owners->gen = after;
  return made;
}

std::map<std::string, std::vector<std::string>> EngineTranscripts::FilesByOwnerLocked(
    const std::set<std::string>* wanted) {
  std::map<std::string, std::vector<std::string>> out;
  if (wanted != nullptr && wanted->empty()) return out;
  std::shared_ptr<const ownerIndex> idx = OwnerIndexLocked();
  n_.index->Each([&](const std::string& p, const txindex::StatePtr& fs) {
    if (!fs) return;
    const std::string_view runtime = RuntimeOfPath(*n_.cfg, p);
    const std::string_view owner = OwnerIn(*idx, runtime == "codex", fs->ThreadID, fs->SessionID);
    if (owner.empty()) return;
    std::string key;
    key.reserve(runtime.size() + 1 + owner.size());
    key.append(runtime).append("|").append(owner);
    if (wanted != nullptr && !wanted->contains(key)) return;
    out[std::move(key)].push_back(p);
  });
  for (auto& [key, paths] : out) std::sort(paths.begin(), paths.end());
  return out;
}

std::vector<txread::FileRef> EngineTranscripts::SessionRefsLocked(const registry::Session& s,
                                                       const std::vector<std::string>& paths) const {
  std::vector<txread::FileRef> refs;
  const bool claude = s.Runtime == "claude_code";
  const bool codex = s.Runtime == "codex";
  for (const std::string& p : paths) {
    txindex::StatePtr fs = n_.index->Get(p);
    if (!fs) continue;
    txread::FileRef r{.Path = p, .Runtime = s.Runtime};
    if ((claude && p.find("/subagents/") != std::string::npos) || (codex && !fs->ThreadID.empty())) {
      r.Thread = fs->ThreadID.empty() ? ThreadIDFromPath(p) : fs->ThreadID;
      r.StartOrdinal = fs->ThreadStartOrdinal;
      r.Brief = fs->Brief;
      if (auto t = s.Threads.find(r.Thread); t != s.Threads.end() && !t->second.Brief.empty()) {
        r.Brief = t->second.Brief;
      }
    }
    refs.push_back(std::move(r));
  }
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

std::shared_ptr<txread::Transcript> EngineTranscripts::Load(const std::string& session_id,
                                                            const std::string& runtime,
                                                            const std::vector<txread::FileRef>& refs) {
  return TxReader().Load(session_id, runtime, refs);
}

}  // namespace kesh::engine
