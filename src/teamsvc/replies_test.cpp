#include "teamsvc/replies.h"

#include <gtest/gtest.h>

#include "base/context.h"
#include "base/json_record.h"
#include "http/message.h"
#include "http/server.h"
#include "sqldb/gate.h"
#include "sqldb/sql.h"

namespace kesh::teamsvc {
namespace {

constexpr std::string_view kUnanswered = "the team service's database did not answer";

// An error reaches the caller as what its cause earns: the database's
// silence and the call's deadline as a 503 naming the database, the
// database at capacity as a 503 of its own, and every other failure (GitHub,
// Postmark and getrandom fail with kUnavailable too) as a 500 with its text.
TEST(ReplyError, BlamesTheDatabaseOnlyForItsOwnSilence) {
  struct Case {
    const char* name;
    Error err;
    int status;
    std::string retry_after;
    std::string says;
  };
  const Case cases[] = {
      {"GitHub's non-2xx", Error(Code::kUnavailable, "GitHub answered 502 for https://api.github.com/x: bad gateway"),
       500, "", "GitHub answered 502"},
      {"Postmark's refusal",
       Wrap(Error(Code::kUnavailable, "teamsvc: Postmark refused the invitation email (422): no"), "teamsvc: inviting"),
       500, "", "Postmark refused"},
      {"getrandom", Wrap(Error(Code::kUnavailable, "getrandom: out of entropy"), "teamsvc: minting a key"), 500, "",
       "getrandom: out of entropy"},
      {"a server gone",
       Wrap(Error(Code::kUnavailable, "server closed the connection").WithSentinel(sqldb::kErrNoAnswer),
            "teamsvc: reading a team"),
       503, "5", std::string(kUnanswered)},
      {"the call's deadline", Wrap(Error(kErrDeadlineExceeded), "teamsvc: reading a team"), 503, "5",
       std::string(kUnanswered)},
      {"the database at capacity", Wrap(sqldb::BusyError("connection free", 2 * kSecond), "teamsvc: reading a team"),
       503, "1", "at capacity"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    http::Response res;
    ReplyError(res, c.err);
    EXPECT_EQ(res.status(), c.status);
    EXPECT_EQ(http::HeaderValue(res.headers(), "Retry-After"), c.retry_after);
    EXPECT_NE(res.body().find(c.says), std::string::npos) << res.body();
    if (c.status == 500) {
      EXPECT_EQ(res.body().find("database"), std::string::npos) << res.body();
    }
  }
}


// A board's reply holds the bytes ReplyJSON would write, each summary text
// at its place, whatever the names and texts hold (a control byte in a
// name, HTML characters in a text, a summary shared by a person and their
// machine, a machine without one, a person without machines).
TEST(ReplyBoard, WritesTheBoardsJSONWithTheTextsShared) {
  auto text = [](std::string s) { return SummaryText{std::make_shared<const std::string>(std::move(s))}; };
  const SummaryText shared = text(R"({"title":"<b>&</b> \u0001","n":1})");
  Board b;
  b.team_id = "t_1";
  b.team = "Core \x01 <team>";
  b.at = FromUnix(1767323045);
  b.status = "fine";
  b.cursor = "c";
  BoardPerson ana;
  ana.login = "ana";
  ana.name = "Ana\x01";
  ana.summary = shared;
  ana.machines.push_back(BoardMachine{.id = "m_1", .name = "box", .summary = shared});
  ana.machines.push_back(BoardMachine{.id = "m_2", .name = "old"});
  ana.machines.push_back(BoardMachine{.id = "m_3", .name = "x", .summary = text("{ \"spaced\" : [ ] }")});
  BoardPerson bo;
  bo.login = "bo";
  b.people = {ana, bo};
  const std::string want = json::Encode(b).value() + "\n";

  const long before = shared.text.use_count();
  http::Response res;
  ReplyBoard(res, Result<Board>(b));
  EXPECT_EQ(res.status(), 200);
  EXPECT_EQ(http::HeaderValue(res.headers(), "Content-Type"), "application/json");
  EXPECT_EQ(res.body(), want);
  EXPECT_EQ(res.body_size(), want.size());
  // The texts travel as the shared objects themselves: the reply holds
  // them besides the board.
  EXPECT_EQ(shared.text.use_count(), before + 2);

  http::Response refused;
  ReplyBoard(refused, Result<Board>(Fail(Error(Code::kNotFound, "no such team"))));
  EXPECT_EQ(refused.status(), 500);
}

}  // namespace
}  // namespace kesh::teamsvc
