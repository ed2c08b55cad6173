#pragma once
// UpkeepTable: the upkeep tally in registry.db, the daemon's own model
// tokens by quarter-hour UTC slot and model, a view over one Registry
// handle's connection (store.h) made by its Upkeep(). Reads work on either
// kind of handle (a reader whose file lacks the table sees no rows); writes
// fail with kErrReadOnly on a reader before the lock is taken.
//
// Threads: safe for concurrent use; every operation takes the handle's lock.
// It borrows the handle's connection and must not outlive the handle.

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "wire/records.h"

namespace kesh::registry {

class Conn;

// One row of the upkeep tally: the daemon's own model tokens in one
// quarter-hour UTC slot for one model.
struct UpkeepRow {
  Time Slot;
  std::string Model;
  wire::Tokens Tokens;
  friend bool operator==(const UpkeepRow&, const UpkeepRow&) = default;
};
// The start of the UTC quarter hour that holds t.
Time UpkeepSlot(Time t);

class UpkeepTable {
 public:
  explicit UpkeepTable(Conn& conn) : conn_(conn) {}

  // Adds to the tally, then deletes the slots before the one holding
  // keep_since (zero keeps everything) and, after that, ages the journal.
  [[nodiscard]] Status AddUpkeep(Time at, const std::map<std::string, wire::Tokens>& spent,
                           Time keep_since);
  [[nodiscard]] Status AddUpkeepRows(const std::vector<UpkeepRow>& rows, Time keep_since);
  // The slot holding since and every later one, by slot then model.
  [[nodiscard]] Result<std::vector<UpkeepRow>> Upkeep(Time since);

 private:
  Conn& conn_;
};

}  // namespace kesh::registry
