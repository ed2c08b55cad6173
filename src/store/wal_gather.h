#pragma once
// Write-ahead-log writes gathered into one: a SQLite VFS that is the default
// one, except that the consecutive writes of a commit to a store's log (two
// per frame: its header, its page) are kept in memory and handed to the file
// as one write just before the log is synced, or, for a commit that does not
// sync, just before the commit is shown to readers (the wal-index barrier).
// The bytes, their offsets and the sync are the same, so the file and its
// durability are as before. Any other call on the log (read, size, truncate,
// close, a control) writes what is gathered first.
//
// A log gathers only once a commit was seen to sync it (synchronous FULL or
// EXTRA); a commit shown without a sync turns gathering off again until the
// next synced one.
//
// A checkpoint's copy into the database file reads the log's frames in
// blocks read ahead, between the checkpoint's start and done file controls.
// Its writes to the database file are made as asked, one a page: SQLite may
// record a copy right after its done control with no call on the file in
// between, so a gathered write failing there could not fail the copy.
//
// Thread safety: safe for concurrent use; what a log has gathered belongs
// to the connection writing it, which SQLite uses on one thread at a time.

#include <string>

namespace kesh::store {

// While one lives, the writable store connections this thread opens
// (Db::Open) gather their log writes. Opens of other threads, and the
// connections opened afterwards, are not affected.
class GatheredOpens {
 public:
  GatheredOpens();
  ~GatheredOpens();
  GatheredOpens(const GatheredOpens&) = delete;
  GatheredOpens& operator=(const GatheredOpens&) = delete;
};

// For Db::Open: the VFS name for a writable connection opened now, or
// nullptr for the default VFS.
const char* GatheringVfsForOpen();

// The registered VFS's name (registered at the first call); nullptr when
// registration failed.
const char* WalGatherVfs();

// For tests: the writes handed to log files, and to database files, and the
// reads of log files, through this VFS, in this process.
long LogWritesForTesting();
long DatabaseWritesForTesting();
long LogReadsForTesting();

}  // namespace kesh::store
