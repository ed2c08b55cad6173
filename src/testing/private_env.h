#pragma once
// Every test process runs in a private home: its own HOME, XDG folders,
// runtime settings folders and TMPDIR, in one temporary folder made before
// any test runs and removed when the process ends, so that no test reads or
// writes anything of the person who runs the suite. The variables that name
// a user's folders or files for the program (its state folder, socket,
// transcript trees) and the markers of a live coding session are cleared:
// the program then derives them from the private HOME. COLUMNS is 1000, so
// a report is laid out whole whatever terminal runs the suite. A test that
// needs its own sets its own over them; the children it starts inherit them.
//
// Not thread safe: called from main before any test runs.

#include <string>

namespace kesh::testing {

// The variable that names the private folder. A process that finds it set
// (a test binary started by a test, a death test's child) keeps the
// environment it was given instead of making another.
inline constexpr const char* kPrivateRootVar = "KESH_TEST_PRIVATE_ROOT";

class PrivateEnvironment {
 public:
  // Makes the folder under $TMPDIR (else /tmp) and points the environment
  // at it; aborts the process with a message when it cannot.
  PrivateEnvironment();
  // Removes the folder, only in the process that made it (a forked child
  // that returns through main leaves it alone).
  ~PrivateEnvironment();
  PrivateEnvironment(const PrivateEnvironment&) = delete;
  PrivateEnvironment& operator=(const PrivateEnvironment&) = delete;

  // The folder; empty when the environment was inherited.
  const std::string& root() const { return root_; }

 private:
  std::string root_;
  long owner_pid_ = 0;
};

}  // namespace kesh::testing
