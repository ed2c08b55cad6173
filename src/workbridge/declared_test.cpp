// The file-reading readers: the folders and names declared on this machine
// and the spawn records read from outputs.db.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "outputs/store.h"
#include "registry/store.h"
#include "registry/testing/book_fixture.h"
#include "store/db.h"
#include "testing/temp_dir.h"
#include "workbridge/store_bridge.h"

namespace kesh::workbridge {
namespace {

using testing::TempDir;

// The assertion sits in a helper that returns void, so a failed write ends only this helper; the
// test carries on and fails at its own expectations.
void PutSessionIn(registry::Registry& r, const std::string& native, const std::string& cwd) {
  registry::Session s = registry::bookfix::Live(native);
  s.Cwd = cwd;
  ASSERT_TRUE(registry::bookfix::PutThrough(r, s));
}

// Six sessions cover the cases: two share folder a, b repeats a name from a, plain declares
// nothing, one has no folder and one sits in a temporary folder.
TEST(Declared, NamesWithACharterInTheSessionsFolders) {
  TempDir state;
  TempDir repos("/var/tmp");  // not a temporary folder by its name
  const std::string a = repos.Sub("a"), b = repos.Sub("b"), plain = repos.Sub("plain");
  // Only the entry with a charter path counts as declared, so nocharter must not appear among the
  // names below.
  testing::WriteFile(a + "/.kesh/agent.toml",
                     "[[agent]]\nname = \"Alpha\"\n[agent.charter]\npath = \"docs/alpha.md\"\n"
                     "[[agent]]\nname = \"nocharter\"\n");
  testing::WriteFile(b + "/.kesh/agent.toml",
                     "[[agent]]\nname = \"Alpha\"\n[agent.charter]\npath = \"a.md\"\n"
                     "[[agent]]\nname = \"beta\"\n[agent.charter]\npath = \"b.md\"\n");
  std::filesystem::create_directories(plain);
  TempDir scratch("/tmp");  // a temporary folder by its name, whatever TMPDIR says: left out
  testing::WriteFile(scratch.Sub(".kesh/agent.toml"),
                     "[[agent]]\nname = \"hidden\"\n[agent.charter]\npath = \"h.md\"\n");
  {
    auto w = registry::Registry::New(state.path());
    PutSessionIn(*w, "n1", a);
    PutSessionIn(*w, "n2", a);
    PutSessionIn(*w, "n3", b);
    PutSessionIn(*w, "n4", plain);
    PutSessionIn(*w, "n5", "");
    PutSessionIn(*w, "n6", scratch.path());
    // The writer is closed before the readers below open the same folder by its path.
    ASSERT_TRUE(w->Close());
  }
  // The temporary folders get generated names, so the expected list is sorted rather than written
  // in a fixed order. Folder a appears once despite its two sessions, and plain stays in although
  // it has no agent file.
  std::vector<std::string> want_repos = {a, b, plain};
  std::sort(want_repos.begin(), want_repos.end());
  EXPECT_EQ(declaredRepos(state.path()), want_repos);
  // Alpha is declared in both a and b but is listed once.
  EXPECT_EQ(declaredAgents(state.path()), (std::vector<std::string>{"Alpha", "beta"}));

  TempDir empty;
  EXPECT_TRUE(declaredAgents(empty.path()).empty());
}

// One parent has good records, one has a good and a bad record, and one has none, so the three
// outcomes can be told apart in a single read.
TEST(DoorSpawns, ReadsEachParentFromOutputsAndLeavesOutWhatFails) {
  TempDir state;
  {
    // The store is opened, updated and closed first because the raw inserts below need its entries
    // table.
    auto opened = outputs::Store::Open(state.path());
    ASSERT_TRUE(opened) << opened.error().text();
    ASSERT_TRUE((*opened)->Update([](outputs::State&) {}));
    ASSERT_TRUE((*opened)->Close());
  }
  auto db = store::Db::Open(state.Sub("outputs.db"), store::StoreOptions(false));
  ASSERT_TRUE(db) << db.error().text();
  // Rows go in by plain SQL so that a record of the wrong shape can be stored too.
  auto put = [&](const std::string& key, const std::string& value) {
    ASSERT_TRUE((*db)->Run("INSERT INTO entries(shelf, key, value) VALUES('spawns', ?, ?)", key, value));
  };
  // The later spawn, 10:00, goes in before the 09:00 one. The expected order r1, r2 therefore
  // cannot come from the order of insertion.
  put("r2", R"({"receipt":"r2","parent":"P","type":"alpha","at":"2026-01-01T10:00:00Z"})");
  put("r1", R"({"receipt":"r1","parent":"P","type":"alpha","at":"2026-01-01T09:00:00Z"})");
  put("q1", R"({"receipt":"q1","parent":"Q","type":"beta","at":"2026-01-01T09:00:00Z"})");
  // The receipt is a number where the other records hold text. This one row costs parent Q its
  // readable q1 as well, while P keeps both of its records.
  put("bad", R"({"receipt":5,"parent":"Q"})");

  SpawnReader read = doorSpawnsOf(state.path());
  auto got = read({"P", "Q", "nobody"});
  ASSERT_TRUE(got.contains("P"));
  std::vector<std::string> receipts;
  for (const auto& r : got["P"]) receipts.push_back(r->Receipt);
  EXPECT_EQ(receipts, (std::vector<std::string>{"r1", "r2"}));
  EXPECT_FALSE(got.contains("Q")) << "an unreadable list contributes nothing";
  EXPECT_FALSE(got.contains("nobody"));

  TempDir none;
  EXPECT_TRUE(doorSpawnsOf(none.path())({"P"}).empty());
  EXPECT_FALSE(std::filesystem::exists(none.Sub("outputs.db"))) << "a reader created the file";
}

}  // namespace
}  // namespace kesh::workbridge
