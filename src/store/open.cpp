#include "store/open.h"

#include <fmt/format.h>

#include <utility>

#include "store/db.h"
#include "store/schema.h"

namespace kesh::store {

Result<std::unique_ptr<Db>> OpenStore(const std::string& path, bool read_only, const StoreSpec& spec) {
  auto opened = Db::Open(path, StoreOptions(read_only));
  if (!opened)
    return Fail(Wrap(std::move(opened).error(), fmt::format("{}: opening {}", spec.component, path)));
  std::unique_ptr<Db> db = std::move(*opened);
  Status ready = read_only ? RefuseUnmigrated(*db, path, spec) : spec.prepare ? spec.prepare(*db) : Ok();
  if (!ready) {
    (void)db->Close();
    return Fail(std::move(ready).error());
  }
  return db;
}

Status RefuseUnmigrated(Db& db, const std::string& path, const StoreSpec& spec) {
  auto version = SchemaVersion(db);
  if (!version)
    return Fail(Wrap(std::move(version).error(),
                     fmt::format("{}: reading the schema version of {}", spec.component, path)));
  if (*version == spec.version) return Ok();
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

Error FromTheFuture(const Sentinel& future, int64_t found, int64_t understood) {
  return WrapAll(Code::kFailedPrecondition,
                 fmt::format("{}: it is at schema version {} and this Kesh understands version "
                             "{} — upgrade Kesh before opening it",
                             future.text, found, understood),
                 {Error(future), Error(kErrNewerSchema)});
}

}  // namespace kesh::store
