#pragma once
// The engine's transcript part: one session's transcript read through the
// engine's one reader (its files, pages, tails and fetches), the owners of
// transcript files and the credits of launches and child threads. It owns
// the reader and the owner memos and is handed the index, the stores, the
// blind-period log and the engine's main mutex, which it takes only while
// the registry session is looked up; methods whose names end in Locked
// expect that mutex held. The memos' own locks are in engine/scan/owners.h.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/sync/mutex.h"
#include "base/time.h"
#include "engine/scan/owners.h"
#include "engine/stores.h"
#include "wire/transcript.h"

namespace kesh::config {
struct Config;
}
namespace kesh::registry {
class Registry;
struct Inputs;
struct Session;
struct State;
}  // namespace kesh::registry
namespace kesh::outputs {
struct State;
}
namespace kesh::txindex {
class Store;
struct FileState;
}  // namespace kesh::txindex
namespace kesh::txread {
class Reader;
class Transcript;
struct FileRef;
}  // namespace kesh::txread

namespace kesh::engine {

// A loaded transcript and the registry session it belongs to.
struct LoadedTranscript {
  std::shared_ptr<txread::Transcript> tx;
  std::shared_ptr<const registry::Session> session;
};

class EngineTranscripts {
 public:
  // What the reads work on, each borrowed from the engine and living as
  // long as it; set once at New, before any other thread.
  struct Needs {
    Mutex* mu = nullptr;  // the engine's main mutex
    const config::Config* cfg = nullptr;
    const Clock* clock = nullptr;
    txindex::Store* index = nullptr;  // never null once opened
    registry::Registry* registry = nullptr;  // null: no registry
    OutputsHandle* outputs = nullptr;         // null: no outputs store
    BlindLog* blind = nullptr;                // null without a state folder
    // The engine's credit scopes, guarded by mu; none before a gathering.
    std::optional<creditScopes>* credit_scopes = nullptr;
    // The agent scope of a folder's working repository; "" outside one.
    std::function<std::string(const std::string& folder)> scope_of;
    // The registry's end and status inputs with the recovered ids' owners;
    // mu held.
    std::function<registry::Inputs(Time now, const registry::State& st)> status_inputs_locked;
  };

  EngineTranscripts();
  ~EngineTranscripts();
  EngineTranscripts(const EngineTranscripts&) = delete;
  EngineTranscripts& operator=(const EngineTranscripts&) = delete;
  // Tells the analysis the engine, which holds its mu_, holds this part's.
  void AssertHeld() const KESH_ASSERT_CAPABILITY(n_.mu) { n_.mu->AssertHeld(); }

  // Once, at New, before any other thread.
  void Open(Needs needs) { n_ = std::move(needs); }

  // A session's transcript, loaded now, and the registry session it belongs
  // to (a synthetic one for a child thread asked for as "codex-child:<id>"
  // or "claude-child:<id>"). Errors: an unknown session, a child thread with
  // no file (or, for a helper, under more than one parent).
  [[nodiscard]] Result<LoadedTranscript> Transcript(const std::string& session_id);
  // The transcript of these file references through the engine's one
  // reader, cached under session_id (engine/scan/owners.cpp); never null.
  std::shared_ptr<txread::Transcript> Load(const std::string& session_id, const std::string& runtime,
                                           const std::vector<txread::FileRef>& refs);
  // (owners.cpp) The transcript files of the wanted owners (the runtime
  // word "claude_code", "codex" or, for a file under neither tree, empty,
  // then "|" and the owner FileOwner gives; null: every owner), by owner
  // key, each list sorted, in one walk of the index. Files that count for
  // no session are left out. The caller holds mu_.
  std::map<std::string, std::vector<std::string>> FilesByOwnerLocked(
      const std::set<std::string>* wanted) KESH_REQUIRES(n_.mu);
  // A registry session's file references for those of paths the index
  // knows: its runtime, and for a helper thread's file the thread, start
  // ordinal and brief; the main files first, then by path; with none, one
  // reference to the session's recorded transcript path. The caller holds
  // mu_.
  std::vector<txread::FileRef> SessionRefsLocked(const registry::Session& s,
                                                 const std::vector<std::string>& paths) const
      KESH_REQUIRES(n_.mu);
  // ---- Owners of transcript files and credits (owners.cpp, credits.cpp) ----
  // A file's runtime is told by the tree its path lies in; a Codex thread
  // file is a "codex" file with a thread id.
  //
  // The owner index of the transcript index's current owner generation,
  // made by one walk when the engine holds none of it. The caller holds mu_.
  std::shared_ptr<const ownerIndex> OwnerIndexLocked() KESH_REQUIRES(n_.mu);
  // The own id of the session the file at path counts for ("" for none;
  // OwnerIn over the current owner index). The caller holds mu_.
  std::string FileOwner(const std::string& path, const txindex::FileState& fs) KESH_REQUIRES(n_.mu);
  // Runs change on the file's state through the transcript index's Update,
  // and brings the owner index forward in place when that change alone
  // moved the owner generation, by one, giving the file its first thread id
  // (an edge that contradicts a recorded one is not patched); otherwise the
  // index stays behind for the next OwnerIndexLocked to rebuild. The state
  // made. The caller holds mu_; the scan's workers may call it at once.
  std::shared_ptr<const txindex::FileState> BackfillLocked(
      const std::string& path, const std::function<void(txindex::FileState&)>& change)
      KESH_REQUIRES(n_.mu);
  // The credit scopes over the registry's current snapshot (none without a
  // registry). Without mu_: it resolves repositories.
  creditScopes CreditScopesFor();
  // The credit scope of every working folder of a session that may launch
  // credited work: one not ended, an ended Codex session that started
  // threads, or the parent of a launch with a name that is not generic.
  // Empty for a null state. Without mu_.
  creditScopes CreditScopesFrom(const registry::State* st);
  // The direct parents of every Codex thread file, memoised per owner
  // generation. Without mu_; holds the memo's own lock through its walk.
  std::shared_ptr<const codexParents> CodexThreadParents();
  // Makes sure the engine holds credit scopes: when no gathering has left
  // any, computes them (CreditScopesFor) outside mu_ and installs them
  // unless some were installed meanwhile. Takes mu_ only briefly.
  void EnsureCreditScopes();
  // The Codex threads with an owner, memoised per owner generation and
  // machine id. The caller holds mu_.
  std::shared_ptr<const codexThreadFacts> CodexThreadFactsLocked(const std::string& machine)
      KESH_REQUIRES(n_.mu);
  // The credits of every Codex thread fact, then of every launch of os
  // (which replace them on the same key), in the engine's credit scopes; a
  // launch that is no Codex launch and names no thread takes run_thread's
  // answer for its receipt (may be empty). Empty maps for a null st; no
  // launch credits for a null os. The scopes missing before any gathering
  // count as empty. The caller holds mu_.
  childCredits ChildCreditsLocked(const registry::State* st, const outputs::State* os,
                                  const RunThreadFn& run_thread) KESH_REQUIRES(n_.mu);

  // A page of events (200 unless the request gives a positive limit); a
  // negative from_seq is taken, and echoed, as 0.
  [[nodiscard]] Result<wire::TranscriptPage> TranscriptPage(const wire::TranscriptRequest& req);
  // A follow's look: the events from from_seq on (at most 2000) and where
  // the stream stands.
  [[nodiscard]] Result<wire::Tail> TranscriptTail(const std::string& session_id, int64_t from_seq);
  // The whole text of one cut field, 256 KiB a call unless the request's
  // limit says otherwise, from its offset.
  [[nodiscard]] Result<wire::FetchResult> Fetch(const wire::TranscriptRequest& req);

 private:
  struct TxRefs;
  // The reader over both trees, made at its first use.
  txread::Reader& TxReader();
  Result<TxRefs> Refs(const std::string& session_id, Time now, bool want_status);
  Status ChildRefsLocked(const registry::State& st, const std::string& session_id, size_t door,
                         TxRefs& out) KESH_REQUIRES(n_.mu);
  std::string ChildOwnerLocked(const registry::State& st, const std::string& thread)
      KESH_REQUIRES(n_.mu);
  Result<LoadedTranscript> LoadAt(const std::string& session_id, Time now, bool want_status,
                                          registry::Inputs* status);

  Needs n_;
  // The transcript reader over both trees, made at its first use.
  std::once_flag reader_once_;
  std::unique_ptr<txread::Reader> reader_;
  // The owners of transcript files and the credit memos (engine/scan/owners.h).
  OwnerMemos owner_memos_;
};

}  // namespace kesh::engine
