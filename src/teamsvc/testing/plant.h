#pragma once
// Rows a test puts straight into a team database before sign-in exists: a
// person, a machine of theirs and a machine key (stored, as the service
// stores it, only as its SHA-256), and the changes that stop a key from
// working. Safe to call while a service runs on the same database.

#include <string>

#include "base/error.h"
#include "base/time.h"
#include "sqldb/db.h"

namespace kesh::teamsvc::testing {

struct PlantSpec {
  std::string login = "octo";
  std::string name = "Octo Cat";
  std::string machine_name = "octo-laptop";
  // Empty: made from the login ("p_" and "m_" and its hex).
  std::string person_id, machine_id;
  // Empty: "ksh_" and 64 hex digits made from the login.
  std::string key;
  Time at;  // the rows' times; zero: 2026-01-02T03:04:05Z
};

struct PlantedKey {
  std::string key, person_id, machine_id;
};

// Inserts the person (unless one with that id exists), the machine and the
// key.
[[nodiscard]] Result<PlantedKey> PlantKey(sqldb::Db& db, const PlantSpec& spec = {});
// At `at`, the wall clock's now when zero.
[[nodiscard]] Status RevokeKey(sqldb::Db& db, const std::string& key, Time at = {});
[[nodiscard]] Status MachineLeft(sqldb::Db& db, const std::string& machine_id, Time at = {});

}  // namespace kesh::teamsvc::testing
