#include "store/wal_gather.h"

#include <sqlite3.h>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <unordered_map>
#include "base/sync/mutex.h"


namespace kesh::store {
namespace {

constexpr const char* kVfsName = "kesh-wal-gather";
// The unix VFS writes at most 128 KiB less one byte in one call; gathered
// frames beyond this are written in more than one piece.
constexpr size_t kMaxGathered = size_t{1} << 16;
// A gathering log grows in steps of this many bytes, written as zeros.
constexpr sqlite3_int64 kGrowStep = sqlite3_int64{1} << 20;

std::atomic<long> g_log_writes{0};
std::atomic<long> g_database_writes{0};
std::atomic<long> g_log_reads{0};
thread_local int t_gathered_opens = 0;

// The default VFS, which ours wraps; set once, before ours is registered.
sqlite3_vfs* g_real = nullptr;
sqlite3_vfs* Real() { return g_real; }

struct GatherFile {
  sqlite3_file base;  // our methods
  sqlite3_file* real = nullptr;
  const char* name = nullptr;  // the database's name, for pairing
  bool log = false;
  // A main database file: its log, while open (set and cleared by the log's
  // open and close, on the connection's thread).
  GatherFile* wal = nullptr;
  // A log: its database file, and what it gathered.
  GatherFile* db = nullptr;
  bool gather = false;      // a synced commit was seen
  // A database file: a checkpoint is copying pages into it (between its
  // start and done controls). Its writes are not gathered: each must fail
  // where SQLite sees it, since SQLite may record the copy right after the
  // done control with no call on the file in between.
  bool copying = false;
  bool unsynced = false;    // written since the last sync
  bool synced = false;      // synced since the last barrier
  int failed = SQLITE_OK;   // a write at a barrier failed: every later call fails
  sqlite3_int64 at = 0;     // the file offset of gathered[0]
  std::string gathered;
  // A log: bytes the file is known to hold at least; -1 before the first
  // look.
  sqlite3_int64 size = -1;
  // A log: a block read ahead while its database file's copy runs, and the
  // offset it starts at.
  std::unique_ptr<char[]> ahead;  // kMaxGathered bytes, once used
  size_t ahead_len = 0;           // none when 0
  sqlite3_int64 ahead_at = 0;

  void Wrote(sqlite3_int64 end) {
    if (size >= 0 && end > size) size = end;
  }

  // A checkpoint's copy reads the frames it copies one page each, mostly in
  // the order they stand in the log; the frames it reads were committed
  // before it began and no writer moves them until the copy is recorded
  // (a log starts over only once it is all copied). So a read of the log
  // during the copy is served from a block read ahead, the block read anew
  // when the read falls outside it. False when the block cannot serve it
  // (the read is then made as asked).
  bool ReadAhead(void* buf, int n, sqlite3_int64 off) {
    if (n <= 0 || static_cast<size_t>(n) > kMaxGathered) return false;
    if (ahead_len == 0 || off < ahead_at ||
        off + n > ahead_at + static_cast<sqlite3_int64>(ahead_len)) {
      ahead_len = 0;
      if (!ahead) ahead.reset(new char[kMaxGathered]);
      int want = static_cast<int>(kMaxGathered);
      g_log_reads.fetch_add(1, std::memory_order_relaxed);
      int rc = real->pMethods->xRead(real, ahead.get(), want, off);
      if (rc == SQLITE_IOERR_SHORT_READ) {
        // Near the log's end: the block stops at it.
        sqlite3_int64 now = 0;
        if (real->pMethods->xFileSize(real, &now) != SQLITE_OK || now - off < n) return false;
        want = static_cast<int>(std::min(now - off, static_cast<sqlite3_int64>(want)));
        g_log_reads.fetch_add(1, std::memory_order_relaxed);
        rc = real->pMethods->xRead(real, ahead.get(), want, off);
      }
      if (rc != SQLITE_OK) return false;
      ahead_at = off;
      ahead_len = static_cast<size_t>(want);
    }
    std::memcpy(buf, ahead.get() + (off - ahead_at), static_cast<size_t>(n));
    return true;
  }

  int Flush() {
    if (gathered.empty()) return SQLITE_OK;
    (log ? g_log_writes : g_database_writes).fetch_add(1, std::memory_order_relaxed);
    int rc = real->pMethods->xWrite(real, gathered.data(), static_cast<int>(gathered.size()), at);
    if (rc == SQLITE_OK) Wrote(at + static_cast<sqlite3_int64>(gathered.size()));
    gathered.clear();
    return rc;
  }

  // A sync after a write that made the file longer waits for the file
  // system's journal (the new blocks and size); one over blocks already
  // written does not. So a log about to pass its end grows a step of zeros
  // at once, written before the frames that land in it. Zeros past the last
  // frame end the log for a reader that recovers it, as any stale frame
  // does. Only the writer, holding the log's write lock, writes the log, so
  // the size asked of the file here is not moved by anyone else; a size
  // kept from before may be (another connection wrote since), and is only
  // trusted to say the file is at least that long. Best effort: a failed
  // step leaves the frames to be written as they are.
  void Grow(sqlite3_int64 end) {
    if (size >= end) return;
    sqlite3_int64 now = 0;
    if (real->pMethods->xFileSize(real, &now) != SQLITE_OK) return;
    size = now;
    if (size >= end) return;
    static const std::string* const kZeros = new std::string(kMaxGathered, '\0');
    const sqlite3_int64 to = (end + kGrowStep - 1) / kGrowStep * kGrowStep;
    while (size < to) {
      const int n = static_cast<int>(std::min(to - size, static_cast<sqlite3_int64>(kMaxGathered)));
      if (real->pMethods->xWrite(real, kZeros->data(), n, size) != SQLITE_OK) return;
      size += n;
    }
  }
};

// Main database files by the name pointer SQLite opened them with: a log's
// open finds its database file through sqlite3_filename_database.
kesh::Mutex g_pair_mu;
std::unordered_map<const char*, GatherFile*>& Mains() KESH_REQUIRES(g_pair_mu) {
  static auto* m = new std::unordered_map<const char*, GatherFile*>();
  return *m;
}

GatherFile* Of(sqlite3_file* f) { return reinterpret_cast<GatherFile*>(f); }

// The file behind ours, with what is gathered written first.
sqlite3_file* Flushed(sqlite3_file* f, int* rc) {
  GatherFile* g = Of(f);
  *rc = g->failed != SQLITE_OK ? g->failed : g->Flush();
  return g->real;
}

int Close(sqlite3_file* f) {
  GatherFile* g = Of(f);
  int flushed = g->Flush();
  {
    kesh::MutexLock lock(g_pair_mu);
    if (g->log) {
      if (g->db) g->db->wal = nullptr;
    } else if (g->name) {
      auto it = Mains().find(g->name);
      if (it != Mains().end() && it->second == g) Mains().erase(it);
      if (g->wal) g->wal->db = nullptr;
    }
  }
  int rc = g->real->pMethods->xClose(g->real);
  g->~GatherFile();
  return flushed != SQLITE_OK ? flushed : rc;
}

int Read(sqlite3_file* f, void* buf, int n, sqlite3_int64 off) {
  GatherFile* g = Of(f);
  int rc;
  sqlite3_file* r = Flushed(f, &rc);
  if (rc != SQLITE_OK) return rc;
  if (g->log) {
    if (g->db != nullptr && g->db->copying && g->ReadAhead(buf, n, off)) return SQLITE_OK;
    g_log_reads.fetch_add(1, std::memory_order_relaxed);
  }
  return r->pMethods->xRead(r, buf, n, off);
}

int Write(sqlite3_file* f, const void* buf, int n, sqlite3_int64 off) {
  GatherFile* g = Of(f);
  if (g->failed != SQLITE_OK) return g->failed;
  if (g->log) {
    g->unsynced = true;
    g->ahead_len = 0;
  }
  if (g->log && g->gather && n > 0) {
    g->Grow(off + n);
    const bool follows =
        !g->gathered.empty() && off == g->at + static_cast<sqlite3_int64>(g->gathered.size());
    if (!follows || g->gathered.size() + static_cast<size_t>(n) > kMaxGathered) {
      if (int rc = g->Flush(); rc != SQLITE_OK) return rc;
      g->at = off;
    }
    try {
      g->gathered.append(static_cast<const char*>(buf), static_cast<size_t>(n));
    } catch (const std::bad_alloc&) {
      g->gathered.clear();
      return SQLITE_IOERR_NOMEM;
    }
    return SQLITE_OK;
  }
  int rc;
  sqlite3_file* r = Flushed(f, &rc);
  if (rc != SQLITE_OK) return rc;
  (g->log ? g_log_writes : g_database_writes).fetch_add(1, std::memory_order_relaxed);
  rc = r->pMethods->xWrite(r, buf, n, off);
  if (rc == SQLITE_OK && g->log) g->Wrote(off + n);
  return rc;
}

int Truncate(sqlite3_file* f, sqlite3_int64 size) {
  int rc;
  sqlite3_file* r = Flushed(f, &rc);
  if (rc != SQLITE_OK) return rc;
  rc = r->pMethods->xTruncate(r, size);
  Of(f)->size = rc == SQLITE_OK ? size : -1;
  Of(f)->ahead_len = 0;
  return rc;
}

int Sync(sqlite3_file* f, int flags) {
  GatherFile* g = Of(f);
  int rc;
  sqlite3_file* r = Flushed(f, &rc);
  if (rc != SQLITE_OK) return rc;
  rc = r->pMethods->xSync(r, flags);
  if (rc == SQLITE_OK && g->log) {
    g->unsynced = false;
    g->synced = true;
  }
  return rc;
}

int FileSize(sqlite3_file* f, sqlite3_int64* size) {
  int rc;
  sqlite3_file* r = Flushed(f, &rc);
  if (rc != SQLITE_OK) return rc;
  return r->pMethods->xFileSize(r, size);
}

int Lock(sqlite3_file* f, int level) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xLock(r, level);
}
int Unlock(sqlite3_file* f, int level) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xUnlock(r, level);
}
int CheckReservedLock(sqlite3_file* f, int* out) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xCheckReservedLock(r, out);
}
int FileControl(sqlite3_file* f, int op, void* arg) {
  GatherFile* g = Of(f);
  if (!g->log && op == SQLITE_FCNTL_CKPT_DONE && g->copying) {
    g->copying = false;
    if (g->wal != nullptr) {
      g->wal->ahead.reset();
      g->wal->ahead_len = 0;
    }
  }
  int rc;
  sqlite3_file* r = Flushed(f, &rc);
  if (rc != SQLITE_OK) return rc;
  if (!g->log && op == SQLITE_FCNTL_CKPT_START) {
    g->copying = true;
    if (g->wal != nullptr) g->wal->ahead_len = 0;
  }
  return r->pMethods->xFileControl(r, op, arg);
}
int SectorSize(sqlite3_file* f) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xSectorSize(r);
}
int DeviceCharacteristics(sqlite3_file* f) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xDeviceCharacteristics(r);
}
int ShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xShmMap(r, region, size, extend, out);
}
int ShmLock(sqlite3_file* f, int offset, int n, int flags) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xShmLock(r, offset, n, flags);
}
void ShmBarrier(sqlite3_file* f) {
  // A commit is shown to readers just after this barrier (the wal-index
  // header's second copy is written after it): the log's frames go first.
  // Under FULL the log's sync already wrote them.
  if (GatherFile* w = Of(f)->wal) {
    if (w->unsynced) {
      // Shown without a sync: not a FULL connection, so it stops gathering.
      w->gather = false;
      if (int rc = w->Flush(); rc != SQLITE_OK && w->failed == SQLITE_OK) w->failed = rc;
    } else if (w->synced) {
      w->gather = true;
    }
    w->synced = false;
  }
  sqlite3_file* r = Of(f)->real;
  r->pMethods->xShmBarrier(r);
}
int ShmUnmap(sqlite3_file* f, int del) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xShmUnmap(r, del);
}
int Fetch(sqlite3_file* f, sqlite3_int64 off, int n, void** out) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xFetch(r, off, n, out);
}
int Unfetch(sqlite3_file* f, sqlite3_int64 off, void* p) {
  sqlite3_file* r = Of(f)->real;
  return r->pMethods->xUnfetch(r, off, p);
}

const sqlite3_io_methods kMethods = {
    3,      Close,  Read,     Write,  Truncate,   Sync,     FileSize,
    Lock,   Unlock, CheckReservedLock, FileControl, SectorSize, DeviceCharacteristics,
    ShmMap, ShmLock, ShmBarrier, ShmUnmap, Fetch, Unfetch,
};

size_t RealOffset() { return (sizeof(GatherFile) + 15) & ~size_t{15}; }

int Open(sqlite3_vfs*, sqlite3_filename name, sqlite3_file* f, int flags, int* out_flags) {
  sqlite3_vfs* real = Real();
  auto* g = new (f) GatherFile();
  g->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(f) + RealOffset());
  g->log = (flags & SQLITE_OPEN_WAL) != 0;
  int rc = real->xOpen(real, name, g->real, flags, out_flags);
  if (rc != SQLITE_OK || g->real->pMethods == nullptr) {
    // SQLite calls no method of a file whose open failed.
    if (rc == SQLITE_OK) rc = SQLITE_CANTOPEN;
    g->~GatherFile();
    f->pMethods = nullptr;
    return rc;
  }
  if (g->real->pMethods->iVersion < 3) {
    // Ours forward the shared-memory and mapping calls unchecked.
    g->real->pMethods->xClose(g->real);
    g->~GatherFile();
    f->pMethods = nullptr;
    return SQLITE_CANTOPEN;
  }
  if (name != nullptr && (flags & (SQLITE_OPEN_MAIN_DB | SQLITE_OPEN_WAL)) != 0) {
    kesh::MutexLock lock(g_pair_mu);
    if (g->log) {
      auto it = Mains().find(sqlite3_filename_database(name));
      if (it != Mains().end() && it->second->wal == nullptr) {
        g->db = it->second;
        it->second->wal = g;
      }
    } else {
      g->name = name;
      Mains()[name] = g;
    }
  }
  g->base.pMethods = &kMethods;
  return SQLITE_OK;
}

int Delete(sqlite3_vfs*, const char* name, int sync_dir) { return Real()->xDelete(Real(), name, sync_dir); }
int Access(sqlite3_vfs*, const char* name, int flags, int* out) {
  return Real()->xAccess(Real(), name, flags, out);
}
int FullPathname(sqlite3_vfs*, const char* name, int n, char* out) {
  return Real()->xFullPathname(Real(), name, n, out);
}
void* DlOpen(sqlite3_vfs*, const char* name) { return Real()->xDlOpen(Real(), name); }
void DlError(sqlite3_vfs*, int n, char* out) { Real()->xDlError(Real(), n, out); }
void (*DlSym(sqlite3_vfs*, void* h, const char* sym))(void) { return Real()->xDlSym(Real(), h, sym); }
void DlClose(sqlite3_vfs*, void* h) { Real()->xDlClose(Real(), h); }
int Randomness(sqlite3_vfs*, int n, char* out) { return Real()->xRandomness(Real(), n, out); }
int Sleep(sqlite3_vfs*, int us) { return Real()->xSleep(Real(), us); }
int CurrentTime(sqlite3_vfs*, double* out) { return Real()->xCurrentTime(Real(), out); }
int GetLastError(sqlite3_vfs*, int n, char* out) {
  return Real()->xGetLastError ? Real()->xGetLastError(Real(), n, out) : 0;
}
int CurrentTimeInt64(sqlite3_vfs*, sqlite3_int64* out) {
  if (Real()->iVersion >= 2 && Real()->xCurrentTimeInt64) return Real()->xCurrentTimeInt64(Real(), out);
  double d = 0;
  int rc = Real()->xCurrentTime(Real(), &d);
  *out = static_cast<sqlite3_int64>(d * 86400000.0);
  return rc;
}

sqlite3_vfs* Make() {
  sqlite3_vfs* real = sqlite3_vfs_find(nullptr);
  if (real == nullptr) return nullptr;
  g_real = real;
  static sqlite3_vfs v;
  std::memset(&v, 0, sizeof v);
  v.iVersion = 2;
  v.szOsFile = static_cast<int>(RealOffset()) + real->szOsFile;
  v.mxPathname = real->mxPathname;
  v.zName = kVfsName;
  v.xOpen = Open;
  v.xDelete = Delete;
  v.xAccess = Access;
  v.xFullPathname = FullPathname;
  v.xDlOpen = DlOpen;
  v.xDlError = DlError;
  v.xDlSym = DlSym;
  v.xDlClose = DlClose;
  v.xRandomness = Randomness;
  v.xSleep = Sleep;
  v.xCurrentTime = CurrentTime;
  v.xGetLastError = GetLastError;
  v.xCurrentTimeInt64 = CurrentTimeInt64;
  if (sqlite3_vfs_register(&v, 0) != SQLITE_OK) return nullptr;
  return &v;
}

}  // namespace

GatheredOpens::GatheredOpens() { ++t_gathered_opens; }
GatheredOpens::~GatheredOpens() { --t_gathered_opens; }

const char* GatheringVfsForOpen() { return t_gathered_opens > 0 ? WalGatherVfs() : nullptr; }

const char* WalGatherVfs() {
  static sqlite3_vfs* v = Make();
  return v ? v->zName : nullptr;
}

long LogWritesForTesting() { return g_log_writes.load(); }
long DatabaseWritesForTesting() { return g_database_writes.load(); }
long LogReadsForTesting() { return g_log_reads.load(); }

}  // namespace kesh::store
