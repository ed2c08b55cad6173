/*
 * Checks the messages topic and its unread counts by writing thread files into a temporary folder,
 * building from them and comparing with literal values or a second build. Entries go through real
 * files, so the file format, the cache and the ordering are exercised together. Instants are
 * offsets from one base, which keeps ages in the output independent of the machine's clock. The
 * last tests skip the disk and hand made-up messages straight to the counting helpers.
 */
#include "topics/messages/build.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/time.h>

#include <algorithm>

#include "base/strings.h"
#include "testing/temp_dir.h"

namespace kesh::topics::messages {
namespace {

using kesh::testing::TempDir;
using messaging::Entry;

const Time kT0 = FromUnix(1767225600);
Time At(int64_t seconds) { return kT0 + seconds * kSecond; }

// agent is copied, not moved, because it is used twice: as the entry's name and as the
// addressee's.
Entry Ask(std::string agent_id, std::string agent, std::string id, Time at) {
  Entry e{.kind = "ask", .agent_id = std::move(agent_id), .agent = agent, .id = std::move(id), .at = at};
  e.ask = messaging::AskEntry{.from = "owner",
                              .mode = "ask",
                              .text = "is it done?",
                              .to = {.session = "ses_1", .agent_name = agent},
                              .channel = "socket"};
  return e;
}

// The instant goes both on the entry and inside the answer. The author is fixed as agt_fenlow
// whatever thread receives it; only the session varies.
Entry Answer(std::string agent_id, std::string id, Time at, std::string session) {
  Entry e{.kind = "answer", .agent_id = std::move(agent_id), .id = std::move(id), .at = at};
  e.answer = wire::MessageAnswer{
      .at = at, .by = {.agent = "agt_fenlow", .session = std::move(session)}, .text = "yes",
      .evidence = "declared"};
  return e;
}

struct Store {
  TempDir dir;
  messaging::Threads threads = messaging::NewThreads(dir.path());
  // A gtest ASSERT needs a function returning void and leaves only that function: a failed append
  // marks the test failed, but the test body goes on.
  void Put(const Entry& e) { ASSERT_TRUE(threads.Append(e)); }
};

// 250 asks, m-0 to m-249, meet a window of 200: the first 50 are left out, so the messages shown
// run from m-50 to m-249. The counts still cover all 250, not just the shown slice.
TEST(MessagesLocked, ALongThreadShowsItsNewest200AndCountsThemAll) {
  Store s;
  for (int i = 0; i < 250; ++i) s.Put(Ask("agt_fenlow", "fenlow", "m-" + std::to_string(i), At(i)));
  s.Put(Answer("agt_fenlow", "m-249", At(300), "ses_fen"));
  ThreadCache cache;
  MessagesBuilt b = MessagesLocked(cache, s.dir.path(), At(400));
  ASSERT_EQ(b.topic.threads.size(), 1u);
  const wire::MessageThread& t = b.topic.threads[0];
  EXPECT_EQ(t.agent_id, "agt_fenlow");
  EXPECT_EQ(t.agent, "fenlow");
  EXPECT_EQ(t.messages.size(), 200u);
  EXPECT_EQ(t.omitted_messages, 50);
  EXPECT_EQ(t.messages.front().id, "m-50");
  EXPECT_EQ(t.messages.back().id, "m-249");
  EXPECT_EQ(b.topic.counts.threads, 1);
  EXPECT_EQ(b.topic.counts.messages, 250);
  EXPECT_EQ(b.topic.counts.unread, 1);
  // agt_fenlow has no scope, so the one unread answer counts under the name alone, and by_party
  // stays empty.
  EXPECT_EQ(b.unread.by_agent, (std::map<std::string, int64_t>{{"fenlow", 1}}));
  EXPECT_TRUE(b.unread.by_party.empty());
  EXPECT_EQ(b.unread.by_session, (std::map<std::string, int64_t>{{"ses_fen", 1}}));
  EXPECT_EQ(b.unread.speaker, (std::map<std::string, std::string>{{"ses_fen", "agt_fenlow"}}));
  EXPECT_EQ(b.topic.rule,
            "threads by newest activity; messages within a thread oldest first, because a "
            "conversation is read forwards");
}

// Four threads in different states go through one build: whole, torn, unreadable and
// mission-keyed. A bad file must cost only its own thread, so the other three still appear.
TEST(MessagesLocked, UnreadableAndTornFilesAndMissionThreads) {
  Store s;
  s.Put(Ask("agt_fenlow", "fenlow", "m-1", At(10)));
  s.Put(Ask("agt_ostra", "ostra", "m-2", At(10)));
  // A torn last line on ostra's thread.
  ASSERT_TRUE(messaging::AppendLocked(s.threads.KeyPath(messaging::IDKeyOf("agt_ostra")), R"({"kind":"ask","id)"));
  // A thread path that is no regular file.
  ASSERT_EQ(::mkfifo(s.threads.KeyPath(messaging::IDKeyOf("agt_broken")).c_str(), 0600), 0);
  // A per-mission thread from before agent keys, older than the rest.
  Entry old = Ask("", "", "m-0", At(1));
  // With no id and no name, the mission is all that identifies this thread. Its instant, At(1),
  // puts it behind the two at At(10).
  old.mission = "launch";
  s.Put(old);

  ThreadCache cache;
  MessagesBuilt b = MessagesLocked(cache, s.dir.path(), At(100));
  ASSERT_EQ(b.topic.unreadable.size(), 1u);
  EXPECT_EQ(b.topic.unreadable[0].agent_id, "agt_broken");
  EXPECT_EQ(b.topic.unreadable[0].agent, "broken");
  EXPECT_TRUE(HasPrefix(b.topic.unreadable[0].because,
                        "Kesh could not read this agent's thread file: "))
      << b.topic.unreadable[0].because;
  EXPECT_TRUE(HasSuffix(b.topic.unreadable[0].because,
                        " — the conversation is still on disk; nothing has been lost"));

  ASSERT_EQ(b.topic.threads.size(), 3u);
  // Equal last activity: by agent name.
  EXPECT_EQ(b.topic.threads[0].agent, "fenlow");
  EXPECT_EQ(b.topic.threads[1].agent, "ostra");
  ASSERT_TRUE(b.topic.threads[1].partial);
  // The torn text {"kind":"ask","id is 17 bytes long. It is reported on the thread, and the
  // complete record before it still gives the one message.
  EXPECT_EQ(b.topic.threads[1].partial->bytes, 17);
  EXPECT_TRUE(HasPrefix(b.topic.threads[1].partial->detail,
                        "this thread file ends in bytes that are not a complete record"));
  EXPECT_EQ(b.topic.threads[1].messages.size(), 1u);
  EXPECT_FALSE(b.topic.threads[0].partial);

  const wire::MessageThread& m = b.topic.threads[2];
  EXPECT_EQ(m.mission, "launch");
  EXPECT_EQ(m.agent_id, "");
  EXPECT_TRUE(m.archived);
  EXPECT_TRUE(HasPrefix(m.archived_because, "this conversation predates agent-keyed messaging"));
  EXPECT_EQ(b.topic.counts.threads, 3);
}

// beta is appended first, so the expected order cannot come from the order of writing; instant and
// name are equal, which leaves the id to decide.
TEST(MessagesLocked, SameActivityAndNameFallsToTheSmallerAgentID) {
  Store s;
  s.Put(Ask("agt_fenlow@beta", "fenlow", "m-1", At(10)));
  s.Put(Ask("agt_fenlow@alpha", "fenlow", "m-2", At(10)));
  ThreadCache cache;
  MessagesBuilt b = MessagesLocked(cache, s.dir.path(), At(100));
  ASSERT_EQ(b.topic.threads.size(), 2u);
  EXPECT_EQ(b.topic.threads[0].agent_id, "agt_fenlow@alpha");
  EXPECT_EQ(b.topic.threads[1].agent_id, "agt_fenlow@beta");
  // An empty state folder path yields no threads, even over a cache already filled from a real
  // folder.
  EXPECT_TRUE(MessagesLocked(cache, "", At(100)).topic.threads.empty());
}

TEST(MessagesLocked, AWarmCacheReadsAsAColdOneAtEveryInstant) {
  // The cache keeps each thread's fold with the states of one instant; a
  // build at another must read as a build from nothing, the clock moving
  // either way, and a thread that grew must not keep its old fold.
  Store s;
  s.Put(Ask("agt_fenlow", "fenlow", "m-1", At(0)));
  s.Put(Ask("agt_fenlow", "fenlow", "m-2", At(0)));
  Entry delivered{.kind = "receipt", .agent_id = "agt_fenlow", .id = "m-2", .at = At(5)};
  delivered.receipt = wire::MessageReceipt{.at = At(5), .source = "runtime", .state = "delivered",
                                           .understood = true};
  s.Put(delivered);
  s.Put(Ask("agt_ostra", "ostra", "m-3", At(30)));
  // Steps run in order over one warm cache, and an answer once appended stays for the later steps.
  // The instants sit on the edges of the wording: 899 seconds is still under 15 minutes, 900 reads
  // as 15m, one nanosecond short of 16 minutes still reads 15m, and 49 hours reads as 2d, since
  // ages round down. At(20) turns the clock back to before m-3 was asked.
  struct Step {
    Time now;
    const char* answer;  // the id answered before the build, or null
    const char* reads;   // a piece of fenlow's m-1 words at now
  } steps[] = {
      {At(60), nullptr, "written to the session's socket"},
      {At(15 * 60 - 1), nullptr, "written to the session's socket"},
      {At(15 * 60), nullptr, "asked 15m ago"},
      {At(16 * 60) - kNanosecond, nullptr, "asked 15m ago"},
      {At(16 * 60), nullptr, "asked 16m ago"},
      {At(3 * 3600), nullptr, "asked 3h ago"},
      {At(20), nullptr, "written to the session's socket"},
      {At(49 * 3600), "m-3", "asked 2d ago"},
      {At(49 * 3600), "m-2", "asked 2d ago"},
      {At(72 * 3600), nullptr, "asked 3d ago"},
  };
  ThreadCache warm;
  for (const Step& st : steps) {
    SCOPED_TRACE(FormatRFC3339(st.now));
    // Compared as std::string, because == on two char pointers compares addresses. The id also
    // picks the agent, since the answer must go to the thread holding its ask.
    if (st.answer) s.Put(Answer(st.answer == std::string("m-3") ? "agt_ostra" : "agt_fenlow",
                                st.answer, At(40), "ses_x"));
    ThreadCache cold;
    const MessagesBuilt want = MessagesLocked(cold, s.dir.path(), st.now);
    const MessagesBuilt got = MessagesLocked(warm, s.dir.path(), st.now);
    EXPECT_EQ(got.topic, want.topic);
    EXPECT_EQ(got.unread, want.unread);
    const auto fenlow = std::find_if(got.topic.threads.begin(), got.topic.threads.end(),
                                     [](const wire::MessageThread& t) { return t.agent == "fenlow"; });
    ASSERT_NE(fenlow, got.topic.threads.end());
    // m-1 gets no receipt and no answer in any step, so its words change with the clock alone.
    EXPECT_NE(fenlow->messages[0].state_because.find(st.reads), std::string::npos)
        << fenlow->messages[0].state_because;
  }
}

TEST(ReadThreadCached, AFileIsParsedAgainOnlyWhenItsSizeOrTimeMoves) {
  Store s;
  s.Put(Ask("agt_fenlow", "fenlow", "m-1", At(10)));
  const std::string path = s.threads.KeyPath(messaging::IDKeyOf("agt_fenlow"));
  struct timeval tv[2] = {{1'700'000'000, 0}, {1'700'000'000, 0}};
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  ThreadCache cache;
  ASSERT_TRUE(ReadThreadCached(cache, path));
  ASSERT_EQ(cache.size(), 1u);

  // Same size and time, other bytes: the cached entries stand.
  std::string text = kesh::testing::ReadFile(path);
  const size_t at = text.find("m-1");
  ASSERT_NE(at, std::string::npos);
  // The new id is as long as the old one, so the size stays equal.
  text.replace(at, 3, "m-9");
  kesh::testing::WriteFile(path, text);
  // Writing moved the modification time; without setting it back the file would be parsed again
  // and m-9 would show below.
  ASSERT_EQ(::utimes(path.c_str(), tv), 0);
  Result<messaging::ThreadRead> r = ReadThreadCached(cache, path);
  ASSERT_TRUE(r);
  ASSERT_EQ(r->entries.size(), 1u);
  EXPECT_EQ(r->entries[0].id, "m-1");

  // A new time: read again.
  struct timeval later[2] = {{1'700'000'001, 0}, {1'700'000'001, 0}};
  ASSERT_EQ(::utimes(path.c_str(), later), 0);
  r = ReadThreadCached(cache, path);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->entries[0].id, "m-9");

  // A file gone reads as empty and is not cached anew.
  ASSERT_TRUE(ReadThreadCached(cache, s.dir.Sub("messages/agents/none.jsonl")));
  // none.jsonl was read without error but left no entry, so the count is still the one for
  // fenlow's file.
  EXPECT_EQ(cache.size(), 1u);
}


// One answered, unread message with the given addressee and answer author.
wire::Message Unread(wire::MessageParty to, wire::MessageParty by) {
  wire::Message m;
  m.to = std::move(to);
  // Having an answer while read keeps its default is what makes the message count as unread.
  m.answer = wire::MessageAnswer{.by = std::move(by)};
  return m;
}

TEST(UnreadByParty, EachThreadShapeCountsUnderItsNamesAndParties) {
  using ByAgent = std::map<std::string, int64_t>;
  using ByParty = std::map<std::string, std::map<std::string, int64_t>>;
  const wire::MessageParty ada_web{.agent = "agt_ada@web", .agent_name = "ada"};
  const wire::MessageParty ada_bare{.agent = "agt_ada"};  // name from the id
  const wire::MessageParty nobody{};
  struct Case {
    const char* name;
    std::string agent_id, agent;
    std::vector<wire::Message> messages;
    ByAgent by_agent;
    ByParty by_party;
  };
  wire::Message read = Unread(ada_web, ada_web);
  read.read = true;
  wire::Message unanswered;
  unanswered.to = ada_web;
  // With a scoped thread id, two unread messages give ada 2 and agt_ada@web 2, and by_party files
  // the id under the name. An unscoped thread id adds nothing beyond the name. With no thread id
  // the party comes from the messages, and there even the unscoped agt_ada gets its own count.
  // With no thread name by_party stays empty.
  const std::vector<Case> cases = {
      {"scoped id and name", "agt_ada@web", "ada", {Unread(ada_web, ada_web), Unread(ada_web, ada_web)},
       {{"ada", 2}, {"agt_ada@web", 2}}, {{"ada", {{"agt_ada@web", 2}}}}},
      {"unscoped id and name", "agt_ada", "ada", {Unread(ada_bare, ada_bare)}, {{"ada", 1}}, {}},
      {"an id ending in @ has no scope", "agt_ada@", "ada", {Unread(ada_bare, ada_bare)}, {{"ada", 1}}, {}},
      {"name only, party from the addressee", "", "ada", {Unread(ada_web, nobody)},
       {{"ada", 1}, {"agt_ada@web", 1}}, {{"ada", {{"agt_ada@web", 1}}}}},
      {"name only, party from the author, name from its id", "", "ada", {Unread(nobody, ada_bare)},
       {{"ada", 1}, {"agt_ada", 1}}, {{"ada", {{"agt_ada", 1}}}}},
      {"name only, no party goes by it", "", "bo", {Unread(ada_web, ada_web)}, {{"bo", 1}}, {}},
      {"no name: the addressee", "", "", {Unread(ada_web, ada_bare)}, {{"ada", 1}, {"agt_ada@web", 1}}, {}},
      {"no name, blank addressee: the author", "", "", {Unread(nobody, ada_bare)}, {{"agt_ada", 1}}, {}},
      {"read and unanswered messages count nothing", "agt_ada@web", "ada", {read, unanswered}, {}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    wire::MessageThread t;
    t.agent = c.agent;
    t.messages = c.messages;
    ByAgent by_agent;
    ByParty by_party;
    unreadByParty(by_agent, by_party, c.agent_id, t);
    EXPECT_EQ(by_agent, c.by_agent);
    EXPECT_EQ(by_party, c.by_party);
  }
}

// Both parties go by ada in the first check, so the result shows which is asked first. The author
// is used only when the addressee gives no id under that name.
TEST(PartyID, TheAddresseeIsAskedBeforeTheAuthor) {
  const wire::MessageParty web{.agent = "agt_ada@web", .agent_name = "ada"};
  const wire::MessageParty api{.agent = "agt_ada@api", .agent_name = "ada"};
  EXPECT_EQ(partyID(Unread(web, api), "ada"), "agt_ada@web");
  EXPECT_EQ(partyID(Unread({.agent_name = "ada"}, api), "ada"), "agt_ada@api");  // addressee has no id
  EXPECT_EQ(partyID(Unread(web, api), "bo"), "");
  wire::Message unanswered;
  unanswered.to = {.agent_name = "ada"};
  EXPECT_EQ(partyID(unanswered, "ada"), "");
}

}  // namespace
}  // namespace kesh::topics::messages
