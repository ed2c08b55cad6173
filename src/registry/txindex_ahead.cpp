#include "registry/txindex_ahead.h"

#include <sys/stat.h>

#include <optional>
#include <utility>

#include "base/sync/mutex.h"

namespace kesh::registry::txpicture {
namespace {

struct Slot {
  Mutex mu;
  uint64_t last_id KESH_GUARDED_BY(mu) = 0;
  uint64_t id KESH_GUARDED_BY(mu) = 0;  // the waiting read's hold; 0: none waits
  std::string file KESH_GUARDED_BY(mu);
  std::unique_ptr<Beside<Decoded>> work KESH_GUARDED_BY(mu);
};

Slot& TheSlot() {
  // Never destroyed, so no exit takes it apart under a hold.
  static Slot* slot = new Slot;
  return *slot;
}

}  // namespace

std::unique_ptr<Beside<Decoded>> ReadBeside(const std::string& file, bool wanted) {
  return std::make_unique<Beside<Decoded>>("the transcript index copy", wanted,
                                           [file]() -> std::optional<Decoded> {
                                             std::optional<CopyBytes> bytes = ReadCopy(file);
                                             return bytes ? DecodeAny(bytes->view()) : std::nullopt;
                                           });
}

ReadAhead::ReadAhead(const std::string& file) {
  // A cold start has no copy, and its thread would only find none.
  struct stat st {};
  if (file.empty() || ::lstat(file.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return;
  std::unique_ptr<Beside<Decoded>> work = ReadBeside(file, true);
  if (!work->Started()) return;
  // Ends after the lock is let go: it may wait for its decode.
  std::unique_ptr<Beside<Decoded>> older;
  Slot& s = TheSlot();
  MutexLock lock(s.mu);
  id_ = ++s.last_id;
  s.id = id_;
  s.file = file;
  older = std::exchange(s.work, std::move(work));
}

ReadAhead::~ReadAhead() {
  if (id_ == 0) return;
  // Ends after the lock is let go, as above.
  std::unique_ptr<Beside<Decoded>> left;
  Slot& s = TheSlot();
  MutexLock lock(s.mu);
  if (s.id != id_) return;
  s.id = 0;
  s.file.clear();
  left = std::move(s.work);
}

std::unique_ptr<Beside<Decoded>> TakeReadAhead(const std::string& file) {
  Slot& s = TheSlot();
  MutexLock lock(s.mu);
  if (s.work == nullptr || s.file != file) return nullptr;
  s.id = 0;
  s.file.clear();
  return std::move(s.work);
}

}  // namespace kesh::registry::txpicture
