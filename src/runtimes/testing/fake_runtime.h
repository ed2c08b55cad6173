#pragma once
// A fake claude or codex for tests: the compiled stand-in copied into a
// folder under the runtime's name, told what to do through files beside it,
// and the calls it recorded read back.

#include <string>
#include <vector>

namespace kesh::runtimes::testing {

struct FakeCall {
  std::vector<std::string> argv;
  std::vector<std::string> env;
  std::string cwd;
  std::string stdin_data;
  std::string last_mode;  // the last-message file's mode as the child saw it

  bool HasEnv(const std::string& line) const;
  // The value of name in env, or "<unset>".
  std::string EnvOf(const std::string& name) const;
};

class FakeRuntime {
 public:
  // Copies the stand-in to dir/name; dir is made when missing.
  FakeRuntime(const std::string& dir, const std::string& name);

  const std::string& path() const { return path_; }
  const std::string& dir() const { return dir_; }

  // Writes one of its instruction files (see fake_runtime.cc).
  void Set(const std::string& file, const std::string& content) const;
  void Remove(const std::string& file) const;

  // The calls recorded so far (each complete), in order.
  std::vector<FakeCall> Calls() const;
  // Waits up to 30 s for n complete calls; false when they did not come.
  bool WaitForCalls(size_t n) const;

 private:
  std::string dir_;
  std::string path_;
};

}  // namespace kesh::runtimes::testing
