#pragma once
// A board as large as the service's bound lets one grow, planted straight
// into a team database, and check-in replies of it held in flight: each
// reply's first bytes read and the rest left unread, so that every reply
// the service made is held by it at once. For the tests and benchmarks of
// what a board's readers cost the service's memory.
//
// Not safe for concurrent use; one object holds its connections.

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "base/error.h"
#include "sqldb/db.h"

namespace kesh::teamsvc::testing {

struct PlantedBoard {
  std::string team;               // the team's id
  std::vector<std::string> keys;  // one machine key per person, in order
};

// A team of `people` people, each with one machine whose summary of
// summary_bytes bytes is on the board twice (the machine's and the
// person's): 120 people of 64,000 bytes make about 15.4 MB, under the
// default bound. summary_of, when given, writes person p's summary instead
// (summary_bytes is then unused); an empty one plants none for p, a
// teammate whose machine never checked in.
[[nodiscard]] Result<PlantedBoard> PlantBoard(sqldb::Db& db, int people, size_t summary_bytes,
                                              const std::function<std::string(int)>& summary_of = nullptr);

// The body of a check-in that sends no summary.
inline constexpr std::string_view kNoSummary = R"({"summary":null})";

class HeldReplies {
 public:
  // Sends one check-in of `team` per key, each on a connection of its own
  // to addr ("127.0.0.1:port"), and waits until the first bytes of every
  // reply came (the service has made them all); the calls the service sheds
  // with 503 in one round are sent again together after the longest
  // Retry-After among them, up to 30 rounds. Fails when
  // a connection cannot be made or a reply does not start within a minute.
  [[nodiscard]] static Result<HeldReplies> Start(const std::string& addr, const std::string& team,
                                                 const std::vector<std::string>& keys,
                                                 std::string_view body = kNoSummary);
  HeldReplies(HeldReplies&& other) noexcept;
  HeldReplies& operator=(HeldReplies&&) = delete;
  ~HeldReplies();

  // The body size each held reply declares, read while the replies are
  // still in flight: fails on a status other than 200 (with the reply's
  // start), a reply without a declared length, or one whose connection the
  // service has already left (a reply it finished or cut). Bounded by
  // nothing but the replies' own bytes: none is read past its header.
  [[nodiscard]] Result<std::vector<size_t>> InFlight();

  // Closes every connection, the rest of each reply unread: a reader that
  // went away, so the service ends those replies at once.
  void HangUp();

  // Reads every reply to its end: the size of each body. Fails on a status
  // other than 200 (with the reply's start) or a cut reply. One after the
  // other, so a reply read late may meet the service's bound on writing
  // it; what is held in flight is InFlight's.
  [[nodiscard]] Result<std::vector<size_t>> Drain();

 private:
  HeldReplies() = default;
  std::vector<int> fds_;
  std::vector<std::string> starts_;  // the bytes read of each reply so far
};

}  // namespace kesh::teamsvc::testing
