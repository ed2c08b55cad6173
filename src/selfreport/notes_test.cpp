/*
 * Covers the choice of note for a call, the credit that follows from it, and the scope of a
 * folder. Notes are written to a temporary state folder in the form the hooks read, and counting
 * the files left shows whether one was consumed. The credit tests use first a stub scope resolver
 * and then real checkouts; the stub is shared by the process, so it has to be removed before the
 * later tests run.
 */
#include "selfreport/notes.h"

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "base/json_record.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::selfreport {
namespace {

constexpr const char* kNative = "cc-parent";

// A call note as the hook intake files it.
void File(const std::string& state, const std::string& door, const std::string& tool_use,
          bool exact, Time at, const std::string& thread, int ordinal = 1) {
  hooks::SubagentClaim c;
  c.session_id = kNative;
  c.thread_id = thread;
  c.thread_type = "type-" + thread;
  c.tool = door;
  c.at = at;
  c.tool_use_id = tool_use;
  c.exact = exact;
  auto text = json::Encode(c);
  ASSERT_TRUE(text);
  // The path is built from door, tool use, ordinal and time, which keeps several notes for one
  // session apart.
  testing::WriteFile(hooks::CallNotePath(state, kNative, door, tool_use, ordinal, at), *text);
}

size_t NoteFiles(const std::string& state) {
  size_t n = 0;
  // With the error code, a folder that does not exist counts as 0 files instead of throwing.
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(state + "/subagent-claims", ec)) {
    (void)e;
    ++n;
  }
  return n;
}

TEST(CallerNote, TheFourSourcesInOrder) {
  const Time now = FromUnix(1'760'000'000);
  // Has a session but no helper thread, so it counts as a Codex caller that has no note of its
  // own.
  const RuntimeCaller codex_root{"0199a213-81c0-7800-8aa1-bbab2a035a53", "", "", true};
  const RuntimeCaller tool_use{"", "", "toolu_B", true};
  const RuntimeCaller server{"", "", "", true};

  struct Case {
    const char* name;
    const RuntimeCaller* caller;
    std::string want_thread;  // empty: none
  };
  const std::vector<Case> cases = {
      {"a Codex root call takes no note on disk", &codex_root, ""},
      {"the exact tool-use note, not an older one", &tool_use, "b"},
      {"the tool server takes the oldest fresh note, tied or not", &server, "a"},
      {"a shell takes only untied notes", nullptr, "c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh folder for each row, since taking a note changes what the next row would find.
    testing::TempDir dir;
    const std::string state = dir.path();
    // Ages of 120, 60 and 30 seconds make a the oldest for announce and c the only untied one. The
    // step note is older still at 200 seconds, so taking it would show that the door was ignored.
    File(state, "announce", "toolu_A", true, now - 120 * kSecond, "a");
    File(state, "announce", "toolu_B", true, now - 60 * kSecond, "b");
    File(state, "announce", "", false, now - 30 * kSecond, "c");
    File(state, "step", "", false, now - 200 * kSecond, "other-door");
    auto got = CallerNote(state, dir.Sub("codex"), nullptr, "", kNative, c.caller, "announce", now);
    if (c.want_thread.empty()) {
      EXPECT_FALSE(got) << got->thread_id;
      EXPECT_EQ(NoteFiles(state), 4u);
      continue;
    }
    ASSERT_TRUE(got);
    EXPECT_EQ(got->thread_id, c.want_thread);
    EXPECT_EQ(NoteFiles(state), 3u) << "the note taken is gone";
  }
}

TEST(CallerNote, NativeFromTheRegistryStaleNotesAndOneTakerOnly) {
  const Time now = FromUnix(1'760'000'000);
  testing::TempDir dir;
  const std::string state = dir.path();
  registry::State st = registry::State::Fresh("mac_test", state);
  const std::string id = registry::SessionID("mac_test", "claude_code", kNative);
  // The calls below pass no native id, so CallerNote has to find it through this session.
  st.PutSession(registry::ObservedSession(id, "claude_code", kNative, now));

  File(state, "step", "", false, now - 11 * 60 * kSecond, "stale");
  EXPECT_FALSE(CallerNote(state, "", &st, id, "", nullptr, "step", now)) << "11 minutes is stale";
  EXPECT_EQ(NoteFiles(state), 0u) << "and removed";
  // An unknown session gives no native id, and without one the lookup ends before the disk.
  EXPECT_FALSE(CallerNote(state, "", &st, "ses_unknown", "", nullptr, "step", now));

  // Many takers at once: each note goes to exactly one of them.
  for (int i = 0; i < 6; ++i) File(state, "step", "", false, now - (10 + i) * kSecond, "t", i + 1);
  std::atomic<int> taken{0};
  std::vector<std::thread> takers;
  for (int i = 0; i < 12; ++i) {
    takers.emplace_back([&] {
      if (CallerNote(state, "", &st, id, "", nullptr, "step", now)) ++taken;
    });
  }
  for (auto& t : takers) t.join();
  // More than 6 would mean a note was handed out twice, fewer that one was lost; the other six
  // takers get none.
  EXPECT_EQ(taken.load(), 6);
}

TEST(CreditedAgent, ADeclaredTypeIsCreditedAndAGenericOneIsNot) {
  registry::State st = registry::State::Fresh("mac_test", "/nowhere");
  registry::Agent scout;
  scout.ID = registry::AgentID("acme-shop", "scout");
  scout.Name = "scout";
  scout.Declared = true;
  scout.DeclaredIn = "/w/.kesh/agents/scout.toml";
  st.PutAgent(scout);
  registry::Session s = registry::ObservedSession("ses_1", "claude_code", "n", Now());
  s.Cwd = "/w";
  // Only /w has a scope, the one scout's id was built with; the lookup matches when folder and
  // type both fit.
  ScopeResolverForTests() = [](const std::string& f) { return f == "/w" ? "acme-shop" : ""; };
  hooks::SubagentClaim claim;
  claim.thread_type = "scout";
  const registry::Agent* got = CreditedAgent(&st, &s, claim);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ID, scout.ID);
  claim.thread_type = "general-purpose";
  EXPECT_EQ(CreditedAgent(&st, &s, claim), nullptr);
  claim.thread_type = "scout";
  EXPECT_EQ(CreditedAgent(&st, &s, std::nullopt), nullptr);
  s.Cwd = "  ";
  EXPECT_EQ(CreditedAgent(&st, &s, claim), nullptr) << "a session without a folder";
  ScopeResolverForTests() = nullptr;
}


// Real checkouts through the process-wide resolver: the scope of the
// repository a folder works in, as the hook path forms it.
TEST(ScopeFor, AFolderTakesTheScopeOfItsCheckout) {
  testing::TempDir tmp;
  const std::string app = tmp.Sub("app");
  testing::InitRepo(app);
  // Only the remote's address is recorded, nothing is fetched. Octo/App comes out in lower case
  // with a dash, as octo-app.
  testing::Git(app, {"remote", "add", "origin", "git@github.com:Octo/App.git"});
  std::filesystem::create_directories(app + "/src/deep");
  const std::string bare = tmp.Sub("bare");
  testing::InitRepo(bare);
  std::filesystem::create_directories(tmp.Sub("plain"));

  struct Case {
    const char* name;
    std::string folder;
    std::string want;  // "#" for 8 hex digits
  } cases[] = {
      {"a subfolder of a GitHub checkout", app + "/src/deep", "octo-app"},
      {"the checkout itself", app, "octo-app"},
      {"a checkout without origin", bare, "#"},
      {"a folder in no checkout", tmp.Sub("plain"), ""},
      {"a folder that does not exist", tmp.Sub("gone"), ""},
  };
  for (const Case& c : cases) {
    const std::string got = ScopeFor(c.folder);
    if (c.want == "#") {
      // The digits themselves are not fixed here, only their number and alphabet.
      EXPECT_EQ(got.size(), 8u) << c.name << ": " << got;
      EXPECT_EQ(got.find_first_not_of("0123456789abcdef"), std::string::npos) << c.name;
    } else {
      EXPECT_EQ(got, c.want) << c.name;
    }
  }
}

// A declared helper in a real checkout is credited through the session's
// folder; the same type in a folder outside it credits nobody.
TEST(CreditedAgent, ThroughTheWorkingRepositoryOfTheSessionsFolder) {
  testing::TempDir tmp;
  const std::string app = tmp.Sub("app");
  testing::InitRepo(app);
  // An https address here and an ssh one in the test above lead to the same scope, octo-app.
  testing::Git(app, {"remote", "add", "origin", "https://github.com/Octo/App.git"});
  std::filesystem::create_directories(app + "/web");
  std::filesystem::create_directories(tmp.Sub("elsewhere"));

  registry::State st = registry::State::Fresh("mac_test", "/nowhere");
  registry::Agent scout;
  scout.ID = registry::AgentID("octo-app", "scout");
  scout.Name = "scout";
  scout.Declared = true;
  scout.DeclaredIn = app + "/.kesh/agents/scout.toml";
  st.PutAgent(scout);
  hooks::SubagentClaim claim;
  claim.thread_type = "scout";

  registry::Session s = registry::ObservedSession("ses_1", "claude_code", "n", Now());
  // A subfolder is enough, as the scope comes from the checkout around it.
  s.Cwd = app + "/web";
  const registry::Agent* got = CreditedAgent(&st, &s, claim);
  ASSERT_NE(got, nullptr);
  EXPECT_EQ(got->ID, "agt_scout@octo-app");
  // Claim and agent are unchanged; only the scope differs, so the lookup finds nothing.
  s.Cwd = tmp.Sub("elsewhere");
  EXPECT_EQ(CreditedAgent(&st, &s, claim), nullptr);
}

}  // namespace
}  // namespace kesh::selfreport
