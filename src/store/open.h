#pragma once
// The one open sequence of a store's SQLite file, for every store: the
// connection (or a pool of them) with the store settings (StoreOptions),
// then for a read-only handle the check of the file's schema version (by
// default the refusal of any other version), for a writable one the store's
// own preparation (backup, migrations, its tables).
//
// Stateless; the caller owns the connection it gets.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"
#include "store/db.h"

namespace kesh::store {

class Pool;

struct StoreSpec {
  // Starts every error text: "registry", "outputs".
  std::string component;
  // The schema version this build writes.
  int64_t version = 0;
  // What the refusal of a too-new file wraps besides kErrNewerSchema; a
  // static sentinel of the store.
  const Sentinel* future = nullptr;
  // Brings a writable connection up to version; not run for a read-only
  // handle.
  std::function<Status(Db&)> prepare;
  // A pooled store's preparation, in place of prepare.
  std::function<Status(Pool&)> prepare_pool;
  // A read-only handle's check of the file; empty, RefuseUnmigrated.
  std::function<Status(Db&, const std::string& path)> check;
  // The settings of each kind of connection.
  OpenOptions writable = StoreOptions(false);
  OpenOptions read_only = StoreOptions(true);
  // A read-only handle's opening error says "opening <path> read-only".
  bool says_read_only = false;
};

// Opens path. Errors: "<component>: opening <path>: %w"; read-only,
// "<component>: reading the schema version of <path>: %w", the too-new
// refusal "<future>: <path> is at schema version N and this Kesh
// understands version M", or the older file's "a read-only handle will not
// migrate it"; writable, what prepare returns. The connection is closed on
// any failure.
[[nodiscard]] Result<std::unique_ptr<Db>> OpenStore(const std::string& path, bool read_only,
                                                    const StoreSpec& spec);

// The same sequence over a pool of up to max connections (store/pool.h):
// the check runs on the pool's first connection, prepare_pool on the pool.
[[nodiscard]] Result<std::unique_ptr<Pool>> OpenPooledStore(const std::string& path, bool read_only,
                                                            const StoreSpec& spec, int max);

// A read-only handle's check: the file must be at exactly spec.version.
[[nodiscard]] Status RefuseUnmigrated(Db& db, const std::string& path, const StoreSpec& spec);

// The refusal a store's migrations give a file at version found, above
// understood (MigrateOptions::too_new): "<future>: it is at schema version
// N and this Kesh understands version M — upgrade Kesh before opening it",
// wrapping future and kErrNewerSchema.
Error FromTheFuture(const Sentinel& future, int64_t found, int64_t understood);

}  // namespace kesh::store
