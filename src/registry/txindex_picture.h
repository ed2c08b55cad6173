#pragma once
// A saved copy of the transcript index as registry.db last held it, so a
// short-lived process reads one file instead of every index row. The copy
// carries a stamp of the tables it was read from (the journal's newest row,
// which every write of the registry appends, and the tables' largest row
// ids, which every insertion raises) and of the program that
// wrote it; it is used only when the stamp read from the database now is the
// same, and any other copy (damaged, cut short, of another build or format)
// is ignored. It is a cache: removing it never loses anything.
//
// Plain functions; no state, safe for concurrent use.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "txindex/backend.h"

namespace kesh::store {
class Db;
}

namespace kesh::registry::txpicture {

// The saved copy's file name in the state folder.
inline constexpr std::string_view kFileName = "txindex.picture";

struct Stamp {
  std::string build;
  int64_t journal_seq = 0;
  int64_t max_file_id = 0;
  int64_t max_sample_id = 0;
  int64_t max_seen_id = 0;

  bool operator==(const Stamp&) const = default;
};

// This program's identity: the inode, size and modification time of the
// running executable.
std::string BuildMark();

// The tables' stamp, read inside the caller's read transaction.
[[nodiscard]] Result<Stamp> ReadStamp(store::Db& db, std::string build);

// The bytes of a saved copy, mapped from its file where it can be: fresh
// memory to read it into costs more than the read. Only Save makes a copy,
// by renaming a new file over the old, so a mapped file never shrinks
// under its reader.
class CopyBytes {
 public:
  CopyBytes() = default;
  explicit CopyBytes(std::string read) : read_(std::move(read)) {}
  CopyBytes(const void* mapped, size_t n) : map_(mapped), n_(n) {}
  CopyBytes(CopyBytes&& o) noexcept;
  CopyBytes& operator=(CopyBytes&& o) noexcept;
  CopyBytes(const CopyBytes&) = delete;
  CopyBytes& operator=(const CopyBytes&) = delete;
  ~CopyBytes();
  std::string_view view() const {
    return map_ != nullptr ? std::string_view(static_cast<const char*>(map_), n_)
                           : std::string_view(read_);
  }

 private:
  const void* map_ = nullptr;
  size_t n_ = 0;
  std::string read_;
};

// A saved copy: a regular file, not followed through a link, of at most
// 1 GiB; nullopt for any other.
std::optional<CopyBytes> ReadCopy(const std::string& file);

// Replaces file with bytes through a temporary file and a rename, unsynced:
// a copy a crash cut short fails its check and is read past.
[[nodiscard]] Status Save(const std::string& file, std::string_view bytes);

// The rows as loaded with their seen ids left for later (Persisted::SeenLater).
std::string Encode(const Stamp& stamp, const std::map<std::string, txindex::Persisted>& rows);

// The rows of a copy whose stamp is want; nullopt for any other bytes.
std::optional<std::map<std::string, txindex::Persisted>> Decode(std::string_view bytes,
                                                               const Stamp& want);

// A whole copy's stamp and rows, whatever the stamp, for a load that
// decodes before it has read the stamp to compare; nullopt for any other
// bytes.
struct Decoded {
  Stamp stamp;
  std::map<std::string, txindex::Persisted> rows;
};
std::optional<Decoded> DecodeAny(std::string_view bytes);

}  // namespace kesh::registry::txpicture
