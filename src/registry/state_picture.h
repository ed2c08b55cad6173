#pragma once
// A saved copy of the registry's agents, sessions and ours marks as
// registry.db last held them, so a short-lived process reads one file
// instead of every row. The copy carries a stamp of the database (the
// journal's newest row, which every write that changes a row appends, and
// the three tables' row counts) and of the program that wrote it; it is
// used only when the stamp read now, in the same read as the load would be,
// is the same. Any other copy (damaged, cut short, of another build or
// format) is ignored. It is a cache: removing it never loses anything.
//
// Plain functions; no state, safe for concurrent use.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "base/error.h"
#include "registry/codec.h"
#include "registry/model.h"

namespace kesh::store {
class Db;
}

namespace kesh::registry::statepicture {

// The saved copy's file name in the state folder.
inline constexpr std::string_view kFileName = "registry.picture";

struct Stamp {
  std::string build;
  int64_t journal_seq = 0;
  int64_t agents = 0;
  int64_t sessions = 0;
  int64_t ours = 0;

  bool operator==(const Stamp&) const = default;
};

// The database's stamp, read inside the caller's read transaction.
[[nodiscard]] Result<Stamp> ReadStamp(store::Db& db, std::string build);

using Prints = PrintMap;

// The model fields of st (version, machine id, agents, sessions, ours marks
// and their dates) and the records' prints as loaded, with whether each is
// its record's own print (a record changed without its row is not); never
// the sessions' waits, marks or per-mutation inputs.
std::string Encode(const Stamp& stamp, const State& st, const Prints& prints);

struct Kept {
  State state;
  Prints prints;
  // Every print is its record's own: a record as kept needs no comparison.
  bool prints_own = false;
};
// The model of a copy whose stamp is want, its folder set to dir, with its
// prints; nullopt for any other bytes.
std::optional<Kept> Decode(std::string_view bytes, const Stamp& want, const std::string& dir);

}  // namespace kesh::registry::statepicture
