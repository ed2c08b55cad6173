#pragma once
// A recording file system for tests: every call is counted and kept (its
// step and path) and then passed to an inner file system (the real one by
// default), unless the test made that step on that path fail or gave a
// hook that runs around it (to change the disk under the caller mid-step).
// Safe for concurrent use; the hook runs with no lock held.

#include <functional>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/fs.h"

namespace kesh::testing {

class RecordingFileSystem : public fs::FileSystem {
 public:
  enum class Step { kStat, kList, kRead, kWrite, kRename };
  struct Call {
    Step step;
    std::string path;  // a rename's source
    std::string to;    // a rename's target
  };

  explicit RecordingFileSystem(fs::FileSystem& inner = fs::Real()) : inner_(inner) {}

  // The step on path fails with err (until ClearFailures).
  void FailOn(Step step, std::string path, Error err);
  void ClearFailures();
  // Runs before each call reaches the inner file system (or fails), and
  // after the inner file system did it.
  void Before(std::function<void(const Call&)> fn);
  void After(std::function<void(const Call&)> fn);

  int Count(Step step) const;
  std::vector<Call> Calls() const;
  // Forgets the calls made so far (failures and the hook stay).
  void ClearCalls();

  Result<fs::FileInfo> Stat(const std::string& path) override;
  Result<std::vector<fs::DirEntry>> List(const std::string& dir) override;
  Result<std::string> Read(const std::string& path, size_t max_bytes) override;
  Status Write(const std::string& path, std::string_view data, mode_t mode) override;
  Status Rename(const std::string& from, const std::string& to) override;

 private:
  // Records the call; the error the test set for it, if any.
  std::optional<Error> Enter(Call call);
  void Leave(const Call& call);

  fs::FileSystem& inner_;
  mutable std::mutex mu_;
  // Guarded by mu_.
  std::vector<Call> calls_;
  std::map<std::pair<Step, std::string>, Error> fail_;
  std::function<void(const Call&)> before_, after_;
};

}  // namespace kesh::testing
