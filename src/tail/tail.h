#pragma once
// A journal tail follows one store file's `journal` table from outside the
// writers: it holds its own connection to the file and each Poll returns the
// rows appended since the last one, by any process. It also notices that
// nothing changed (one stat and one "PRAGMA data_version", no query), that
// the file was replaced by another at the same path, and that rows were
// skipped; the last two come back as a resync reason, on which the caller
// rebuilds everything the store feeds.
//
// Steppable: no thread of its own; the caller polls. Every method holds the
// tail's mutex for its whole run, so a tail may be shared between threads,
// one call at a time.

#include <sys/types.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/line_sink.h"
#include "journal/journal.h"

namespace kesh::store {
class Db;
}

namespace kesh::tail {

// No file at the path: "journal: no store file to tail: <path>".
inline constexpr Sentinel kErrNoFile{"journal: no store file to tail", Code::kNotFound};

inline constexpr std::string_view kResyncReplaced = "replaced";
inline constexpr std::string_view kResyncBehind = "behind";

struct Batch {
  std::vector<journal::Row> rows;  // in seq order
  bool more = false;               // as many rows as the limit: more may wait
  std::string resync;              // "", "replaced" or "behind"
};

class Tail {
 public:
  // Opens a tail on an existing store file: read-write, never created, busy
  // timeout 1000 ms. Errors: kErrNoFile wrapped with the path; otherwise
  // "journal: opening a tail on <path>: %w". The tail has no position yet.
  [[nodiscard]] static Result<std::unique_ptr<Tail>> Open(const std::string& path);
  ~Tail();
  Tail(const Tail&) = delete;
  Tail& operator=(const Tail&) = delete;

  // Up to `limit` new rows. The first poll (without StartAt) positions the
  // tail at the journal's newest row and returns none. A failed poll leaves
  // the position where it was.
  [[nodiscard]] Result<Batch> Poll(int limit);
  // Poll for a caller that knows the store just moved (its own commit):
  // the change counter is read inside the read of the rows instead of in a
  // read of its own before it, so the poll takes the file's read lock once.
  // Otherwise as Poll; idle polls after it still read only the counter.
  [[nodiscard]] Result<Batch> PollMoved(int limit);
  // The seq of the last row returned.
  int64_t Seq() const;
  // Sets the position, only before the tail has one (its first poll).
  void StartAt(int64_t seq);
  Status Close();

  // Calls fn with every statement run on the tail's connection (including
  // those of a reopened file). For tests that count what a poll costs.
  void SetTraceForTesting(LineSink fn);

 private:
  struct FileId {
    dev_t dev = 0;
    ino_t ino = 0;
    bool operator==(const FileId&) const = default;
  };
  Tail(std::string path, std::unique_ptr<store::Db> db, FileId id);
  static Result<std::unique_ptr<store::Db>> Connect(const std::string& path, FileId* id);
  Result<Batch> PollLocked(int limit, bool moved);

  mutable std::mutex mu_;
  const std::string path_;
  // Guarded by mu_:
  std::unique_ptr<store::Db> db_;
  FileId id_;
  bool started_ = false;
  int64_t seq_ = 0;
  int64_t dv_ = 0;
  bool dv_known_ = false;
  std::string pending_resync_;  // a replacement not yet reported
  LineSink trace_;
};

// Tail::Open.
[[nodiscard]] inline Result<std::unique_ptr<Tail>> OpenTail(const std::string& path) {
  return Tail::Open(path);
}

}  // namespace kesh::tail
