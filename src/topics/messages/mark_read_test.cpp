/*
 * Drives mark_read against real thread files in a temporary folder and checks the result returned,
 * the read entries on disk and the unread counts kept. A MarkStore writes asked-and-answered
 * messages, holds the cache and counts that a long-lived caller would hold, and reads files back
 * without that cache. The tests cover which threads a request picks, what a refusal leaves
 * untouched and which instant is recorded.
 */
#include "topics/messages/mark_read.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "messaging/threads.h"
#include "testing/temp_dir.h"

namespace kesh::topics::messages {
namespace {

using kesh::testing::TempDir;
using messaging::Entry;

const Time kMarkT0 = FromUnix(1767225600);
Time MarkAt(int64_t seconds) { return kMarkT0 + seconds * kSecond; }

struct MarkStore {
  TempDir dir;
  messaging::Threads threads = messaging::NewThreads(dir.path());
  // Lives as long as the store, so successive marks and builds in a test share one cache and a
  // stale parse would show.
  ThreadCache cache;
  UnreadCounts unread;

  // Appends a pair under one message id, leaving one unread answer. Which file it lands in follows
  // from the names given: the id if there is one, else the agent's name, else the mission.
  void AskAndAnswer(const std::string& agent_id, const std::string& agent,
                    const std::string& mission, const std::string& id, Time asked, Time answered) {
    Entry a{.kind = "ask", .agent_id = agent_id, .agent = agent, .mission = mission, .id = id,
            .at = asked};
    a.ask = messaging::AskEntry{.from = "owner", .mode = "ask", .text = "done?",
                                .to = {.session = "ses_1", .agent_name = agent},
                                .channel = "socket"};
    ASSERT_TRUE(threads.Append(a));
    Entry r{.kind = "answer", .agent_id = agent_id, .agent = agent, .mission = mission, .id = id,
            .at = answered};
    r.answer = wire::MessageAnswer{.at = answered, .by = {.agent = agent_id, .session = "ses_1"},
                                   .text = "yes", .evidence = "declared"};
    ASSERT_TRUE(threads.Append(r));
  }
  std::string IDPath(const std::string& id) const {
    return threads.KeyPath(messaging::IDKeyOf(id));
  }
  // The read entries of the file, in order.
  std::vector<Entry> Reads(const std::string& path) const {
    // Read from the file, not through the store's cache, so it shows what was really written.
    Result<messaging::ThreadRead> r = messaging::ReadPath(path);
    EXPECT_TRUE(r);
    std::vector<Entry> out;
    if (r)
      for (const Entry& e : r->entries)
        if (e.kind == "read") out.push_back(e);
    return out;
  }
  wire::MarkReadResult Mark(wire::MarkRead req, Time now) {
    return MarkReadLocked(cache, unread, dir.path(), req, now);
  }
};

// Of five unread answers the mark clears three: two in the agt_ada@web thread and one in
// agt_ada's. The result's unread is 0 because it sums only the marked threads.
TEST(MarkReadLocked, AScopedIDMarksItsThreadAndTheAgentsUnscopedOneAndUnreadFalls) {
  MarkStore s;
  s.AskAndAnswer("agt_ada@web", "ada", "", "m-1", MarkAt(10), MarkAt(20));
  s.AskAndAnswer("agt_ada@web", "ada", "", "m-2", MarkAt(30), MarkAt(40));
  s.AskAndAnswer("agt_ada", "ada", "", "m-0", MarkAt(1), MarkAt(2));
  // Another agent, and the same name in another scope: neither is marked.
  s.AskAndAnswer("agt_ada@api", "ada", "", "m-3", MarkAt(10), MarkAt(20));
  s.AskAndAnswer("agt_bo", "bo", "", "m-4", MarkAt(10), MarkAt(20));
  // A warm cache, as the engine's after a build.
  ASSERT_EQ(MessagesLocked(s.cache, s.dir.path(), MarkAt(100)).topic.counts.unread, 5);

  wire::MarkRead req;
  req.agent_id = "agt_ada@web";
  const wire::MarkReadResult r = s.Mark(req, MarkAt(100));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.error, "");
  EXPECT_EQ(r.type, "mark_read_result");
  EXPECT_EQ(r.at, MarkAt(100));
  EXPECT_EQ(r.agent, "ada");
  EXPECT_EQ(r.unread, 0);
  // Both threads hold a single read entry, each under the thread's own id rather than the
  // requested one.
  for (const char* id : {"agt_ada@web", "agt_ada"}) {
    SCOPED_TRACE(id);
    const std::vector<Entry> reads = s.Reads(s.IDPath(id));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].agent_id, id);
    EXPECT_EQ(reads[0].at, MarkAt(100));
  }
  EXPECT_TRUE(s.Reads(s.IDPath("agt_ada@api")).empty());
  EXPECT_TRUE(s.Reads(s.IDPath("agt_bo")).empty());
  // The counts kept are those of the build after the appends.
  // A scoped thread counts under its name and its id, an unscoped one under
  // its name alone.
  EXPECT_EQ(s.unread.by_agent,
            (std::map<std::string, int64_t>{{"ada", 1}, {"agt_ada@api", 1}, {"bo", 1}}));
  // agt_ada@api and agt_bo have one unread answer each, but only the first has a scope, so it
  // alone appears by party.
  EXPECT_EQ(s.unread.by_party,
            (std::map<std::string, std::map<std::string, int64_t>>{{"ada", {{"agt_ada@api", 1}}}}));

  // An answer after the read counts again.
  s.AskAndAnswer("agt_ada@web", "ada", "", "m-5", MarkAt(110), MarkAt(120));
  // The mark stands at 100: the answers at 20 and 40 stay read and the one at 120 is the 1
  // counted. The file has grown since its last parse, so the cached copy must give way.
  const MessagesBuilt b = MessagesLocked(s.cache, s.dir.path(), MarkAt(130));
  EXPECT_EQ(b.unread.by_agent.at("agt_ada@web"), 1);
}

// The reach is one-way: a scoped id also marks the agent's unscoped thread, but an unscoped id
// leaves scoped threads alone.
TEST(MarkReadLocked, AnUnscopedIDMarksOnlyItsOwnThread) {
  MarkStore s;
  s.AskAndAnswer("agt_ada", "ada", "", "m-0", MarkAt(1), MarkAt(2));
  s.AskAndAnswer("agt_ada@web", "ada", "", "m-1", MarkAt(10), MarkAt(20));
  wire::MarkRead req;
  req.agent = "agt_ada@";  // an id given as the agent, trailing "@" dropped
  const wire::MarkReadResult r = s.Mark(req, MarkAt(100));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.agent, "ada");
  EXPECT_EQ(r.unread, 0);
  EXPECT_EQ(s.Reads(s.IDPath("agt_ada")).size(), 1u);
  EXPECT_TRUE(s.Reads(s.IDPath("agt_ada@web")).empty());
}

// NELL matches the threads named Nell and nell; the one last active at 40 comes before the one at
// 20, so the result takes its spelling. The mission thread has no name and is passed over.
TEST(MarkReadLocked, ByNameEveryThreadIgnoringCaseByMissionOnlyTheFirst) {
  MarkStore s;
  s.AskAndAnswer("", "Nell", "", "m-1", MarkAt(10), MarkAt(20));
  s.AskAndAnswer("agt_nell@web", "nell", "", "m-2", MarkAt(30), MarkAt(40));
  s.AskAndAnswer("", "", "launch", "m-3", MarkAt(5), MarkAt(6));
  wire::MarkRead by_name;
  by_name.agent = "NELL";
  wire::MarkReadResult r = s.Mark(by_name, MarkAt(100));
  EXPECT_TRUE(r.ok) << r.error;
  // The first picked thread in topic order: the newest.
  EXPECT_EQ(r.agent, "nell");
  EXPECT_EQ(r.unread, 0);
  EXPECT_EQ(s.Reads(s.threads.KeyPath("Nell")).size(), 1u);
  EXPECT_EQ(s.Reads(s.IDPath("agt_nell@web")).size(), 1u);

  // The mission thread's answer at 6 is still unread here; LAUNCH finds the thread, and the entry
  // carries the stored spelling, launch.
  wire::MarkRead by_mission;
  by_mission.mission = "LAUNCH";
  r = s.Mark(by_mission, MarkAt(100));
  EXPECT_TRUE(r.ok) << r.error;
  EXPECT_EQ(r.mission, "launch");
  EXPECT_EQ(r.agent, "");
  EXPECT_EQ(r.unread, 0);
  const std::vector<Entry> reads = s.Reads(s.threads.LegacyPath("launch"));
  ASSERT_EQ(reads.size(), 1u);
  EXPECT_EQ(reads[0].mission, "launch");
}

TEST(MarkReadLocked, RefusalsAnswerTheirSentenceAndWriteNothing) {
  struct Case {
    const char* name;
    wire::MarkRead req;
    // false passes an empty folder path, while the store stays on disk to be compared.
    bool state = true;
    const char* agent;  // echoed
    const char* error;
  } cases[] = {
      {"nobody", {}, true, "",
       "this request names neither an agent nor a mission, so there is no conversation to mark "
       "read"},
      {"scoped id", {.agent_id = "agt_bob@web"}, true, "bob",
       "there is no conversation with bob in web on this machine, so there is nothing to mark "
       "read"},
      {"unscoped id", {.agent_id = "agt_bob"}, true, "bob",
       "there is no conversation with bob with no workspace on this machine, so there is "
       "nothing to mark read"},
      {"name", {.agent = "bob"}, true, "bob",
       "there is no conversation with bob on this machine, so there is nothing to mark read"},
      {"mission", {.mission = "moon"}, true, "",
       "there is no conversation with moon on this machine, so there is nothing to mark read"},
      {"no state folder", {.agent_id = "agt_ada@web"}, false, "ada",
       "Kesh has no state directory on this machine, so there is nowhere a read could be "
       "recorded"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkStore s;
    // agt_ada@web exists here, so the case without a state folder is refused for the folder and
    // not for want of a thread.
    s.AskAndAnswer("agt_ada@web", "ada", "", "m-1", MarkAt(10), MarkAt(20));
    s.AskAndAnswer("", "", "launch", "m-2", MarkAt(10), MarkAt(20));
    const std::string before = kesh::testing::ReadFile(s.IDPath("agt_ada@web")) +
                               kesh::testing::ReadFile(s.threads.LegacyPath("launch"));
    const wire::MarkReadResult r =
        MarkReadLocked(s.cache, s.unread, c.state ? s.dir.path() : "", c.req, MarkAt(100));
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.error, c.error);
    EXPECT_EQ(r.agent, c.agent);
    EXPECT_EQ(r.mission, c.req.mission);
    EXPECT_EQ(r.at, MarkAt(100));
    EXPECT_EQ(kesh::testing::ReadFile(s.IDPath("agt_ada@web")) +
                  kesh::testing::ReadFile(s.threads.LegacyPath("launch")),
              before);
    // Comparing the two known files would miss a new one made for bob or moon, so the files are
    // counted too; each regular file adds one.
    size_t files = 0;
    for (const auto& f : std::filesystem::recursive_directory_iterator(s.threads.Dir))
      files += f.is_regular_file();
    EXPECT_EQ(files, 2u);
  }
}

// A read at 30 covers the answer at 20 but not the one at 40, leaving 1. The zero instant lies
// before now, yet counts as absent; taken literally it would leave both unread.
TEST(MarkReadLocked, TheReadInstantIsThroughOnlyWhenItLiesBeforeNow) {
  struct Case {
    const char* name;
    std::optional<Time> through;
    Time recorded;
    int64_t unread;  // of the answers at 20 and 40
  } cases[] = {
      {"absent", std::nullopt, MarkAt(100), 0},
      {"an hour ahead", MarkAt(100 + 3600), MarkAt(100), 0},
      {"zero", Time{}, MarkAt(100), 0},
      {"between the answers", MarkAt(30), MarkAt(30), 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    MarkStore s;
    s.AskAndAnswer("agt_ada@web", "ada", "", "m-1", MarkAt(10), MarkAt(20));
    s.AskAndAnswer("agt_ada@web", "ada", "", "m-2", MarkAt(30), MarkAt(40));
    wire::MarkRead req{.agent_id = "agt_ada@web", .through = c.through};
    const wire::MarkReadResult r = s.Mark(req, MarkAt(100));
    EXPECT_TRUE(r.ok) << r.error;
    EXPECT_EQ(r.unread, c.unread);
    const std::vector<Entry> reads = s.Reads(s.IDPath("agt_ada@web"));
    ASSERT_EQ(reads.size(), 1u);
    EXPECT_EQ(reads[0].at, c.recorded);
  }
}

}  // namespace
}  // namespace kesh::topics::messages
