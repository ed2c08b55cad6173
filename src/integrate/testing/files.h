#pragma once
// Small looks at files and errors that the installer's tests share.

#include <sys/stat.h>

#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "base/error.h"

namespace kesh::integrate::fixture {

inline bool Exists(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// The permission bits; fails the test when the file cannot be looked at.
inline unsigned ModeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_mode & 0777;
}

inline ino_t InodeOf(const std::string& p) {
  struct stat st {};
  EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
  return st.st_ino;
}

inline std::string ErrText(const std::optional<Error>& err) {
  return err ? err->text() : "<none>";
}

}  // namespace kesh::integrate::fixture
