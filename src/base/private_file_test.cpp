#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/files.h"
#include "base/os/umask.h"
#include "testing/temp_dir.h"

namespace kesh {
namespace {

TEST(ReadPrivateFile, OnlyOwnFilesWithoutGroupOrOtherBits) {
  testing::TempDir dir;
  const std::string f = dir.Sub("cred.json");
  testing::WriteFile(f, "{}");
  const uid_t me = ::geteuid();
  struct Case {
    mode_t mode;
    uid_t as;
    std::string want_err;
  } cases[] = {
      {0600, me, ""},
      {0400, me, ""},
      {0640, me, "read " + f + ": mode 0640 lets other users in"},
      {0604, me, "read " + f + ": mode 0604 lets other users in"},
      {0600, me + 1,
       "read " + f + ": owned by uid " + std::to_string(me) + ", not " + std::to_string(me + 1)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want_err);
    ASSERT_EQ(::chmod(f.c_str(), c.mode), 0);
    Result<std::string> got = ReadPrivateFile(f, 100, c.as);
    if (c.want_err.empty()) {
      ASSERT_TRUE(got) << got.error().text();
      EXPECT_EQ(*got, "{}");
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().code(), Code::kPermissionDenied);
      EXPECT_EQ(got.error().text(), c.want_err);
    }
  }
  // A link to a private file is not the file.
  ASSERT_EQ(::chmod(f.c_str(), 0600), 0);
  ASSERT_EQ(::symlink(f.c_str(), dir.Sub("link").c_str()), 0);
  EXPECT_FALSE(ReadPrivateFile(dir.Sub("link"), 100, me));
}

TEST(WithUmask, ASocketIsBornPrivateAndTheUmaskComesBack) {
  testing::TempDir dir;
  const std::string path = dir.Sub("s.sock");
  const mode_t before = ::umask(022);
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, path.data(), path.size());
  int rc = -1;
  WithUmask(0177, [&] { rc = ::bind(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)); });
  ::close(fd);
  ASSERT_EQ(rc, 0);
  struct stat st {};
  ASSERT_EQ(::lstat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(::umask(before), 022u);
}

}  // namespace
}  // namespace kesh
