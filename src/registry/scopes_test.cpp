/*
 * Takes one registry handle through SessionFolders: scopes with no resolver set, folders recorded
 * from a transcript scan, then hook events and found transcripts joined with those records. The
 * steps build on each other, so the later expectations rest on the sessions stored and the
 * resolver set earlier.
 */
#include <gtest/gtest.h>

#include "hooks/event.h"
#include "registry/discover.h"
#include "registry/store.h"
#include "registry/testing/store_fixture.h"

namespace kesh::registry {
namespace {

class Scopes : public testutil::StoreTest {
 protected:
  Scopes() : StoreTest("state") {}
};

TEST_F(Scopes, HookFoldersAndRecordedFoldersResolveOutsideTheLock) {
  auto r = Open();
  EXPECT_FALSE(r->Folders().ResolveScopes({}).has_value());
  auto plain = r->Folders().ResolveScopes({"/w/x"});
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->at("/w/x"), "") << "no resolver: every scope is empty";

  // Three sessions over two folders, the later name first, so the result below shows both the
  // dropped duplicate and the sorting.
  std::vector<Discovered> scan = {{.Runtime = "codex", .NativeID = "n1", .Cwd = "/w/b"},
                                  {.Runtime = "codex", .NativeID = "n2", .Cwd = "/w/a"},
                                  {.Runtime = "codex", .NativeID = "n3", .Cwd = "/w/a"}};
  ASSERT_TRUE(r->Model().Update([&](State& st) { ApplyTranscripts(st, scan, FromUnix(1000)); }));
  auto cwds = r->Folders().SessionCwds();
  ASSERT_TRUE(cwds) << cwds.error().text();
  EXPECT_EQ(*cwds, (std::vector<std::string>{"/w/a", "/w/b"}));

  int calls = 0;
  // The resolver may call back into the registry: the lock is not held.
  r->SetScopeOf([&](const std::string& cwd) {
    ++calls;
    (void)r->LastJournalSeq();
    return "scope:" + cwd;
  });
  hooks::Event moved;  // its session is known from the transcript in /w/b
  moved.runtime = "codex";
  moved.session_id = "n1";
  moved.cwd = "/w/c";
  hooks::Event bare;
  bare.cwd = "/w/c";
  // The first event gives /w/c and its recorded /w/b; the last repeats /w/c and names no session,
  // so two folders remain and the resolver runs twice.
  auto scopes = r->Folders().ScopesForHooks({&moved, nullptr, &bare});
  ASSERT_TRUE(scopes);
  std::map<std::string, std::string> want = {{"/w/b", "scope:/w/b"}, {"/w/c", "scope:/w/c"}};
  EXPECT_EQ(*scopes, want);
  EXPECT_EQ(calls, 2);
  // Without a native id the first entry is dropped, folder and all; the second gives its own /w/q
  // before the recorded /w/a, in the order met, not sorted.
  EXPECT_EQ(r->Folders().CwdsForDiscovered({{.Runtime = "codex", .Cwd = "/w/z"},
                                  {.Runtime = "codex", .NativeID = "n2", .Cwd = "/w/q"}}),
            (std::vector<std::string>{"/w/q", "/w/a"}));
}

}  // namespace
}  // namespace kesh::registry
