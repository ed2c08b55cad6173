#pragma once
// Reading the running daemon from an owner verb: one request with the reply a
// caller's match picks out, or one topic read from a subscription's
// snapshot. Each call dials the socket, does one exchange under one absolute
// deadline, closes and never retries; none prints anything or falls back on
// its own, so what a verb does without a daemon is the verb's to say.
// Safe for concurrent use: calls share nothing.

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "boardread/board.h"
#include "wire/topics_runs.h"
#include "wire/topics_sessions.h"
#include "wire/snapshot.h"
#include "wire/topics_work.h"

namespace kesh::cli {

// Failures below the level of a reply. The error SocketRequest returns holds
// one of them joined with the network error: its text is the sentinel's,
// a line feed, then the network error's.
inline constexpr Sentinel kErrSocketUnavailable{"daemon socket unavailable", Code::kUnavailable};
inline constexpr Sentinel kErrSocketWrite{"daemon socket write failed", Code::kUnavailable};
inline constexpr Sentinel kErrSocketUnanswered{"daemon socket unanswered",
                                               Code::kDeadlineExceeded};

// The two reasons a topic read gives instead of a value.
inline constexpr std::string_view kDaemonNotRunning = "the daemon was not running";
inline constexpr std::string_view kDaemonNoAnswer = "the daemon did not answer in time";

// The bounds of the exchanges; tests shorten them.
struct ReadBounds {
  Duration dial = 2 * kSecond;  // how long a dial may wait
  Duration work = 10 * kSecond;  // WorkTopicSnapshotWhy's deadline
  Duration runs = 5 * kSecond;   // RunsFromDaemon's deadline
  // The longest reply line read, its line feed included; a longer one fails
  // the read. 0: no bound.
  size_t line_cap = 0;
};

// Given each reply line as read (its line feed included): true when the line
// ends the exchange, false to read on, an error to end it with that error.
using MatchFn = std::function<Result<bool>(std::string_view line)>;

// Sends `line` (one compact JSON document, no line feed) and gives each
// reply line to match. Ok when match said done; match's error; otherwise an
// error holding one of the three sentinels. `deadline` bounds everything
// after the dial.
[[nodiscard]] Status SocketRequestLine(const std::string& socket, std::string_view line,
                                       Duration deadline, const MatchFn& match,
                                       const ReadBounds& bounds = {});

// The same for a record: the encoding error unchanged (nothing is sent)
// when it does not encode.
template <class T>
[[nodiscard]] Status SocketRequest(const std::string& socket, const T& request,
                                   Duration deadline, const MatchFn& match,
                                   const ReadBounds& bounds = {}) {
  Result<std::string> line = json::Encode(request);
  if (!line) return Fail(line.error());
  return SocketRequestLine(socket, *line, deadline, match, bounds);
}

// One topic's current value, as raw JSON, from a subscription to that topic
// alone; or an empty value and one of the two reasons.
// behind: the daemon could not catch up with the stores within its bound
// and gave its last publication, which may trail writes already made.
struct TopicRead {
  std::string value;
  std::string reason;
  bool behind = false;
};
TopicRead TopicFromDaemon(const std::string& socket, std::string_view topic, Duration deadline,
                          const ReadBounds& bounds = {});

// The work topic, or none and the reason (10 s).
struct WorkRead {
  std::optional<wire::Work> work;
  std::string reason;
  bool behind = false;
};
WorkRead WorkTopicSnapshotWhy(const std::string& socket, const ReadBounds& bounds = {});

// The work topic's members the board shows, or none and the reason (10 s):
// what WorkTopicSnapshotWhy reads, without decoding the members the board
// does not show (one of those of the wrong kind fails only the whole read).
struct BoardRead {
  std::optional<boardread::BoardWork> board;
  std::string reason;
  bool behind = false;
};
// aside, when given, is one more request sent on the same connection right
// after the subscription: take is given every line that is not the board
// (before the board is looked for in it) and says whether it was the
// aside's answer. The read ends once the board is in hand and take said
// so, or the stream ends with the board in hand (take never said so: the
// aside went unanswered, which its caller learns from take alone).
struct BoardAside {
  std::string line;  // one compact JSON document, no line feed
  std::function<bool(std::string_view line)> take;
};
BoardRead WorkBoardFromDaemon(const std::string& socket, const ReadBounds& bounds = {},
                              const BoardAside* aside = nullptr);

// The runs topic, or none whatever went wrong (5 s).
std::optional<wire::Runs> RunsFromDaemon(const std::string& socket, const ReadBounds& bounds = {});

// The sessions topic (always) and the runs topic (when it came).
struct SessionsAndRuns {
  wire::Sessions sessions;
  std::optional<wire::Runs> runs;
};

// Subscribes to both topics and reads per-topic and whole-snapshot lines
// until both are held or the read ends (`bound` after the dial, which may
// take `dial`). Nothing without the sessions topic.
std::optional<SessionsAndRuns> SessionsAndRunsFromDaemon(const std::string& socket, Duration bound,
                                                         Duration dial = 2 * kSecond);

// A snapshot built once in this process by the one-time engine, without
// refreshing the plan limits.
std::optional<wire::Snapshot> LocalSnapshot();

}  // namespace kesh::cli
