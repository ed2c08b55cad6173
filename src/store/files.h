#pragma once
// File-level helpers the stores share: telling a file that is not an SQLite
// database, moving one aside under ".corrupt" with its companions, and taking
// a one-time copy of a live database that never replaces an existing file.
// Stateless; safe for concurrent use (across processes too: see each call).

#include <string>

#include "base/error.h"
#include "base/time.h"

namespace kesh::store {

class Db;

// True when at least one byte can be read from path and its first 16 bytes
// are not the SQLite header ("SQLite format 3" and a NUL), fewer than 16
// included. A file that cannot be opened, or an empty one, counts as a
// database: only a file shown to hold something else may be moved aside.
bool NotADatabase(const std::string& path);

// Whether path could be opened with the access flags: true when it exists,
// false when it does not, an error (worded as open's) for anything else. It
// is never opened: closing any descriptor of a database file drops every
// lock this process holds on it, SQLite's included, and another process
// closing its own connection would then delete the write-ahead log a live
// connection here still writes to.
[[nodiscard]] Result<bool> Probe(const std::string& path, int flags);

// The name MoveAside would choose: path + ".corrupt", or, when something
// already exists under that name, path + ".corrupt." + the UTC time as
// YYYYMMDDTHHMMSSZ.
std::string AsideName(const std::string& path, Time now);

// Moves path aside to AsideName: the "-shm" companion, then the "-wal", then
// the file itself, each to the new name with the same suffix (a companion
// that is missing or cannot move is skipped). Returns the new name; fails
// when the file itself could not be moved, so a caller never reports a move
// that did not happen.
[[nodiscard]] Result<std::string> MoveAside(const std::string& path, Time now);

// Whether this process may quarantine a store it cannot read: move it aside
// and start an empty one. Only the daemon may, since it holds the stores
// open; a one-shot process moving a file away under it would leave the two
// writing different files. On until a process turns it off (the executable
// does, for every verb but the daemon's). Safe for concurrent use.
void SetQuarantineAllowed(bool allowed);
bool QuarantineAllowed();

// Copies db whole into dest with "VACUUM INTO", unless a file already exists
// there. The copy is made, 0600, under a temporary name in dest's folder, synced,
// and published with a hard link, so dest is either absent or complete and a
// copy another process published first is kept. Returns true when this call
// made the copy, false when dest was already there.
[[nodiscard]] Result<bool> CopyOnce(Db& db, const std::string& dest);

}  // namespace kesh::store
