#include "base/os/lookpath.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "testing/temp_dir.h"

namespace kesh {
namespace {

TEST(LookPath, FindsExecutablesByNameOrPath) {
  testing::TempDir a, b;
  testing::WriteFile(a.Sub("tool"), "#!/bin/sh\n");  // not executable: skipped
  testing::WriteFile(b.Sub("tool"), "#!/bin/sh\n");
  ::chmod(b.Sub("tool").c_str(), 0755);
  ::mkdir(a.Sub("dir").c_str(), 0755);
  ::chmod(a.Sub("dir").c_str(), 0755);
  const std::string path = a.path() + "::" + b.path();

  struct Case {
    std::string name, path_env, want, want_err;
  } cases[] = {
      {"tool", path, b.Sub("tool"), ""},
      {"tool", a.path(), "", "exec: \"tool\": executable file not found in $PATH"},
      {"tool", "", "", "exec: \"tool\": executable file not found in $PATH"},
      {"", path, "", "exec: \"\": executable file not found in $PATH"},
      {"dir", a.path(), "", "exec: \"dir\": executable file not found in $PATH"},
      {b.Sub("tool"), "", b.Sub("tool"), ""},
      {a.Sub("tool"), path, "", a.Sub("tool") + ": not an executable file"},
      {a.Sub("gone"), path, "", "stat " + a.Sub("gone") + ": no such file or directory"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " in " + c.path_env);
    Result<std::string> got = LookPath(c.name, c.path_env);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().text(), c.want_err);
    }
  }
}

}  // namespace
}  // namespace kesh
