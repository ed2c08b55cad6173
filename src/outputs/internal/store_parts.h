#pragma once
// The store's private parts shared by its two source files: the prepared
// statements and the in-memory copies. Guarded by the store's mutex.

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "journal/journal.h"
#include "outputs/state/shelves.h"
#include "outputs/store.h"
#include "store/db.h"

namespace kesh::outputs {

struct Store::Statements {
  store::Stmt data_version, meta_upsert, meta_get, meta_del, entry_upsert, entry_del, sel_meta,
      sel_all, sel_shelf, sel_spawns_of;
};

struct PubEntry {
  ShelfValue v;
  bool gone = false;
};

struct Store::Copies {
  std::unique_ptr<State> work;
  std::shared_ptr<const State> pub;
  int64_t dv = 0;
  std::map<std::string, std::unordered_map<std::string, uint64_t>, std::less<>> hashes;
  std::map<std::string, std::string, std::less<>> meta;
  std::vector<std::string> carry;
  journal::Touched touched;
  std::map<std::string, std::map<std::string, PubEntry>, std::less<>> pub_rows;
  bool pub_stale = false;
  std::map<std::string, std::map<std::string, std::string>, std::less<>> handed, handed_now;
};

namespace store_internal {

// Resets a prepared statement on every way out, so no read stays open.
class Using {
 public:
  explicit Using(store::Stmt& s) : s_(s) { s_.Reset(); }
  ~Using() { s_.Reset(); }
  store::Stmt* operator->() { return &s_; }
  store::Stmt& operator*() { return s_; }

 private:
  store::Stmt& s_;
};

}  // namespace store_internal
}  // namespace kesh::outputs
