#include "platform/xattr.h"

#include <fcntl.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::platform {
namespace {

TEST(Xattr, MarkIsSetInTheUserNamespace) {
  testing::TempDir dir;
  testing::WriteFile(dir.Sub("f"), "x");
  int fd = ::open(dir.Sub("f").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  EXPECT_FALSE(HasFileXattr(fd, "com.example.mark"));
  auto st = SetFileXattr(fd, "com.example.mark", std::string_view("\x01", 1));
  if (!st && st.error().code() == Code::kFailedPrecondition) {
    ::close(fd);
    GTEST_SKIP() << "no extended attributes here: " << st.error().text();
  }
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(HasFileXattr(fd, "com.example.mark"));
  EXPECT_FALSE(HasFileXattr(fd, "com.example.other"));
  char v[4];
  ASSERT_EQ(::getxattr(dir.Sub("f").c_str(), "user.com.example.mark", v, sizeof v), 1);
  EXPECT_EQ(v[0], '\x01');
  ::close(fd);
}

TEST(Xattr, ClosedDescriptorHasNoMark) {
  EXPECT_FALSE(HasFileXattr(-1, "com.example.mark"));
  auto st = SetFileXattr(-1, "com.example.mark", "1");
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().text().find("user.com.example.mark"), std::string::npos);
}

}  // namespace
}  // namespace kesh::platform
