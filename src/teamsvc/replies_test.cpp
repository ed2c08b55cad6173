#include "teamsvc/replies.h"

#include <gtest/gtest.h>

#include "base/context.h"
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

}  // namespace
}  // namespace kesh::teamsvc
