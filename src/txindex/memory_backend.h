#pragma once
// A Backend kept in memory, with the registry's row rules (ids, revisions,
// conflicts, aging of samples); it imports no legacy file. Tests use it,
// with the failure and conflict switches below, to drive the Store through
// every answer a real backend can give; tools that want an index without a
// registry may use it too.
//
// Safe for concurrent use: every call takes the backend's mutex, so a test
// may inspect or change the rows while a store flushes from another thread.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "txindex/backend.h"

namespace kesh::txindex {

class MemoryBackend : public Backend {
 public:
  struct Row {
    int64_t ID = 0;
    int64_t Rev = 0;
    StatePtr State;
  };

  // A call's failure, or none. Decides each call as it comes; a test sets
  // one to fail a call, a streak of calls, or only some operations.
  using FailFn = std::function<std::optional<Error>(std::string_view op)>;

  MemoryBackend() = default;

  Status DropFiles(const std::vector<std::string>& paths) override;
  Result<std::map<std::string, Persisted>> LoadIndex(const std::string& legacy_path,
                                                     int parser_version) override;
  Result<std::map<std::string, RevMove>> PruneSamples(Time at) override;
  Result<std::vector<FileResult>> WriteFiles(const std::vector<FileWrite>& writes) override;
  // With SetSeenLater on, the rows come without their seen ids, which
  // SeenIDs ("SeenIDs") gives; otherwise the same as LoadIndex.
  Result<std::map<std::string, Persisted>> LoadIndexSeenLater(const std::string& legacy_path,
                                                              int parser_version) override;
  Result<std::vector<uint64_t>> SeenIDs(int64_t id) override;

  // --- Test controls. ---

  // Every call first asks fail (op is "DropFiles", "LoadIndex",
  // "PruneSamples" or "WriteFiles"); a returned error fails the call.
  void SetFail(FailFn fail);
  // Fails the next n calls of op ("" for any op) with err.
  void FailNext(std::string op, int n, Error err);
  // Answers WriteFiles with one result too few (a broken backend).
  void SetShortAnswers(bool on);
  // Keeps the seen ids back at the open, as the registry's tables do.
  void SetSeenLater(bool on);

  // Stores a row as another process would: a new id when the path has no
  // row, else the same id with the revision raised by one.
  void Poke(const std::string& path, FileState state);

  // What is stored; nullopt when the path has no row.
  std::optional<Row> Get(const std::string& path) const;
  size_t Size() const;
  // Calls made so far, by op; and the number of writes in each WriteFiles
  // call, in order.
  int Calls(const std::string& op) const;
  std::vector<size_t> WriteSizes() const;

 private:
  std::optional<Error> FailLocked(std::string_view op);

  mutable std::mutex mu_;
  std::map<std::string, Row> rows_;
  int64_t next_id_ = 1;
  FailFn fail_;
  std::string fail_op_;
  int fail_left_ = 0;
  std::optional<Error> fail_err_;
  bool short_answers_ = false;
  bool seen_later_ = false;
  std::map<std::string, int> calls_;
  std::vector<size_t> write_sizes_;
};

}  // namespace kesh::txindex
