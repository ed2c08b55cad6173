// The work board's detail reads as the socket's lanes run them: the checks,
// the refusals of a line, the failure replies and the reply bound.

#include "topics/work/detail_reads.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "base/json_record.h"
#include "server/plan_reads.h"

namespace kesh::topics::work {
namespace {

// The line a read of the kind sends for the request line, the callback
// answering with what answer gives.
template <class K>
std::string Served(std::string_view line, std::function<typename K::Res()> answer) {
  server::PlanRead read = server::PlanReadOf<K>([&](const Context&, const typename K::Req&) { return answer(); });
  std::variant<server::PlanReadJob, Result<std::string>> taken = read.take(line);
  if (auto* refused = std::get_if<Result<std::string>>(&taken)) return refused->value_or("<not encoded>");
  std::optional<Result<std::string>> sent = std::get<server::PlanReadJob>(taken).answer(
      Context::Background(), [] { return false; }, [] { return false; });
  return sent && *sent ? **sent : "<none>";
}

TEST(DetailReads, IdsAndTypesTable) {
  struct Case {
    std::string plan;
    bool ok;
  };
  for (const Case& c : std::vector<Case>{{"P-1", true},
                                         {"P-123456789012345678", true},
                                         {"P-1234567890123456789", false},
                                         {"P-", false},
                                         {"P-1a", false},
                                         {"p-1", false},
                                         {" P-1", false}}) {
    SCOPED_TRACE(c.plan);
    EXPECT_EQ(Valid(PlanDetailReq{"plan_detail", "r", c.plan}), c.ok);
    EXPECT_EQ(Valid(PlanDocumentsReq{"plan_documents", "r", c.plan}), c.ok);
  }
  EXPECT_FALSE(Valid(PlanDocumentsReq{"plan_detail", "r", "P-1"}));
  EXPECT_FALSE(Valid(PlanDetailReq{"plan_detail", std::string(129, 'i'), "P-1"}));
  EXPECT_FALSE(Valid(PlanDetailReq{"plan_detail", "\xc3", "P-1"}));
  EXPECT_TRUE(Valid(ExplorationDetailReq{"exploration_detail", "r", "E-7"}));
  EXPECT_FALSE(Valid(ExplorationDetailReq{"exploration_detail", "r", "P-7"}));
  EXPECT_FALSE(Valid(ExplorationDetailReq{"plan_detail", "r", "E-7"}));
}

TEST(DetailReads, FailuresEchoWithinTheirLimitsAndBoundTheirMessage) {
  const std::string long_msg(4097, 'm');
  PlanDetailResult p = PlanDetailFailure({"", "\xff", std::string(33, '1')}, "busy", "m");
  EXPECT_EQ(p.type, "plan_detail_result");
  EXPECT_EQ(p.request_id, "");
  EXPECT_EQ(p.plan, "");
  EXPECT_EQ(p.status, "busy");
  EXPECT_EQ(p.message, "m");
  PlanDetailResult kept = PlanDetailFailure({"", std::string(128, 'i'), std::string(32, '1')}, "busy",
                                            std::string(4096, 'm'));
  EXPECT_EQ(kept.request_id.size(), 128u);
  EXPECT_EQ(kept.plan.size(), 32u);
  EXPECT_EQ(kept.status, "busy");
  EXPECT_EQ(PlanDetailFailure({"", "r", "P-1"}, "x", long_msg).message,
            "the plan exceeds the supported size; read it with kesh plan show");
  PlanDocumentsResult d = PlanDocumentsFailure({"", "r", "P-1"}, "x", long_msg);
  EXPECT_EQ(d.status, "too_large");
  EXPECT_EQ(d.message, "the plan's documents exceed the supported size; read them with kesh plan show");
  EXPECT_EQ(ExplorationDetailFailure({"", "r", "E-1"}, "x", long_msg).message,
            "the exploration exceeds the supported size; read it with kesh explore show");
}

TEST(DetailReads, ALineThatDoesNotDecodeOrCheckIsRefusedInItsKindsWords) {
  const std::string id129(129, 'i');
  const std::string plan_msg = "a plan detail read needs a request id (at most 128 bytes) and a plan id (P-n)";
  struct Case {
    std::string name;
    std::string sent;
    std::string want;  // the whole reply line, less its newline
  };
  auto never = [] { return PlanDetailResult{.status = "ok"}; };
  const std::vector<Case> cases = {
      {"a plan id too long",
       Served<PlanDetailKind>(R"({"type":"plan_detail","request_id":"r1","plan":"P-1234567890123456789"})", never),
       R"({"type":"plan_detail_result","request_id":"r1","plan":"P-1234567890123456789",)"
       R"("status":"invalid_request","message":")" + plan_msg + "\"}"},
      {"a request id too long",
       Served<PlanDetailKind>(R"({"type":"plan_detail","request_id":")" + id129 + R"(","plan":"P-1"})", never),
       R"({"type":"plan_detail_result","request_id":"","plan":"P-1","status":"invalid_request",)"
       R"("message":")" + plan_msg + "\"}"},
      {"a line that does not decode",
       Served<PlanDocumentsKind>(R"({"type":"plan_documents","request_id":7,"plan":"P-1"})",
                                 [] { return PlanDocumentsResult{.status = "ok"}; }),
       R"({"type":"plan_documents_result","request_id":"","plan":"","status":"invalid_request",)"
       R"("message":"the plan documents request could not be read"})"},
      {"an exploration id of a plan",
       Served<ExplorationDetailKind>(R"({"type":"exploration_detail","request_id":"e","exploration":"P-1"})",
                                     [] { return ExplorationDetailResult{.status = "ok"}; }),
       R"({"type":"exploration_detail_result","request_id":"e","exploration":"P-1","status":"invalid_request",)"
       R"("message":"an exploration detail read needs a request id (at most 128 bytes) and an exploration )"
       R"x(id (E-n)"})x"},
  };
  for (const Case& tc : cases) {
    SCOPED_TRACE(tc.name);
    EXPECT_EQ(tc.sent, tc.want + "\n");
  }
}

// A plan detail whose reply encodes to exactly n bytes.
PlanDetailResult PlanOfSize(size_t n) {
  PlanDetailResult r;
  r.request_id = "r1";
  r.plan = "P-1";
  r.status = "ok";
  r.detail.emplace();
  r.detail->goal = "x";
  size_t base = json::Encode(r).value().size();
  r.detail->goal = std::string(n - base + 1, 'x');
  return r;
}

TEST(DetailReads, AReplyOfExactlyTheBoundIsSentAndOneByteMoreIsTooLarge) {
  constexpr size_t kBound = 1048576;
  for (size_t n : {kBound, kBound + 1}) {
    SCOPED_TRACE(n);
    ASSERT_EQ(json::Encode(PlanOfSize(n)).value().size(), n);
    std::string line = Served<PlanDetailKind>(R"({"type":"plan_detail","request_id":"r1","plan":"P-1"})", [n] {
      PlanDetailResult r = PlanOfSize(n);
      r.request_id = "";  // the lane sets these
      r.plan = "";
      r.type = "";
      return r;
    });
    ASSERT_TRUE(line.ends_with("\n"));
    Result<PlanDetailResult> r = json::Decode<PlanDetailResult>(std::string_view(line).substr(0, line.size() - 1));
    ASSERT_TRUE(r) << line.substr(0, 200);
    EXPECT_EQ(r->type, "plan_detail_result");
    EXPECT_EQ(r->request_id, "r1");
    EXPECT_EQ(r->plan, "P-1");
    if (n == kBound) {
      EXPECT_EQ(line.size(), n + 1);  // and its newline
      EXPECT_EQ(r->status, "ok");
    } else {
      EXPECT_EQ(r->status, "too_large");
      EXPECT_EQ(r->message, "the plan exceeds the supported size; read it with kesh plan show");
      EXPECT_FALSE(r->detail);
    }
  }
}

}  // namespace
}  // namespace kesh::topics::work
