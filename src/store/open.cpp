/*
 * Opens a store's file as a single connection or as a pool through one shared sequence: open with
 * the settings for the access mode, then check a read-only handle or prepare a writable one.
 * OpenStore and OpenPooledStore supply the two steps as lambdas, and the sequence closes the
 * handle if the second step fails. The schema version refusals are worded at the end.
 */
#include "store/open.h"

#include <fmt/format.h>

#include <utility>

#include "store/db.h"
#include "store/pool.h"
#include "store/schema.h"

namespace kesh::store {
namespace {

std::string OpeningWhat(const std::string& path, bool read_only, const StoreSpec& spec) {
  return fmt::format("{}: opening {}{}", spec.component, path,
                     read_only && spec.says_read_only ? " read-only" : "");
}

// A store's own check replaces the version comparison entirely, so it can accept an older file.
Status CheckReadOnly(Db& db, const std::string& path, const StoreSpec& spec) {
  return spec.check ? spec.check(db, path) : RefuseUnmigrated(db, path, spec);
}

// The sequence for either kind of handle: open, check or prepare, and close
// again on any failure.
template <class Conn, class OpenFn, class ReadyFn>
Result<std::unique_ptr<Conn>> OpenSequence(const std::string& path, bool read_only, const StoreSpec& spec,
                                           OpenFn open, ReadyFn ready) {
  Result<std::unique_ptr<Conn>> opened = open(read_only ? spec.read_only : spec.writable);
  if (!opened) return Fail(Wrap(std::move(opened).error(), OpeningWhat(path, read_only, spec)));
  std::unique_ptr<Conn> conn = std::move(*opened);
  // The error is passed on without the "opening" prefix, because the checks and preparations word
  // their own.
  if (Status st = ready(*conn); !st) {
    (void)conn->Close();
    return Fail(std::move(st).error());
  }
  return conn;
}

}  // namespace

Result<std::unique_ptr<Db>> OpenStore(const std::string& path, bool read_only, const StoreSpec& spec) {
  return OpenSequence<Db>(
      path, read_only, spec, [&](const OpenOptions& o) { return Db::Open(path, o); },
      [&](Db& db) -> Status {
        if (read_only) return CheckReadOnly(db, path, spec);
        // A store without a prepare function is handed over as opened, with no look at its schema
        // version.
        return spec.prepare ? spec.prepare(db) : Ok();
      });
}

Result<std::unique_ptr<Pool>> OpenPooledStore(const std::string& path, bool read_only, const StoreSpec& spec,
                                              int max) {
  return OpenSequence<Pool>(
      path, read_only, spec, [&](const OpenOptions& o) { return Pool::Open(path, o, max); },
      [&](Pool& pool) -> Status {
        // A writable pool goes to prepare_pool with no lease held here, so the preparation can
        // take its own.
        if (!read_only) return spec.prepare_pool ? spec.prepare_pool(pool) : Ok();
        // The lease goes back before a failed pool is closed.
        auto lease = pool.Acquire();
        if (!lease) return Fail(Wrap(std::move(lease).error(), OpeningWhat(path, read_only, spec)));
        // The lease is released when this lambda returns, which is before OpenSequence can call
        // Close on the pool.
        return CheckReadOnly(**lease, path, spec);
      });
}

// Needs a non-null spec.future, which is dereferenced as soon as the file is newer than the build.
Status RefuseUnmigrated(Db& db, const std::string& path, const StoreSpec& spec) {
  auto version = SchemaVersion(db);
  if (!version)
    return Fail(Wrap(std::move(version).error(),
                     fmt::format("{}: reading the schema version of {}", spec.component, path)));
  if (*version == spec.version) return Ok();
  // With spec.version 2, a file at 3 is refused here as too new, and a file at 1 falls through to
  // the refusal below. Only the newer case wraps kErrNewerSchema, so callers can tell the two
  // apart with Is.
  if (*version > spec.version) {
    return Fail(WrapAll(Code::kFailedPrecondition,
                        fmt::format("{}: {} is at schema version {} and this Kesh understands "
                                    "version {}",
                                    spec.future->text, path, *version, spec.version),
                        {Error(*spec.future), Error(kErrNewerSchema)}));
  }
  return Fail(Code::kFailedPrecondition,
              fmt::format("{}: {} is at schema version {} and this Kesh writes version {} "
                          "— a read-only handle will not migrate it; run any `kesh` command that "
                          "writes first",
                          spec.component, path, *version, spec.version));
}

// The text says "it" because no path is passed in; RefuseUnmigrated builds its own message, which
// names the file.
Error FromTheFuture(const Sentinel& future, int64_t found, int64_t understood) {
  return WrapAll(Code::kFailedPrecondition,
                 fmt::format("{}: it is at schema version {} and this Kesh understands version "
                             "{} — upgrade Kesh before opening it",
                             future.text, found, understood),
                 {Error(future), Error(kErrNewerSchema)});
}

}  // namespace kesh::store
