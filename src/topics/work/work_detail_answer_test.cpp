// The socket's task-detail reply around the work-board family's answer.
#include "topics/work/work_detail.h"

#include <gtest/gtest.h>

#include <string>

namespace kesh::topics::work {
namespace {

// Each block builds its own request and canned answer. The `read` flag is shared between blocks,
// so a block that asserts on it must reset it first.
TEST(WorkDetailAnswer, FailuresAndBounds) {
  bool read = false;
  auto reading = [&](workDetailAnswer a) {
    // The inner closure copies `a`, because the parameter is gone once `reading` returns, but
    // refers to `read` so that the test sees the change.
    return [&read, a] {
      read = true;
      return a;
    };
  };
  {
    read = false;
    // Both ids are bad here: the request id is 200 characters long and the task id holds a slash.
    // The bad request id is not echoed, so the reply's is empty.
    const WorkDetailResult r =
        AnswerWorkDetail({"work_detail", std::string(200, 'i'), "a/b"}, reading({"ok", "", kesh::work::Detail{}, Time{}}));
    EXPECT_FALSE(read);  // refused before any store read
    EXPECT_EQ(r.status, "invalid_request");
    EXPECT_EQ(r.message, "a task detail request needs valid task and request ids");
    EXPECT_EQ(r.request_id, "");
  }
  {
    const WorkDetailResult r = AnswerWorkDetail(
        {"work_detail", "r", "T-1"}, reading({"unavailable", "the task detail read timed out; try Refresh", {}, {}}));
    EXPECT_EQ(r.status, "unavailable");
    EXPECT_EQ(r.message, "the task detail read timed out; try Refresh");
    EXPECT_FALSE(r.detail);
  }
  {
    // Without a store the family answers unavailable.
    const workDetailAnswer a =
        topics::work::workDetailWith(Context::Background(), "T-1", topics::work::workDetailInputs{});
    EXPECT_EQ(a.status, "unavailable");
    EXPECT_EQ(a.message, "the work service is unavailable on this machine");
  }
  {
    kesh::work::Detail big;
    big.Task.ID = "T-1";
    big.Task.State = "ready";
    big.Task.Assignment = "builder";
    big.Task.CreatedAt = big.Task.UpdatedAt = FromUnix(1700000000);
    // `emplace` makes each list present but empty, which is different from leaving it absent.
    big.Artifacts.Items.emplace();
    big.Blockers.Items.emplace();
    big.Blocking.Items.emplace();
    big.Refs.Items.emplace();
    big.Paths.Items.emplace();
    big.Touched.Items.emplace();
    big.Attempts.Items.emplace();
    {
      // Valid as it stands: the same detail without the documents is "ok".
      const WorkDetailResult ok = AnswerWorkDetail({"work_detail", "r", "T-1"}, reading({"ok", "", big, Time{}}));
      EXPECT_EQ(ok.status, "ok") << ok.message;
    }
    // 400 documents with 4000-byte refs make 1,600,000 bytes before any JSON syntax, past the 1
    // MiB bound of 1,048,576. The documents are the only change since the "ok" reply, so size
    // alone explains the refusal.
    for (int i = 0; i < 400; ++i) {
      kesh::work::PlanDocument doc;
      doc.Kind = "document";
      doc.Ref = std::string(4000, 'x');
      big.Documents.push_back(doc);
    }
    const WorkDetailResult r =
        AnswerWorkDetail({"work_detail", "r", "T-1"}, reading({"ok", "", big, Time{}}));
    EXPECT_EQ(r.status, "too_large");
    EXPECT_EQ(r.message, "task details exceed the supported size; read the full task with kesh work show");
  }
}

}  // namespace
}  // namespace kesh::topics::work
