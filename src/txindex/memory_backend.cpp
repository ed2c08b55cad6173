/*
 * Keeps index rows in a map by path and answers loads, prunes and writes from it under one mutex.
 * Each backend operation first passes through FailLocked, which counts the call and may fail it
 * before any row is touched. States are shared with callers by pointer, so a change puts a new
 * record in the row and raises its revision instead of editing the old one. A write must name the
 * current id and revision, which is how a change made in between shows up as a conflict.
 */
#include "txindex/memory_backend.h"

#include <algorithm>
#include <utility>

namespace kesh::txindex {

// The caller holds mu_, so the fail_ callback must not call back into this backend. Failed calls
// are counted too. A FailNext streak goes before fail_, and only matching calls use it up: with op
// "WriteFiles" and n 2, a LoadIndex in between leaves the count alone.
std::optional<Error> MemoryBackend::FailLocked(std::string_view op) {
  calls_[std::string(op)]++;
  if (fail_left_ > 0 && (fail_op_.empty() || fail_op_ == op)) {
    --fail_left_;
    return fail_err_;
  }
  if (fail_) return fail_(op);
  return std::nullopt;
}

Status MemoryBackend::DropFiles(const std::vector<std::string>& paths) {
  std::lock_guard lock(mu_);
  if (auto err = FailLocked("DropFiles")) return Fail(*err);
  for (const std::string& p : paths) rows_.erase(p);
  return Ok();
}

Result<std::map<std::string, Persisted>> MemoryBackend::LoadIndex(const std::string&, int) {
  std::lock_guard lock(mu_);
  if (auto err = FailLocked("LoadIndex")) return Fail(*err);
  std::map<std::string, Persisted> out;
  for (const auto& [path, row] : rows_) out.emplace(path, Persisted{row.State, row.ID, row.Rev});
  return out;
}

Result<std::map<std::string, Persisted>> MemoryBackend::LoadIndexSeenLater(const std::string& legacy,
                                                                           int version) {
  bool later = false;
  {
    // The lock is let go before LoadIndex, which takes the same non-recursive mutex.
    std::lock_guard lock(mu_);
    later = seen_later_;
  }
  Result<std::map<std::string, Persisted>> out = LoadIndex(legacy, version);
  if (!out || !later) return out;
  for (auto& [path, p] : *out) {
    if (!p.State) continue;
    // The stored record is shared and keeps its seen ids for SeenIDs to answer from, so the ids
    // are cleared in a copy.
    auto bare = std::make_shared<FileState>(*p.State);
    bare->SeenIDs.clear();
    p.State = std::move(bare);
    p.SeenLater = true;
  }
  return out;
}

Result<std::vector<uint64_t>> MemoryBackend::SeenIDs(int64_t id) {
  std::lock_guard lock(mu_);
  if (auto err = FailLocked("SeenIDs")) return Fail(*err);
  for (const auto& [path, row] : rows_)
    if (row.ID == id) return row.State ? row.State->SeenIDs : std::vector<uint64_t>{};
  return std::vector<uint64_t>{};
}

void MemoryBackend::SetSeenLater(bool on) {
  std::lock_guard lock(mu_);
  seen_later_ = on;
}

Result<std::map<std::string, RevMove>> MemoryBackend::PruneSamples(Time at) {
  std::lock_guard lock(mu_);
  if (auto err = FailLocked("PruneSamples")) return Fail(*err);
  std::map<std::string, RevMove> out;
  for (auto& [path, row] : rows_) {
    if (!row.State) continue;
    const auto& samples = row.State->Samples;
    // The cutoff is inclusive: at 10, samples at 5 and 10 go and 15 stays. A row that loses
    // nothing keeps its record and revision.
    if (std::none_of(samples.begin(), samples.end(), [&](const Sample& s) { return s.At <= at; }))
      continue;
    FileState next = *row.State;
    std::erase_if(next.Samples, [&](const Sample& s) { return s.At <= at; });
    row.State = std::make_shared<const FileState>(std::move(next));
    out.emplace(path, RevMove{row.ID, row.Rev, row.Rev + 1});
    row.Rev++;
  }
  return out;
}

Result<std::vector<FileResult>> MemoryBackend::WriteFiles(const std::vector<FileWrite>& writes) {
  std::lock_guard lock(mu_);
  if (auto err = FailLocked("WriteFiles")) return Fail(*err);
  write_sizes_.push_back(writes.size());
  std::vector<FileResult> out;
  out.reserve(writes.size());
  // Each write sees the ones before it. Two writes of a new path, both with id 0 and revision 0,
  // store the first at revision 1 and answer the second with a conflict holding that state.
  for (const FileWrite& w : writes) {
    auto it = rows_.find(w.Path);
    const bool matches = it == rows_.end() ? (w.ID == 0 && w.Rev == 0)
                                           : (it->second.ID == w.ID && it->second.Rev == w.Rev);
    if (!matches) {
      FileResult r;
      r.Conflict = true;
      if (it != rows_.end()) {
        r.ID = it->second.ID;
        r.Rev = it->second.Rev;
        r.Current = it->second.State;
      }
      out.push_back(std::move(r));
      continue;
    }
    // Ids are not reused, so a write naming the id of a dropped row conflicts even after its path
    // is stored again.
    if (it == rows_.end()) it = rows_.emplace(w.Path, Row{next_id_++, 0, nullptr}).first;
    it->second.Rev++;
    it->second.State = w.New;
    out.push_back(FileResult{it->second.ID, it->second.Rev, false, nullptr});
  }
  // The write whose answer is removed has still been applied.
  if (short_answers_ && !out.empty()) out.pop_back();
  return out;
}

void MemoryBackend::SetFail(FailFn fail) {
  std::lock_guard lock(mu_);
  fail_ = std::move(fail);
}

void MemoryBackend::FailNext(std::string op, int n, Error err) {
  std::lock_guard lock(mu_);
  fail_op_ = std::move(op);
  fail_left_ = n;
  fail_err_ = std::move(err);
}

void MemoryBackend::SetShortAnswers(bool on) {
  std::lock_guard lock(mu_);
  short_answers_ = on;
}

void MemoryBackend::Poke(const std::string& path, FileState state) {
  std::lock_guard lock(mu_);
  if (state.Path.empty()) state.Path = path;
  auto it = rows_.find(path);
  if (it == rows_.end()) it = rows_.emplace(path, Row{next_id_++, 0, nullptr}).first;
  it->second.Rev++;
  it->second.State = std::make_shared<const FileState>(std::move(state));
}

std::optional<MemoryBackend::Row> MemoryBackend::Get(const std::string& path) const {
  std::lock_guard lock(mu_);
  auto it = rows_.find(path);
  if (it == rows_.end()) return std::nullopt;
  return it->second;
}

size_t MemoryBackend::Size() const {
  std::lock_guard lock(mu_);
  return rows_.size();
}

int MemoryBackend::Calls(const std::string& op) const {
  std::lock_guard lock(mu_);
  auto it = calls_.find(op);
  return it == calls_.end() ? 0 : it->second;
}

std::vector<size_t> MemoryBackend::WriteSizes() const {
  std::lock_guard lock(mu_);
  return write_sizes_;
}

}  // namespace kesh::txindex
