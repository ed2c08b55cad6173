// The review of outputs through the daemon as shipped: a real engine on a
// temp state folder, its outputs.db, and a real socket client.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "topics/outputs/review.h"
#include "wire/commands/agents.h"
#include "wire/lines.h"

namespace kesh::daemon {
namespace {

using testing::DaemonHarness;
using testing::ReadUntil;

// Each test gets a fresh daemon and one connection that stays open, so the requests of a test
// arrive in the order they are sent.
class ReviewVerb : public ::testing::Test {
 protected:
  void SetUp() override {
    testing::DaemonHarnessOptions o;
    // The test that sends a request again needs the receipts, as its second reply is expected to
    // come from one.
    o.keep_receipts = true;
    auto d = DaemonHarness::StartEngine(o);
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    auto c = d_->Connect();
    ASSERT_TRUE(c) << c.error().text();
    c_.emplace(std::move(*c));
  }
  outputs::Store& Out() {
    return *engine::OutputsDb(d_->engine()->Outputs());
  }
  // One review line sent; the reply that echoes id.
  std::string Send(const std::string& id, const std::string& ids) {
    // The ids are pasted in as raw JSON, which lets a test send an empty list or name an output
    // twice.
    const std::string line = R"({"type":"review_output","ids":)" + ids + R"(,"id":")" + id + "\"}";
    EXPECT_TRUE(c_->Send(line));
    auto got = ReadUntil(
        *c_,
        [&](std::string_view l) {
          // Other lines on the connection are passed over. The id is matched with its quotes, so
          // the reply to "r1" is not taken from one to "r10".
          return l.starts_with(R"({"type":"review_output_result")") &&
                 l.find(R"("id":")" + id + "\"") != l.npos;
        },
        60 * kSecond);
    EXPECT_TRUE(got) << line;
    return got.value_or("");
  }
  bool Reviewed(const std::string& id) {
    std::shared_ptr<const outputs::State> s = Out().Snapshot();
    // The set may be null, which counts as not reviewed. The shared pointer keeps this snapshot
    // alive while it is read.
    return s->Reviewed && s->Reviewed->contains(id);
  }
  bool Logged(const std::string& line) {
    const std::vector<std::string> log = d_->Logged();
    // Compares the start of a log line only, so whatever follows the given words does not matter.
    return std::any_of(log.begin(), log.end(), [&](const std::string& l) { return l.starts_with(line); });
  }

  std::unique_ptr<DaemonHarness> d_;
  // Stands below d_, so the connection is closed before the daemon goes away.
  std::optional<kesh::testing::SocketClient> c_;
};

TEST_F(ReviewVerb, MarksOnceAnswersAResentRequestFromItsReceiptAndRefusesAnEmptyList) {
  const std::string x = "out_0123456789ab";
  struct Case {
    std::string id;
    std::string ids;
    bool ok;
    int64_t count;
    std::string detail;
  };
  // The cases build on one another and must run in this order. The first names x twice and counts
  // 1, because a repeated id is marked once; the second finds x marked and still succeeds, with a
  // count of 0; an empty list is refused.
  const std::vector<Case> cases = {
      {"r1", R"([")" + x + R"(",")" + x + R"("])", true, 1, ""},
      {"r2", R"([")" + x + R"("])", true, 0, "already reviewed"},
      {"r3", "[]", false, 0, "nothing to mark"},
      // An id that names no output is marked all the same.
      {"r4", R"(["out_ffffffffffff"])", true, 1, ""},
  };
  std::string first;
  for (const Case& c : cases) {
    const std::string got = Send(c.id, c.ids);
    Result<wire::ReviewOutputResult> r = wire::DecodeLine<wire::ReviewOutputResult>(got);
    ASSERT_TRUE(r) << got;
    EXPECT_EQ(r->ok, c.ok) << got;
    EXPECT_EQ(r->count, c.count) << got;
    EXPECT_EQ(r->detail, c.detail) << got;
    // Keeps the whole reply to r1 as sent, to be compared with the reply to its repetition.
    if (first.empty()) first = got;
  }
  EXPECT_TRUE(Reviewed(x));
  EXPECT_TRUE(Reviewed("out_ffffffffffff"));
  EXPECT_TRUE(Logged("click r1 received"));
  EXPECT_TRUE(Logged("click r1 stored"));

  // The first request again under its own id: its first reply, and no write.
  Result<int64_t> seq = Out().LastJournalSeq();
  // Read after the four cases, so a change from here on could only come from the repeated request.
  ASSERT_TRUE(seq) << seq.error().text();
  // Handled as a new request this would give count 0 and "already reviewed", as r2 did. An equal
  // line therefore shows that the id was recognised.
  EXPECT_EQ(Send("r1", R"([")" + x + R"(",")" + x + R"("])"), first);
  EXPECT_EQ(Out().LastJournalSeq().value_or(-1), *seq);
}

TEST_F(ReviewVerb, AFailedWriteIsAnsweredAndLeavesTheOutputUnreviewed) {
  // Replaces the write to the outputs with one that fails. The reply must carry its text behind
  // "not recorded: ", and the count must be 0.
  topics::outputs::SetOutputsUpdate(
      *d_->engine(), [](journal::Pending*, const outputs::ChangeFn&) -> Status {
        return Fail(Error(Code::kIoError, "disk full"));
      });
  const std::string got = Send("f1", R"(["out_aaaaaaaaaaaa"])");
  Result<wire::ReviewOutputResult> r = wire::DecodeLine<wire::ReviewOutputResult>(got);
  ASSERT_TRUE(r) << got;
  EXPECT_FALSE(r->ok);
  EXPECT_EQ(r->count, 0);
  EXPECT_EQ(r->detail, "not recorded: disk full");
  // Takes the failing function out again before the state is checked.
  topics::outputs::SetOutputsUpdate(*d_->engine(), nullptr);
  EXPECT_FALSE(Reviewed("out_aaaaaaaaaaaa"));
}

TEST_F(ReviewVerb, ALineThatDoesNotDecodeIsABadRequest) {
  // Sent directly, not through Send: a line that does not decode is answered with type "error",
  // and Send waits for a review_output_result.
  ASSERT_TRUE(c_->Send(R"({"type":"review_output","ids":"not a list","id":"b1"})"));
  auto got = ReadUntil(
      *c_, [](std::string_view l) { return l.find(R"("type":"error")") != l.npos; }, 60 * kSecond);
  ASSERT_TRUE(got);
  EXPECT_NE(got->find("bad request: "), std::string::npos) << *got;
  EXPECT_FALSE(Reviewed("not a list"));
}

}  // namespace
}  // namespace kesh::daemon
