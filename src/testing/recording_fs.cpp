#include "testing/recording_fs.h"

namespace kesh::testing {

void RecordingFileSystem::FailOn(Step step, std::string path, Error err) {
  std::lock_guard lock(mu_);
  fail_.insert_or_assign({step, std::move(path)}, std::move(err));
}

void RecordingFileSystem::ClearFailures() {
  std::lock_guard lock(mu_);
  fail_.clear();
}

void RecordingFileSystem::Before(std::function<void(const Call&)> fn) {
  std::lock_guard lock(mu_);
  before_ = std::move(fn);
}

void RecordingFileSystem::After(std::function<void(const Call&)> fn) {
  std::lock_guard lock(mu_);
  after_ = std::move(fn);
}

int RecordingFileSystem::Count(Step step) const {
  std::lock_guard lock(mu_);
  int n = 0;
  for (const Call& c : calls_) n += c.step == step;
  return n;
}

std::vector<RecordingFileSystem::Call> RecordingFileSystem::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

void RecordingFileSystem::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

std::optional<Error> RecordingFileSystem::Enter(Call call) {
  std::function<void(const Call&)> before;
  std::optional<Error> fail;
  {
    std::lock_guard lock(mu_);
    before = before_;
    if (auto it = fail_.find({call.step, call.path}); it != fail_.end()) fail = it->second;
    calls_.push_back(call);
  }
  if (before) before(call);
  return fail;
}

void RecordingFileSystem::Leave(const Call& call) {
  std::function<void(const Call&)> after;
  {
    std::lock_guard lock(mu_);
    after = after_;
  }
  if (after) after(call);
}

Result<fs::FileInfo> RecordingFileSystem::Stat(const std::string& path) {
  Call call{Step::kStat, path, {}};
  if (auto err = Enter(call)) return Fail(std::move(*err));
  Result<fs::FileInfo> r = inner_.Stat(path);
  Leave(call);
  return r;
}

Result<std::vector<fs::DirEntry>> RecordingFileSystem::List(const std::string& dir) {
  Call call{Step::kList, dir, {}};
  if (auto err = Enter(call)) return Fail(std::move(*err));
  Result<std::vector<fs::DirEntry>> r = inner_.List(dir);
  Leave(call);
  return r;
}

Result<std::string> RecordingFileSystem::Read(const std::string& path, size_t max_bytes) {
  Call call{Step::kRead, path, {}};
  if (auto err = Enter(call)) return Fail(std::move(*err));
  Result<std::string> r = inner_.Read(path, max_bytes);
  Leave(call);
  return r;
}

Status RecordingFileSystem::Write(const std::string& path, std::string_view data, mode_t mode) {
  Call call{Step::kWrite, path, {}};
  if (auto err = Enter(call)) return Fail(std::move(*err));
  Status r = inner_.Write(path, data, mode);
  Leave(call);
  return r;
}

Status RecordingFileSystem::Rename(const std::string& from, const std::string& to) {
  Call call{Step::kRename, from, to};
  if (auto err = Enter(call)) return Fail(std::move(*err));
  Status r = inner_.Rename(from, to);
  Leave(call);
  return r;
}

}  // namespace kesh::testing
