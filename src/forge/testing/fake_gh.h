#pragma once
// Test support: small fake `gh` executables. Each copy is a shell script in
// its own folder that logs every call (its arguments, its working folder and
// the gh variables of its environment) and answers from files the test
// queued: standard output, standard error, exit status and a pause. Its
// --version probes are logged apart and answered from their own files.
//
// GHTestEnv makes a test's gh world: the resolver reset, KESH_LIVE_GH=1,
// PATH limited to the folders the test names, no fallback folders. Restored
// when it dies. Not for concurrent set-up; the fakes themselves may be run
// from many threads at once.

#include <string>
#include <vector>

#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::outputs::ghfake {

struct FakeAnswer {
  std::string out;
  std::string err;
  int exit = 0;
  double sleep_seconds = 0;
  bool hang = false;  // never answers: sleeps until killed
};

struct FakeCall {
  std::vector<std::string> argv;  // without the program
  std::string cwd;
  std::vector<std::string> env;   // "NAME=value" of the gh variables that were set
};

class FakeGH {
 public:
  // Writes the script at <dir>/gh (dir is made when missing).
  explicit FakeGH(std::string dir);

  const std::string& dir() const { return dir_; }
  const std::string& path() const { return path_; }

  // The next call's answer; calls past the queue get the last answer queued
  // (or an empty success).
  void Answer(const FakeAnswer& a);
  // How --version answers (default: success, "gh version 2.0.0").
  void Version(const FakeAnswer& a);

  std::vector<FakeCall> Calls() const;
  int Probes() const;

 private:
  std::string dir_;
  std::string path_;
  int queued_ = 0;
};

// Writes an executable file (mode 0755) with the given bytes.
void WriteExecutable(const std::string& path, const std::string& content);

class GHTestEnv {
 public:
  GHTestEnv();
  ~GHTestEnv();
  GHTestEnv(const GHTestEnv&) = delete;
  GHTestEnv& operator=(const GHTestEnv&) = delete;

  // PATH becomes these folders joined by ":".
  void SetPath(const std::vector<std::string>& dirs);
  // A fresh folder under the test's temp folder.
  std::string Folder(const std::string& name) const;

  kesh::testing::TempDir tmp;

 private:
  kesh::testing::ScopedEnv env_;
};

}  // namespace kesh::outputs::ghfake
