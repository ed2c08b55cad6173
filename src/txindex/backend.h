#pragma once
// Where the transcript index is made durable. The registry implements it
// over its transcript tables in registry.db; MemoryBackend (memory_backend.h)
// is the in-process one tests and tools use. The Store calls a backend from
// one thread at a time (under its flush mutex), so an implementation needs
// no locking of its own for the Store's sake.
//
// Rows carry an id and a revision. A write names the id and revision it
// believes are stored; the backend applies it only when they match (and then
// raises the revision by one), else answers a conflict with what it holds.
// That is how two processes sharing one registry never overwrite each
// other's newer state: the backend's state wins and the loser rereads.

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "txindex/state.h"

namespace kesh::txindex {

// The parser version this program reads transcripts with; a stored index
// of another version is reset by the backend.
inline constexpr int kParserVersion = 2;

// What the backend holds for one path.
struct Persisted {
  StatePtr State;  // may be null: a row without a state
  int64_t ID = 0;  // the backend's row id
  int64_t Rev = 0;  // the backend's revision of that row
  // The row's seen ids were left out of State (which holds none); SeenIDs
  // gives them when a change needs them.
  bool SeenLater = false;
};

// One file to write.
struct FileWrite {
  std::string Path;
  int64_t ID = 0;   // 0 with Rev 0: the writer believes no row exists
  int64_t Rev = 0;  // the revision the writer believes is stored
  StatePtr Old;     // the persisted state, possibly null
  StatePtr New;     // the state to store, never null
};

// The backend's answer for one write.
struct FileResult {
  int64_t ID = 0;
  int64_t Rev = 0;        // after the write (or the stored one on a conflict)
  bool Conflict = false;  // nothing written: the row was not at the expected revision
  StatePtr Current;       // on a conflict, the stored state (possibly null)
};

// A row whose samples the backend aged.
struct RevMove {
  int64_t ID = 0;
  int64_t Old = 0;
  int64_t New = 0;
};

class Backend {
 public:
  virtual ~Backend() = default;

  // Removes the rows of these paths (paths without a row are ignored).
  [[nodiscard]] virtual Status DropFiles(const std::vector<std::string>& paths) = 0;

  // The stored index, by path. legacy_path names the legacy index file the
  // registry imports once; parser_version is kParserVersion. A failure means
  // the store runs detached and tries again later.
  [[nodiscard]] virtual Result<std::map<std::string, Persisted>> LoadIndex(
      const std::string& legacy_path, int parser_version) = 0;

  // LoadIndex, except that the backend may leave each row's seen ids out
  // (Persisted::SeenLater): most rows are never read again, and a look at
  // the index needs none. By default the same as LoadIndex.
  [[nodiscard]] virtual Result<std::map<std::string, Persisted>> LoadIndexSeenLater(
      const std::string& legacy_path, int parser_version) {
    return LoadIndex(legacy_path, parser_version);
  }

  // The seen ids of the row with this id, in the order stored; asked only
  // for a row loaded with SeenLater.
  [[nodiscard]] virtual Result<std::vector<uint64_t>> SeenIDs(int64_t id) {
    (void)id;
    return Fail(Error(Code::kInternal, "txindex: this backend loads every seen id with its row"));
  }

  // Removes the samples at or before `at`, raises by one the revision of
  // every row that lost samples, and answers those rows by path.
  [[nodiscard]] virtual Result<std::map<std::string, RevMove>> PruneSamples(Time at) = 0;

  // Applies each write whose row is at the id and revision it names, in
  // order; exactly one result per write, in the same order.
  [[nodiscard]] virtual Result<std::vector<FileResult>> WriteFiles(
      const std::vector<FileWrite>& writes) = 0;

  // At the close: a backend that keeps a copy of its rows for the next
  // process's load may make it anew of rows(), what the store believes is
  // stored. By default nothing is kept.
  virtual void KeepCopy(const std::function<std::map<std::string, Persisted>()>& rows) {
    (void)rows;
  }
};

}  // namespace kesh::txindex
