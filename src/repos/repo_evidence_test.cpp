#include "repos/repo_evidence.h"

#include <gtest/gtest.h>

#include "base/log.h"

namespace kesh::outputs {
namespace {

TEST(NotePrivateAccess, SilentByDefaultAndOncePerPathAndReason) {
  kesh::LogCapture captured_log;
  // No check is installed yet, so even a path under Documents logs nothing.
  NotePrivateAccess("/home/someone/Documents/repo", "looking");
  EXPECT_EQ(captured_log.Text(), "");

  ProtectedFolderFn saved = ProtectedFolderCheck();
  ProtectedFolderCheck() = [](const std::string& p) {
    return p.starts_with("/home/someone/Documents/") ? std::string("Documents") : std::string();
  };
  captured_log.Clear();
  // Cleaning turns repo/../repo2 into repo2, so the next call repeats this pair and stays silent.
  // A new reason for the same path makes the second line, and the path outside Documents adds
  // none.
  NotePrivateAccess("/home/someone/Documents/repo/../repo2", "why one");
  NotePrivateAccess("/home/someone/Documents/repo2", "why one");
  NotePrivateAccess("/home/someone/Documents/repo2", "why two");
  NotePrivateAccess("/home/someone/elsewhere", "why one");
  std::string err = captured_log.Text();
  // The check is process-wide, so it is put back before the comparison.
  ProtectedFolderCheck() = saved;
  EXPECT_EQ(err,
            "kesh: reading /home/someone/Documents/repo2 \u2014 why one. That is inside your "
            "Documents folder, so the system will ask you for access to Documents.\n"
            "kesh: reading /home/someone/Documents/repo2 \u2014 why two. That is inside your "
            "Documents folder, so the system will ask you for access to Documents.\n");
}

}  // namespace
}  // namespace kesh::outputs
