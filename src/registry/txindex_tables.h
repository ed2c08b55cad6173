#pragma once
// TranscriptIndexTables: the transcript index's tables in registry.db, a
// part of one Registry handle (store.h), which offers its operations
// (Registry::TranscriptIndex, Registry::TranscriptStats).
//
// Threads: safe for concurrent use; every operation takes the handle's lock.
// It borrows the handle, which owns it.

#include <cstdint>
#include <memory>

#include "base/error.h"
#include "registry/conn.h"

namespace kesh::txindex {
class Backend;
}

namespace kesh::registry {

class Conn;
struct IndexStatements;

struct TranscriptCounts {
  int64_t files = 0;
  int64_t samples = 0;  // those that belong to a file row
};

class TranscriptIndexTables {
 public:
  explicit TranscriptIndexTables(Conn& conn);
  ~TranscriptIndexTables();

  // The transcript index's backend over these tables. It borrows the
  // handle and this part's statements, which must outlive it; making it
  // takes no lock and touches no file. Its writes fail with kErrReadOnly on a reader.
  std::unique_ptr<txindex::Backend> TranscriptIndex();
  // Zero counts when the file has no index tables yet (a reader's).
  // "registry: counting the transcript index: %w".
  [[nodiscard]] Result<TranscriptCounts> TranscriptStats();

 private:
  Conn& conn_;
  // The index's statements, shared by every backend made here.
  PartStatements<IndexStatements> stmts_;
};

}  // namespace kesh::registry
