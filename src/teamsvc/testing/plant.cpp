/*
 * Writes person, machine and key rows straight into the database and later stamps them as revoked
 * or left. Ids and keys not given in the spec are derived by hashing the login and machine name,
 * so the same spec yields the same values on every run.
 */
#include "teamsvc/testing/plant.h"

#include "base/hash.h"
#include "teamsvc/keys.h"
#include "teamsvc/stamp.h"

namespace kesh::teamsvc::testing {

Result<PlantedKey> PlantKey(sqldb::Db& db, const PlantSpec& spec) {
  const Context ctx;
  const std::string digits = Sha256Hex(spec.login);
  PlantedKey k;
  k.person_id = spec.person_id.empty() ? "p_" + digits.substr(0, 16) : spec.person_id;
  // The machine's id hashes the login and the machine name together, while the person's id hashes
  // the login alone. Planting "octo" with two machine names thus gives one person with two
  // machines and two keys. Each derived id is its prefix and 16 hex digits.
  k.machine_id = spec.machine_id.empty() ? "m_" + Sha256Hex(spec.login + "/" + spec.machine_name).substr(0, 16)
                                         : spec.machine_id;
  k.key = spec.key.empty() ? std::string(kKeyPrefix) + Sha256Hex("key:" + spec.login + "/" + spec.machine_name)
                           : spec.key;
  const std::string at = Stamp(IsZero(spec.at) ? FromUnix(1767323045) : spec.at);
  // A person already there is left untouched, so a later spec with another name doesn't change the
  // row.
  KESH_ASSIGN_OR_RETURN(sqldb::Rows have, db.Query(ctx, "SELECT id FROM people WHERE id = ?", {k.person_id}));
  if (have.rows.empty())
    KESH_TRY(db.Exec(ctx,
                     "INSERT INTO people (id, github_login, github_id, email, name, signed_in_at) "
                     "VALUES (?, ?, ?, ?, ?, ?)",
                     {k.person_id, spec.login, "1" + digits.substr(0, 6), spec.login + "@example.com", spec.name, at}));
  KESH_TRY(db.Exec(ctx,
                   "INSERT INTO machines (id, person_id, name, build, joined_at, last_seen_at) "
                   "VALUES (?, ?, ?, ?, ?, ?)",
                   {k.machine_id, k.person_id, spec.machine_name, "test", at, at}));
  KESH_TRY(db.Exec(ctx, "INSERT INTO keys (hash, machine_id, created_at) VALUES (?, ?, ?)",
                   {HashOf(k.key), k.machine_id, at}));
  return k;
}

// The key is looked up by its hash, as the table never holds the key itself. A second call
// overwrites the earlier time.
Status RevokeKey(sqldb::Db& db, const std::string& key, Time at) {
  KESH_TRY(db.Exec(Context(), "UPDATE keys SET revoked_at = ? WHERE hash = ?",
                   {Stamp(IsZero(at) ? Now() : at), HashOf(key)}));
  return Ok();
}

// Only the machine's row changes; its keys keep their own revoked_at.
Status MachineLeft(sqldb::Db& db, const std::string& machine_id, Time at) {
  KESH_TRY(db.Exec(Context(), "UPDATE machines SET left_at = ? WHERE id = ?",
                   {Stamp(IsZero(at) ? Now() : at), machine_id}));
  return Ok();
}

}  // namespace kesh::teamsvc::testing
