#pragma once
// The SQL texts of work.db's file format: the first forms of version 1, the
// listed migration steps, the table rebuilds, and the tables, indexes and
// columns added at every read-write open. Shared by the migrations and the
// additive pass so each table is written down once. Constant data.

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace kesh::work::internal {

// The newest schema version this build understands.
inline constexpr int kSchemaVersion = 20;

struct MigrationStep {
  int n = 0;
  std::string name;  // the step's purpose, shown in error texts
  std::vector<std::string> stmts;
};

// Steps 1 to 13 and 17 to 20, in that order; 14 to 16 are code.
const std::vector<MigrationStep>& Migrations();

// The CREATE statements of the tasks rebuilds of 14 and 16.
std::string TasksV14();
std::string TasksV16();
// The five task indexes every tasks rebuild recreates.
const std::vector<std::string>& TaskIndexes();
// The twelve statements of the blockers and questions rebuild of 15.
const std::vector<std::string>& Rebuild15();

// What a new file holds once its steps and the additive pass have run,
// every table and index made by them in the order they stand in the file:
// a new file is made from these at once. kNewFileVersion must stay
// kSchemaVersion; a new step changes them both.
inline constexpr int kNewFileVersion = 20;
const std::vector<std::string>& NewFileSchema();

// The 37 additive statements, in order.
const std::vector<std::string>& AdditiveStatements();
// The 19 (table, column definition) top-ups, in order.
const std::vector<std::pair<std::string, std::string>>& TopUps();

}  // namespace kesh::work::internal
