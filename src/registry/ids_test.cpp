/*
 * These tests pin the exact text of the registry's ids, since a changed hash or slug rule would
 * give known sessions and agents new ids. Tables compare the pure functions with fixed values or
 * with the hash of the joined key. The machine id tests work in temporary folders and pass their
 * own hardware function, so the result does not depend on the host.
 */
#include "registry/ids.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "registry/model.h"
#include "testing/temp_dir.h"

namespace kesh::registry {
namespace {

// A 64-bit hash has 16 hex digits, so asking for 20 gives the same 16. Only one "agt_" is removed:
// "agt_agt_x" leaves "agt_x", whose "_" becomes "-". In "ü日" every byte is dropped, which leaves
// an empty slug and brings in the hash of the name.
TEST(IdentifiersTest, CheckValuesAndSlugs) {
  struct Case {
    std::string got, want;
  } cases[] = {
      {ShortHash("abc", 16), "e71fa2190541574b"},
      {ShortHash("abc", 20), "e71fa2190541574b"},
      {ShortHash("abc", 6), "e71fa2"},
      {SessionID("mac_3f2a1b", "codex", "abc"), "ses_c3d6cad1f21b"},
      // Hashed piece by piece, the same as the joined key's cut hash.
      {SessionID("", "", ""), "ses_" + ShortHash("||", 12)},
      {SessionID("mac_000001", "claude_code", "0f6e2c1a-9b7d-4e3f-8a21-5c4d3b2a1f00"),
       "ses_" + ShortHash("mac_000001|claude_code|0f6e2c1a-9b7d-4e3f-8a21-5c4d3b2a1f00", 12)},
      {AgentID("", "agt_Code Reviewer"), "agt_code-reviewer"},
      {AgentID("Acme-Widgets", "Reviewer"), "agt_reviewer@acme-widgets"},
      {AgentID("", "a  b"), "agt_a--b"},
      {AgentID("", "x/y"), "agt_xy"},
      {AgentID("", "  -Lead.Dev_1- "), "agt_lead-dev-1"},
      {AgentID("", "ü日"), "agt_" + ShortHash("ü日", 8)},
      {AgentID("my/org", "a"), "agt_a@my-org"},
      {AgentIDUnscoped("agt_agt_x"), "agt_agt-x"},
      {Slugify("a  b"), "a-b"},
      {Slugify("x/y"), "x-y"},
      {Slugify("--A//B.c--"), "a-b-c"},
      {AgentName("  agt_  Mirel "), "Mirel"},
      {AgentScopeOf("remote:github.com/acme/widgets", "Widgets", " Acme "), "acme-widgets"},
      {AgentScopeOf("remote:github.com/acme/widgets", "  ", "acme"),
       ShortHash("remote:github.com/acme/widgets", 8)},
      {AgentScopeOf("git:/home/me/w", "w", "me"), ShortHash("git:/home/me/w", 8)},
      {AgentScopeOf("", "w", "me"), ""},
  };
  // EXPECT with a trace lets the remaining rows run after a mismatch and names the row that
  // failed.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.got, c.want);
  }
}

// The id is written digit by digit in place: every nibble of the cut, for
// keys whose hashes differ in each of them, matches the joined key's hash.
TEST(IdentifiersTest, SessionIDIsTheJoinedKeysCutHash) {
  // The native part runs from 0 to 69 bytes, so the empty key part is covered as well as long
  // ones.
  for (int i = 0; i < 300; ++i) {
    const std::string native(static_cast<size_t>(i % 70), static_cast<char>('a' + i % 26));
    const std::string machine = "mac_" + std::to_string(i);
    const std::string want = "ses_" + ShortHash(machine + "|codex|" + native, 12);
    ASSERT_EQ(SessionID(machine, "codex", native), want) << i;
  }
}

// The cut is at the last "@", so "a@b@c" gives "a@b" and "c"; an id without "@" is all name, and
// the prefix may be missing.
TEST(IdentifiersTest, SplitAgentID) {
  struct Case {
    std::string id, name, scope;
  } cases[] = {
      {"agt_a@b@c", "a@b", "c"},
      {"agt_a", "a", ""},
      {"agt_rev@acme-w", "rev", "acme-w"},
      {"plain", "plain", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.id);
    auto [name, scope] = SplitAgentID(c.id);
    EXPECT_EQ(name, c.name);
    EXPECT_EQ(scope, c.scope);
  }
}

// AgentScope is a template that reads just these three members, so a local type is enough to test
// it.
struct Repo {
  std::string id, name, owner;
};

TEST(IdentifiersTest, AgentScopeOfARepositoryReference) {
  Repo r{"remote:x", "Widgets", "acme"};
  EXPECT_EQ(AgentScope(&r), "acme-widgets");
  EXPECT_EQ(AgentScope(static_cast<const Repo*>(nullptr)), "");
}

TEST(AgentByNameTest, Table) {
  // Two agents answer to "reviewer": the lookup returns the one with the lower id and a count of
  // 2, which is how a caller learns that the name was ambiguous. Blank input and a bare "agt_"
  // match nothing.
  State st;
  for (auto [id, name] :
       {std::pair{"agt_reviewer@acme", "Reviewer"}, std::pair{"agt_reviewer@other", "reviewer"},
        std::pair{"agt_mirel", "Mirel"}, std::pair{"agt_solo@x", "Solo Agent"}}) {
    Agent a;
    a.ID = id;
    a.Name = name;
    st.PutAgent(a);
  }
  struct Case {
    std::string typed;
    std::string want;  // "" for none
    int count;
  } cases[] = {
      {"   ", "", 0},
      {"agt_", "", 0},
      {"agt_mirel", "agt_mirel", 1},  // the id itself
      {" MIREL ", "agt_mirel", 1},    // "agt_" + key
      {"reviewer", "agt_reviewer@acme", 2},
      {"solo agent", "agt_solo@x", 1},  // by the name
      {"solo", "agt_solo@x", 1},        // by the slug of the id
      {"nobody", "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.typed);
    auto [a, n] = st.AgentByName(c.typed);
    EXPECT_EQ(n, c.count);
    EXPECT_EQ(a ? a->ID : "", c.want);
  }
}

// The mask leaves the permission bits without the file type. When stat fails the zeroed struct
// gives 0, so the caller's comparison fails too.
mode_t IdsModeOf(const std::string& path) {
  struct stat sb {};
  EXPECT_EQ(stat(path.c_str(), &sb), 0) << path;
  return sb.st_mode & 0777;
}

TEST(MachineIDTest, CreatedOnceThenRead) {
  testing::TempDir tmp;
  const std::string dir = tmp.Sub("state/kesh");
  std::string hw = "uuid-1";
  // Captures hw by reference, so changing hw below acts as a changed platform identity.
  auto hardware = [&] { return hw; };
  const std::string first = MachineID(dir, false, hardware);
  EXPECT_EQ(first, "mac_" + ShortHash("uuid-1", 6));
  EXPECT_EQ(testing::ReadFile(dir + "/machine-id"), first);  // no line end
  EXPECT_EQ(IdsModeOf(dir + "/machine-id"), 0600u);
  EXPECT_EQ(IdsModeOf(dir), 0700u);
  hw = "uuid-2";  // the file wins over a changed platform identity
  EXPECT_EQ(MachineID(dir, false, hardware), first);
  // A read-only call still reads the file; it only refrains from writing one.
  EXPECT_EQ(MachineID(dir, true, hardware), first);
}

TEST(MachineIDTest, ReadsTheFileTrimmed) {
  testing::TempDir tmp;
  testing::WriteFile(tmp.Sub("machine-id"), "mac_abcdef\n");
  EXPECT_EQ(MachineID(tmp.path(), false, [] { return std::string("x"); }), "mac_abcdef");
  testing::WriteFile(tmp.Sub("machine-id"), " \n");  // blank: derived and rewritten
  EXPECT_EQ(MachineID(tmp.path(), false, [] { return std::string("x"); }),
            "mac_" + ShortHash("x", 6));
  EXPECT_EQ(testing::ReadFile(tmp.Sub("machine-id")), "mac_" + ShortHash("x", 6));
}

TEST(MachineIDTest, ReadOnlyDerivesEveryTimeAndWritesNothing) {
  testing::TempDir tmp;
  const std::string dir = tmp.Sub("never");
  int calls = 0;
  // The counter makes each derivation differ, so the second id shows that the first was not stored
  // anywhere.
  auto hardware = [&] { return "hw-" + std::to_string(++calls); };
  EXPECT_EQ(MachineID(dir, true, hardware), "mac_" + ShortHash("hw-1", 6));
  EXPECT_EQ(MachineID(dir, true, hardware), "mac_" + ShortHash("hw-2", 6));
  struct stat sb {};
  EXPECT_NE(stat(dir.c_str(), &sb), 0);  // not even the folder was made
}

// The fallback holds at least the "|" and a time, even when the host name cannot be read.
TEST(MachineIDTest, HardwareUUIDIsNeverEmpty) { EXPECT_FALSE(HardwareUUID().empty()); }

}  // namespace
// The working folder is moved to an empty one, where a file written under a relative path would
// show up.
TEST(MachineIDTest, NoStateFolderWritesNothingInTheWorkingFolder) {
  testing::TempDir tmp;
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(tmp.path().c_str()), 0);
  std::string id = MachineID("", false, [] { return std::string("x"); });
  // Looked up while still in the temporary folder. The checks on the results wait until the old
  // folder is restored, so their failure cannot leave later tests running in a folder that is
  // gone.
  bool written = access("machine-id", F_OK) == 0;
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(id, "mac_" + ShortHash("x", 6));
  EXPECT_FALSE(written);
}

}  // namespace kesh::registry
