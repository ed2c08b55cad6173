#include "tail/tail.h"

#include <sys/stat.h>

#include <cerrno>

#include "base/files.h"
#include "store/db.h"

namespace kesh::tail {
namespace {

constexpr std::chrono::milliseconds kBusyTimeout{1000};

Error OpenError(const std::string& path, Error inner) {
  return Wrap(std::move(inner), "journal: opening a tail on " + path);
}

}  // namespace

Tail::Tail(std::string path, std::unique_ptr<store::Db> db, FileId id)
    : path_(std::move(path)), db_(std::move(db)), id_(id) {}

Tail::~Tail() = default;

Result<std::unique_ptr<store::Db>> Tail::Connect(const std::string& path, FileId* id) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) {
    int err = errno;
    if (err == ENOENT)
      return Fail(Error(Code::kNotFound, std::string(kErrNoFile.text) + ": " + path)
                      .WithSentinel(kErrNoFile));
    return Fail(OpenError(path, PathError("stat", path, err)));
  }
  // The identity is taken before the open: a file swapped in between is then
  // seen as a replacement at the next poll, never missed.
  *id = FileId{st.st_dev, st.st_ino};
  store::OpenOptions o;
  o.mode = store::OpenMode::kReadWrite;  // never create the store
  o.busy_timeout = kBusyTimeout;
  o.store_settings = false;  // a follower must not change the file's mode
  o.map_reads = false;       // others' commits would remap the file at each poll
  auto db = store::Db::Open(path, o);
  if (!db) return Fail(OpenError(path, std::move(db).error()));
  return std::move(*db);
}

Result<std::unique_ptr<Tail>> Tail::Open(const std::string& path) {
  FileId id;
  KESH_ASSIGN_OR_RETURN(auto db, Connect(path, &id));
  return std::unique_ptr<Tail>(new Tail(path, std::move(db), id));
}

Result<Batch> Tail::Poll(int limit) {
  std::lock_guard lock(mu_);
  return PollLocked(limit, false);
}

Result<Batch> Tail::PollMoved(int limit) {
  std::lock_guard lock(mu_);
  return PollLocked(limit, true);
}

Result<Batch> Tail::PollLocked(int limit, bool moved) {
  if (!db_) return Fail(Code::kFailedPrecondition, "journal: tail: closed");
  Batch batch;

  struct stat st;
  if (::stat(path_.c_str(), &st) == 0 && FileId{st.st_dev, st.st_ino} != id_) {
    FileId id;
    // A failed reopen keeps the old connection; the next poll tries again.
    KESH_ASSIGN_OR_RETURN(auto db, Connect(path_, &id));
    (void)db_->Close();
    db_ = std::move(db);
    if (trace_) db_->SetTrace(trace_);
    id_ = id;
    started_ = false;
    seq_ = 0;
    dv_known_ = false;
    // Kept until a poll succeeds, so a failure later in this poll cannot
    // swallow the replacement.
    pending_resync_ = std::string(kResyncReplaced);
  }
  batch.resync = pending_resync_;
  // A file that is gone for the moment is read through the open connection.

  // Read inside the rows' read transaction, the counter names the very
  // snapshot the rows come from; a commit after it moves the counter.
  const bool check_first = !moved || !started_;
  Result<int64_t> dv = 0;
  if (check_first) {
    dv = db_->QueryInt64("PRAGMA data_version");
    if (!dv) return Fail(Wrap(std::move(dv).error(), "journal: tail: reading data_version"));
    if (started_ && dv_known_ && *dv == dv_) {
      pending_resync_.clear();
      return batch;
    }
  }

  auto tx = db_->BeginRead();
  if (!tx) return Fail(Wrap(std::move(tx).error(), "journal: tail"));
  if (!check_first) {
    dv = db_->QueryInt64("PRAGMA data_version");
    if (!dv) return Fail(Wrap(std::move(dv).error(), "journal: tail: reading data_version"));
  }
  if (!started_) {
    // A new tail starts at the end of the journal.
    KESH_ASSIGN_OR_RETURN(int64_t last, journal::Last(*db_));
    seq_ = last;
    started_ = true;
    dv_ = *dv;
    dv_known_ = true;
    pending_resync_.clear();
    return batch;
  }
  KESH_ASSIGN_OR_RETURN(batch.rows, journal::Read(*db_, seq_, limit));
  batch.more = limit > 0 && batch.rows.size() == static_cast<size_t>(limit);
  if (!batch.rows.empty()) {
    if (seq_ > 0 && batch.rows.front().seq != seq_ + 1) batch.resync = std::string(kResyncBehind);
    seq_ = batch.rows.back().seq;
  }
  dv_ = *dv;
  // A full batch, or a poll that asked for no rows, is followed by another
  // read even when nothing new commits.
  dv_known_ = !batch.more && limit > 0;
  pending_resync_.clear();
  return batch;
}

int64_t Tail::Seq() const {
  std::lock_guard lock(mu_);
  return seq_;
}

void Tail::StartAt(int64_t seq) {
  std::lock_guard lock(mu_);
  if (started_) return;
  seq_ = seq;
  started_ = true;
}

Status Tail::Close() {
  std::lock_guard lock(mu_);
  if (!db_) return Ok();
  Status st = db_->Close();
  db_.reset();
  return st;
}

void Tail::SetTraceForTesting(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(mu_);
  trace_ = std::move(fn);
  if (db_) db_->SetTrace(trace_);
}

}  // namespace kesh::tail
