#pragma once
// A temporary folder removed with everything in it when the object dies.
// Tests use it for state folders, HOMEs and repositories.

#include <string>

namespace kesh::testing {

class TempDir {
 public:
  TempDir();
  // Made in base instead of $TMPDIR or /tmp (e.g. /var/tmp, for a folder
  // the system must not take for a temporary one).
  explicit TempDir(const std::string& base);
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& path() const { return path_; }
  // path() + "/" + rel
  std::string Sub(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Removes path and everything below it, giving folders a test made
// read-only (unreadable ones included) their owner's bits back first.
// Links are removed, never followed. Errors are ignored: a test's folder
// goes as far as it can.
void RemoveTestTree(const std::string& path);

// Writes content to path (creating parent folders); aborts the test on error.
void WriteFile(const std::string& path, const std::string& content);
// The whole file; empty when it cannot be read.
std::string ReadFile(const std::string& path);

}  // namespace kesh::testing
