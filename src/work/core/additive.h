#pragma once
// How the work store's readers live with files that lack tables or columns
// added after schema version 20: telling those errors apart, the refusal a
// read-only reader gives for them, and the store's key and value settings.
// Pure functions apart from metaValue's read; safe for concurrent use.

#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::store {
class Db;
}

namespace kesh::work {

// The error's text holds "no such table" / "no such column".
bool noSuchTable(const Error& err);
bool noSuchColumn(const Error& err);

// A missing table or column becomes the refusal that the file has not yet
// been opened for writing by this Kesh; every other error stays as it is.
Error NotYetOpened(Error err);

struct MetaValue {
  std::string value;
  bool found = false;
};
// "SELECT value FROM meta WHERE key = ?": no row, or no meta table, is not
// found without error.
[[nodiscard]] Result<MetaValue> metaValue(store::Db& q, std::string_view key);

}  // namespace kesh::work
