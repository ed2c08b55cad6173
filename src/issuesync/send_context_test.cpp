/*
 * Checks the send context without running gh: errors are built by hand and the comment listing is
 * replaced by a canned one. Decoding, error words and the never-ran test are checked on their own
 * first. The budget tests then check what those verdicts do to left, through call and through
 * listComments.
 */
#include "issuesync/send_context.h"

#include <gtest/gtest.h>

#include "forge/gh_resolve.h"
#include "supervise/errors.h"

namespace kesh::issuesync {
namespace {

TEST(OutboxPayload, DecodesEveryKeyAndIgnoresOthers) {
  // The comment id is 2^53 + 1, which a double cannot hold: a decoder going through floating point
  // would give 9007199254740992 and fail the comparison. later_key holds an object, so ignoring it
  // means skipping a nested value whole.
  auto p = decodeOutboxPayload(R"({"repository":"remote:github.com/acme/web","marker_key":"ab","add":["a","b"],
    "remove":["c"],"text":"hi","outputs":["o1"],"state_reason":"duplicate","duplicate_of":7,"login":"ann",
    "comment_id":9007199254740993,"machine":"m_1","name":"Ann's Mac","comment_only":true,"later_key":{"x":1}})");
  ASSERT_TRUE(p) << p.error().text();
  outboxPayload want{.Repository = "remote:github.com/acme/web",
                     .MarkerKey = "ab",
                     .Add = {"a", "b"},
                     .Remove = {"c"},
                     .Text = "hi",
                     .Outputs = {"o1"},
                     .StateReason = "duplicate",
                     .DuplicateOf = 7,
                     .Login = "ann",
                     .CommentID = 9007199254740993,
                     .Machine = "m_1",
                     .Name = "Ann's Mac",
                     .CommentOnly = true};
  // The defaulted operator== compares every field, so a key decoded into the wrong field fails
  // here too.
  EXPECT_EQ(*p, want);
}

TEST(OutboxPayload, BlankIsEmptyAndNonObjectsFail) {
  for (const char* blank : {"", "  \n\t"}) {
    auto p = decodeOutboxPayload(blank);
    ASSERT_TRUE(p) << p.error().text();
    EXPECT_EQ(*p, outboxPayload{});
  }
  auto some = decodeOutboxPayload(R"({"text":"only"})");
  ASSERT_TRUE(some);
  EXPECT_EQ(some->Text, "only");
  EXPECT_TRUE(some->Outputs.empty());
  // An array in place of the object, text cut off after a key, and a string where an integer
  // belongs.
  for (const char* bad : {"[1]", "{\"text\":", "{\"duplicate_of\":\"seven\"}"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(decodeOutboxPayload(bad));
  }
}

TEST(SendErrorWords, OwnWordsThroughWrapsElseSafeForgeWords) {
  EXPECT_EQ(sendErrorWords(nullptr), "the send failed");
  // Two wraps show that the search walks the whole chain and that the words come back without the
  // text the wraps add.
  const Error own = Wrap(Wrap(makeSendError("issue #4 could not be read", false), "outer"), "outermost");
  EXPECT_EQ(sendErrorWords(own), "issue #4 could not be read");
  ASSERT_NE(asSendError(own), nullptr);
  EXPECT_FALSE(asSendError(own)->final);
  EXPECT_TRUE(asSendError(makeSendError("x", true))->final);
  EXPECT_EQ(makeSendError("the words", true).text(), "the words");

  // Raw command output never reaches the store: the forge's words, bounded.
  const Error raw("gh: HTTP 502: " + std::string(2000, 'x') + "\n\x01secret");
  const std::string words = sendErrorWords(raw);
  EXPECT_LE(words.size(), 512u);
  EXPECT_EQ(words.find('\x01'), std::string::npos);
  EXPECT_EQ(words.find("secret"), std::string::npos);
  // No sendError in the chain, so the words above came from the forge's side of sendErrorWords.
  EXPECT_EQ(asSendError(raw), nullptr);
}

TEST(SendNotStarted, NeverRanErrorsAndADoneContext) {
  // The context stays live through the table, so each verdict rests on the error alone. That is
  // why the deadline case is false: a time limit inside the call does not mean the call never ran.
  const Context live = Context::Background();
  struct Case {
    const char* name;
    Error err;
    bool want;
  } cases[] = {
      {"not started", supervise::MakeNotStarted("gh", "the pool is full", std::nullopt), true},
      {"calls paused", Wrap(Error(supervise::kErrOpen), "gh"), true},
      {"gh missing", outputs::MakeGHUnrunnable({}, false), true},
      {"exec not found", Error(supervise::kErrExecNotFound), true},
      {"GitHub refused", Error("gh: HTTP 422: Validation Failed"), false},
      {"deadline inside the call only", Error(kErrDeadlineExceeded), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(sendNotStartedErr(live, c.err), c.want);
  }
  auto [done, cancel] = WithCancel(live);
  cancel();
  // An HTTP error would be false under the live context; canceling alone turns it true.
  EXPECT_TRUE(sendNotStartedErr(done, Error("gh: HTTP 502")));
}

TEST(SendBudget, CallChargesOneAndRefundsWhenItNeverRan) {
  // The host and store pointers stay null, which is fine because call touches only left and what
  // fn itself uses.
  outboxSend s;
  s.left = 5;
  const Context ctx = Context::Background();
  int ran = 0;
  Status ok = s.call(ctx, [&]() -> Status {
    ++ran;
    return Ok();
  });
  EXPECT_TRUE(ok);
  EXPECT_EQ(s.left, 4);

  // Returns a Result where the first call returned a Status, so both return kinds of the template
  // are covered. left goes 4, 3 and back to 4.
  Result<std::string> missing = s.call(ctx, [&]() -> Result<std::string> {
    ++ran;
    return Fail(outputs::MakeGHUnrunnable({}, false));
  });
  EXPECT_FALSE(missing);
  EXPECT_EQ(s.left, 4) << "gh missing costs nothing";

  Status paused = s.call(ctx, [&]() -> Status { return Fail(Error(supervise::kErrOpen)); });
  EXPECT_FALSE(paused);
  EXPECT_EQ(s.left, 4) << "paused calls cost nothing";

  // The context is live and the error is not a never-ran one, so the unit stays spent.
  Status refused = s.call(ctx, [&]() -> Status { return Fail(Error("gh: HTTP 422")); });
  EXPECT_FALSE(refused);
  EXPECT_EQ(s.left, 3) << "a call GitHub answered is charged";

  auto [late, cancel] = WithCancel(ctx);
  cancel();
  // The refund comes from late being done; ctx, its parent, is still live.
  Status expired = s.call(late, [&]() -> Status { return Fail(Error(kErrCanceled)); });
  EXPECT_FALSE(expired);
  EXPECT_EQ(s.left, 3) << "a call after the pass ended costs nothing";

  // The budget never blocks mid-row: a spent budget still runs the call.
  s.left = 0;
  Status over = s.call(ctx, [&]() -> Status {
    ++ran;
    return Ok();
  });
  EXPECT_TRUE(over);
  EXPECT_EQ(s.left, -1);
  // Only the first, second and last functions count themselves, so 3 proves that the call made
  // with left at 0 really ran.
  EXPECT_EQ(ran, 3);
}

// outputs::ListComments() gives access to one shared function that these tests overwrite, so the
// fixture saves it and puts it back, or later tests would get the canned answer.
class SendListing : public ::testing::Test {
 protected:
  void SetUp() override { was_ = outputs::ListComments(); }
  void TearDown() override { outputs::ListComments() = was_; }
  void Answer(outputs::CommentList l) {
    // Captures l by value because the function runs after Answer has returned. The checks inside
    // prove that listComments passes on issueKey and the issue number.
    outputs::ListComments() = [l](outputs::Ctx, outputs::Repo repo, int64_t n) {
      EXPECT_EQ(repo, "remote:github.com/acme/web");
      EXPECT_EQ(n, 12);
      return l;
    };
  }
  outputs::ListCommentsFn was_;
};

TEST_F(SendListing, ChargedPerPageLessOneWhenItNeverRan) {
  struct Case {
    const char* name;
    int64_t pages;
    Status status;
    int64_t charged;
  } cases[] = {
      {"one page", 1, Ok(), 1},
      {"three pages", 3, Ok(), 3},
      {"failed on the third page", 3, Fail(Error("gh: HTTP 502")), 3},
      {"third page never ran", 3, Fail(Error(supervise::kErrOpen)), 2},
      {"first page never ran", 1, Fail(outputs::MakeGHUnrunnable({}, false)), 0},
  };
  // For the third page that never ran, left goes 10 - 3 + 1 = 8, a charge of 2.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Answer({{}, c.pages, c.status});
    outboxSend s;
    s.left = 10;
    s.issueKey = "remote:github.com/acme/web";
    outputs::CommentList got = s.listComments(Context::Background(), 12);
    // The refund changes left only; the page count reaches the caller as the listing gave it.
    EXPECT_EQ(got.pages, c.pages);
    EXPECT_EQ(s.left, 10 - c.charged);
  }
}

}  // namespace
}  // namespace kesh::issuesync
