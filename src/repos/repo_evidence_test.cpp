#include "repos/repo_evidence.h"

#include <gtest/gtest.h>


namespace kesh::outputs {
namespace {

TEST(NotePrivateAccess, SilentByDefaultAndOncePerPathAndReason) {
  ::testing::internal::CaptureStderr();
  NotePrivateAccess("/home/someone/Documents/repo", "looking");
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");

  ProtectedFolderFn saved = ProtectedFolderCheck();
  ProtectedFolderCheck() = [](const std::string& p) {
    return p.starts_with("/home/someone/Documents/") ? std::string("Documents") : std::string();
  };
  ::testing::internal::CaptureStderr();
  NotePrivateAccess("/home/someone/Documents/repo/../repo2", "why one");
  NotePrivateAccess("/home/someone/Documents/repo2", "why one");
  NotePrivateAccess("/home/someone/Documents/repo2", "why two");
  NotePrivateAccess("/home/someone/elsewhere", "why one");
  std::string err = ::testing::internal::GetCapturedStderr();
  ProtectedFolderCheck() = saved;
  EXPECT_EQ(err,
            "kesh: reading /home/someone/Documents/repo2 \u2014 why one. That is inside your "
            "Documents folder, so macOS will ask you for access to Documents.\n"
            "kesh: reading /home/someone/Documents/repo2 \u2014 why two. That is inside your "
            "Documents folder, so macOS will ask you for access to Documents.\n");
}

}  // namespace
}  // namespace kesh::outputs
