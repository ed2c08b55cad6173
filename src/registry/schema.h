#pragma once
// The schema of registry.db: its two numbered migrations, the additive
// tables every writable open makes sure of (the registry's own and those the
// opener's families declare, family_schema.h), the column additions that
// bring older files up to date, and the version check of read-only handles.
//
// Stateless; the caller owns the connection and serialises its use.

#include <cstdint>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "registry/family_schema.h"
#include "store/open.h"
#include "store/schema.h"

namespace kesh::store {
class Db;
}

namespace kesh::registry {

// The schema version this build writes.
inline constexpr int64_t kSchemaVersion = 2;

// A file from a newer build; the full error names both versions.
inline constexpr Sentinel kErrSchemaFromTheFuture{
    "the registry database was written by a newer Kesh", Code::kFailedPrecondition};

// The numbered migrations, ascending.
const std::vector<store::Migration>& Migrations();
// The CREATE ... IF NOT EXISTS statements run at every writable open, in
// order, each on its own: the registry's, with the families' tables among
// them in the families' order.
std::vector<std::string> AdditiveTables(const std::vector<FamilySchema>& families = {});
// The ALTER TABLE ... ADD COLUMN statements run after them, the families'
// first; an existing column is not an error.
std::vector<std::string> ColumnAdditions(const std::vector<FamilySchema>& families = {});

// Brings the file up to kSchemaVersion, each migration in its own immediate
// transaction dated by the clock. Errors: "registry: creating
// schema_version: %w", "registry: reading schema_version: %w",
// "registry: migration 002 (<name>): %w"; a newer file is refused (wrapping
// kErrSchemaFromTheFuture) and left unchanged.
[[nodiscard]] Status Migrate(store::Db& db, const Clock& clock);

// The schema steps of a writable open of the file at path: the backup
// before the first journal, Migrate, the additive tables, the column
// additions, each with the families' own.
[[nodiscard]] Status PrepareSchema(store::Db& db, const std::string& path, const Clock& clock,
                                   const std::vector<FamilySchema>& families = {});

// A read-only handle's check: the file must be at exactly kSchemaVersion.
[[nodiscard]] Status RefuseUnmigrated(store::Db& db, const std::string& path);

// The registry's open: its name, version and too-new sentinel; the caller
// adds the preparation.
store::StoreSpec StoreSpec();

}  // namespace kesh::registry
