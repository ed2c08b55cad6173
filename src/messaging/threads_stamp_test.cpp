/*
 * Takes the stamp of real folders in a temporary directory before and after a thread file grows,
 * at the top of messages/ and one level down in agents/, and checks that the two values differ.
 */
#include "messaging/threads_stamp.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include "base/hash.h"
#include "testing/temp_dir.h"

namespace kesh::messaging {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

void SetMtime(const std::string& p, int64_t sec) {
  struct timeval tv[2] = {{sec, 0}, {sec, 0}};
  ASSERT_EQ(::utimes(p.c_str(), tv), 0);
}

TEST(ThreadsStamp, ZeroWithoutAFolderAndMovesWhenAThreadGrows) {
  TempDir d;
  EXPECT_EQ(ThreadsStamp(""), 0u);
  EXPECT_EQ(ThreadsStamp(d.path()), 0u);
  ASSERT_EQ(::mkdir(d.Sub("messages").c_str(), 0700), 0);
  EXPECT_EQ(ThreadsStamp(d.path()), kFnv64Offset);
  WriteFile(d.Sub("messages/agt_a.jsonl"), "{}\n");
  uint64_t one = ThreadsStamp(d.path());
  EXPECT_NE(one, kFnv64Offset);
  // The file goes from 3 bytes to 6, so the stamp moves even if both writes get the same
  // modification time.
  WriteFile(d.Sub("messages/agt_a.jsonl"), "{}\n{}\n");
  EXPECT_NE(ThreadsStamp(d.path()), one);
}

TEST(ThreadsStamp, MovesWhenAnAgentThreadGrows) {
  TempDir d;
  ASSERT_EQ(::mkdir(d.Sub("messages").c_str(), 0700), 0);
  ASSERT_EQ(::mkdir(d.Sub("messages/agents").c_str(), 0700), 0);
  std::string f = d.Sub("messages/agents/agt_fenlow.jsonl");
  WriteFile(f, "{}\n");
  SetMtime(f, 1'700'000'000);
  SetMtime(d.Sub("messages/agents"), 1'700'000'000);
  uint64_t before = ThreadsStamp(d.path());
  // An answer appended in place: the folder's own entry keeps its time.
  WriteFile(f, "{}\n{}\n");
  // With both times put back, the size is the one thing left that can change the stamp.
  SetMtime(f, 1'700'000'000);
  SetMtime(d.Sub("messages/agents"), 1'700'000'000);
  EXPECT_NE(ThreadsStamp(d.path()), before);
}

}  // namespace
}  // namespace kesh::messaging
