#pragma once
// What the work store's benchmarks share: a planted real work.db held open
// on one pooled connection, and a stop for any failure while planting.

#include <cstdlib>
#include <memory>
#include <optional>

#include "base/error.h"
#include "store/db.h"
#include "store/pool.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::work::testdata {

inline void Must(const Status& s) {
  if (!s) std::abort();
}
template <class T>
void Must(const Result<T>& r) {
  if (!r) std::abort();
}

// A fresh store in a temp folder, planted by plant through the held
// connection.
struct PlantedStore {
  kesh::testing::TempDir dir;
  std::unique_ptr<SQLite> store;
  std::optional<store::Pool::Lease> lease;
  explicit PlantedStore(void (*plant)(store::Db&)) {
    auto s = SQLite::Open(dir.Sub("work.db"));
    if (!s) std::abort();
    store = std::move(*s);
    auto c = store->core().conn();
    if (!c) std::abort();
    lease.emplace(std::move(*c));
    plant(**lease);
  }
  store::Db& db() { return **lease; }
};

}  // namespace kesh::work::testdata
