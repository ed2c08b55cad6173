// A large valid board, as big as the service lets one grow, taken in the way
// the team pass takes it: the check-in's reply decoded, admitted and merged
// by the puller, and written to team-cache.json. The memory this costs is
// bounded (the reply is served from a child process, so only this side's
// memory is counted) and the cache file grows as the board does.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <malloc.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_record.h"
#include "http/testing/served.h"
#include "team/board.h"
#include "team/cache.h"
#include "team/client.h"
#include "team/pulled/prior.h"
#include "team/puller.h"
#include "team/sender.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::team {
namespace {

// A summary of 60 agents and 60 root tasks, about 34 KB.
std::string busySummary(int person) {
  Summary s;
  s.team = "Core";
  s.person.login = fmt::format("dev{}", person);
  s.person.machine = "box";
  s.capacity = "available";
  for (int i = 0; i < 60; ++i) {
    SummaryAgent a;
    a.name = fmt::format("agent-{}", i);
    a.repo = "github.com/acme/app";
    a.goal = "Keep the parser fast and the docs honest about it, one change at a time";
    a.state = "working";
    a.capacity = "available";
    s.agents.push_back(a);
    SummaryTask t;
    t.id = fmt::format("T-{}-{}", person, i);
    t.title = "Make the board smaller when it arrives at a machine";
    t.summary = "Says what the task is doing right now, briefly and plainly, in one sentence.";
    t.agent = a.name;
    t.state = "active";
    t.repo = "github.com/acme/app";
    for (int k = 0; k < 4; ++k) t.paths.push_back(fmt::format("src/team/file{}.cpp", k));
    s.root_tasks.push_back(t);
  }
  return json::Encode(s).value();
}

// 230 people with one machine each: each summary is on the board twice
// (the machine's and the person's latest), about 15.8 MB in all.
std::string largeBoard(int people) {
  Board b;
  b.team_id = "t1";
  b.team = "Core";
  b.repos.push_back({"github.com/acme/app", "private"});
  b.at = FromUnix(1767323045);
  b.status = "fine";
  for (int p = 0; p < people; ++p) {
    BoardPerson bp;
    bp.person_id = fmt::format("p_{:016x}", p);
    bp.login = fmt::format("dev{}", p);
    bp.role = "member";
    bp.presence = "online";
    bp.access = "write";
    bp.received_at = b.at;
    const std::string text = busySummary(p);
    BoardMachine m;
    m.id = fmt::format("m_{:016x}", p);
    m.name = "box";
    m.presence = "online";
    m.received_at = b.at;
    m.summary = json::Raw::Trusted(text);
    bp.machines.push_back(std::move(m));
    bp.summary.raw = textMark::Of(text);
    bp.summary.decoded = json::Decode<Summary>(text).value();
    b.people.push_back(std::move(bp));
  }
  return json::Encode(b).value();
}

// Serves the board from a process of its own until killed; gives its pid
// and its address.
std::pair<pid_t, std::string> serveApart(const std::string& board) {
  return testing::ServeApart([&board](http::Request& req, http::Response& res) {
    (void)req.ReadBody(1 << 20);
    res.SetStatus(200);
    res.SetHeader("Content-Type", "application/json");
    res.Write(board);
  });
}

// A client of the service at url, given time for a board of many megabytes.
Result<Client> dialBoard(const std::string& url) {
  Result<Client> c = Client::Dial(url, "ksh_" + std::string(64, 'a'));
  if (c) c->SetTimeout(60 * kSecond);
  return c;
}

Membership coreTeam() { return Membership{"t1", "Core", "member", {"github.com/acme/app"}}; }

// This machine's own summary for the team: nothing of its own to show.
Summary mineOn(const Membership& m) {
  Summary s;
  s.team = m.name;
  return s;
}

// The reply is read building only the board's own members: the summaries,
// read from their text, are not built value by value (a member of a type
// the filter cannot see through would build the whole board again).
TEST(LargeBoard, TheReplyBuildsTheSummariesAsTheirTextAlone) {
  const json::KeyFilter* keep = json::ReadKeysOf<Board>();
  ASSERT_NE(keep, nullptr);
  EXPECT_TRUE(keep->TextOnly("summary"));
  EXPECT_FALSE(keep->Keeps("root_tasks"));
  const std::string text = largeBoard(3);
  Result<Board> whole = json::Decode<Board>(text);
  ASSERT_TRUE(whole) << whole.error().text();
  Result<Board> owned = json::DecodeOwned<Board>(text);
  ASSERT_TRUE(owned) << owned.error().text();
  EXPECT_TRUE(*owned == *whole);
  ASSERT_EQ(owned->people.size(), 3u);
  EXPECT_EQ(owned->people[2].summary.decoded->root_tasks.size(), 60u);
}

TEST(LargeBoard, IsTakenInWithBoundedMemoryAndCachedInProportion) {
  std::string board = largeBoard(230);
  ASSERT_GT(board.size(), 15u << 20);
  ASSERT_LT(board.size(), 16u << 20);  // the service's default bound
  auto [pid, url] = serveApart(board);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(url.empty());
  const size_t board_bytes = board.size();
  std::string().swap(board);

  kesh::testing::TempDir dir;
  Result<Client> client = dialBoard(url);
  ASSERT_TRUE(client) << client.error().text();
  const Membership m = coreTeam();
  const Summary mine = mineOn(m);
  Puller puller;
  Sender sender;

  ::malloc_trim(0);
  const int64_t idle = kesh::testing::SelfStatusKB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  {
    Result<Board> got = client->Checkin(Context(), m, mine);
    ASSERT_TRUE(got) << got.error().text();
    puller.Arrived("t1", Now(), std::move(*got));
  }
  ASSERT_TRUE(saveCache(dir.path(), {m}, sender, puller));
  const int64_t peak = kesh::testing::SelfStatusKB("VmHWM");
  const int64_t held = kesh::testing::SelfStatusKB("VmRSS");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  auto [entry, found] = puller.Board("t1");
  ASSERT_TRUE(found && entry.board && entry.merged);
  EXPECT_EQ(entry.merged->people.size(), 230u);
  EXPECT_EQ(entry.merged->people[229].summary.decoded->root_tasks.size(), 60u);
  EXPECT_EQ(entry.merged->people[229].not_shown, 0);
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // (Under the sanitizers the shadow memory outweighs any board.)
  EXPECT_LT(peak - idle, 100 * 1024) << "peak " << peak << " kB, idle " << idle << " kB, board "
                                     << board_bytes << " bytes";
  // The reply is decoded as it arrives: taking the board in costs about the
  // decoded board, not its text and the text's parse besides (which took
  // the peak to 2.8 times the board's size).
  EXPECT_LT(peak - idle, static_cast<int64_t>(board_bytes * 5 / 2 / 1024))
      << "peak " << peak << " kB, idle " << idle << " kB, board " << board_bytes << " bytes";
#endif
  const uintmax_t cache = std::filesystem::file_size(dir.Sub(std::string(kCacheFile)));
  std::fprintf(stderr, "a %zu-byte board: peak %lld kB above idle, held %lld kB, cache %ju bytes\n", board_bytes,
               static_cast<long long>(peak - idle), static_cast<long long>(held - idle), cache);
  EXPECT_LT(cache, board_bytes + board_bytes / 20) << "cache " << cache << " bytes, board " << board_bytes;

  // What was written comes back whole.
  Puller back;
  Sender again;
  loadCache(dir.path(), again, back);
  auto [restored, there] = back.Board("t1");
  ASSERT_TRUE(there && restored.merged);
  EXPECT_EQ(restored.merged->people.size(), 230u);
  EXPECT_EQ(restored.merged->people[7].summary.decoded->agents.size(), 60u);
}

// A second pull bringing the same board again, read beside the first as
// the team pass reads it, takes every summary and report text from the
// first: above what the first left held, it costs the reply's reading and
// the board's own records, not a second copy of all the first made.
TEST(LargeBoard, ASecondPullOfTheSameBoardHoldsNoSecondCopyOfIt) {
  std::string board = largeBoard(230);
  auto [pid, url] = serveApart(board);
  ASSERT_GT(pid, 0);
  ASSERT_FALSE(url.empty());
  std::string().swap(board);

  Result<Client> client = dialBoard(url);
  ASSERT_TRUE(client) << client.error().text();
  const Membership m = coreTeam();
  const Summary mine = mineOn(m);
  Puller puller;
  const auto pull = [&] {
    const priorBoard prior(puller.Admitted("t1"));
    json::DecodeState st;
    st.SetContext(&prior);
    Result<Board> got = client->Checkin(Context(), m, mine, &st);
    ASSERT_TRUE(got) << got.error().text();
    puller.Arrived("t1", Now(), std::move(*got));
  };
  pull();
  const std::shared_ptr<const Board> first = puller.Admitted("t1");

  ::malloc_trim(0);
  const int64_t held = kesh::testing::SelfStatusKB("VmRSS");
  std::ofstream("/proc/self/clear_refs") << "5";  // the peak starts again from here
  pull();
  const int64_t peak = kesh::testing::SelfStatusKB("VmHWM");
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);

  const std::shared_ptr<const Board> second = puller.Admitted("t1");
  ASSERT_TRUE(first && second && first != second);
  ASSERT_EQ(second->people.size(), 230u);
  for (size_t i : {0u, 229u}) {
    EXPECT_TRUE(second->people[i].summary.decoded.SameAs(first->people[i].summary.decoded)) << i;
    EXPECT_TRUE(second->people[i].machines[0].summary.SameAs(first->people[i].machines[0].summary)) << i;
  }
  std::fprintf(stderr, "the second pull: peak %lld kB above the first's held %lld kB\n",
               static_cast<long long>(peak - held), static_cast<long long>(held));
#if !defined(__SANITIZE_THREAD__) && !defined(__SANITIZE_ADDRESS__)
  // Made anew, the second board costs about what the first holds (some
  // 43 MB here); taken from the first, well under half of that.
  EXPECT_LT(peak - held, 30 * 1024) << "peak " << peak << " kB, held " << held << " kB";
#endif
}

}  // namespace
}  // namespace kesh::team
