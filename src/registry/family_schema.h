#pragma once
// FamilySchema: the tables a feature family keeps in registry.db, declared
// by the family and handed to the registry handle by whoever opens it
// (RegistryOptions::families), so the registry makes them without knowing
// the family. Every writable open runs the families' statements with the
// registry's own, in the same transaction; a reader runs none.
//
// A plain value: built once by the family, then only read.

#include <string>
#include <vector>

namespace kesh::registry {

struct FamilySchema {
  // The family's name, for the errors of its statements.
  std::string name;
  // CREATE TABLE / CREATE INDEX ... IF NOT EXISTS statements, run in order
  // at every writable open, after the registry's owner-words tables and
  // before its journal tables (where they have always stood, so a new
  // file's schema is laid out as it was).
  std::vector<std::string> tables;
  // ALTER TABLE ... ADD COLUMN statements that bring an older file's tables
  // up to date, run in order after every family's tables and before the
  // registry's own additions; a column already there is not an error.
  // Append-only: a file of any earlier build meets each one once.
  std::vector<std::string> columns;
};

}  // namespace kesh::registry
