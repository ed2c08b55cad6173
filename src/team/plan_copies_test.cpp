// The plan-copy calls against a scripted HTTP server on 127.0.0.1: how each
// answer is told apart, what travels in the request, and the refusals made
// before anything is sent.
#include "team/plan_copies.h"

#include <gtest/gtest.h>

#include <mutex>
#include <string>

#include "base/json_record.h"
#include "http/testing/served.h"
#include "team/gate.h"
#include "team/plans.h"

namespace kesh::team {
namespace {

// What the scripted server answers, and what it last saw.
struct copyScript {
  // Guards the fields below, which the handler uses while serving and the test sets and reads
  // between calls.
  std::mutex mu;
  int status = 200;
  std::string body;
  bool marked = true;  // Kesh-Plan-Copies on the reply
  std::string target, if_none_match, auth, sent;
  int requests = 0;
};

http::Handler scripted(copyScript& s) {
  return [&s](http::Request& req, http::Response& res) {
    Result<std::string> body = req.ReadBody(1 << 20);
    std::lock_guard lock(s.mu);
    ++s.requests;
    s.target = req.target();
    s.if_none_match = std::string(req.Header("If-None-Match"));
    s.auth = std::string(req.Header("Authorization"));
    s.sent = body ? *body : "";
    res.SetStatus(s.status);
    if (s.marked) res.SetHeader("Kesh-Plan-Copies", "1");
    res.Write(s.body);
  };
}

PlanCopy aCopy() {
  PlanCopy c;
  c.id = "P-1";
  c.repo = "github.com/acme/app";
  c.goal = "The door ships.";
  // CopyHash runs after the other fields are set, so the copy carries the hash of its final
  // content.
  c.hash = CopyHash(c);
  return c;
}

// Runs one conditional read per row of the table against the same server and client, changing only
// the scripted reply, so each status and body can be matched to the copy or error kind it yields.
// The kinds matter because upload and the plan page choose their next step by them.
TEST(PlanCopyCalls, EachAnswerIsToldApart) {
  copyScript script;
  kesh::testing::Served svc(scripted(script));
  Result<Client> c = Client::Dial(svc.url(), "kesh-key");
  ASSERT_TRUE(c);
  const std::string copy_json = json::Encode(aCopy()).value();
  struct answerCase {
    std::string name;
    int status;
    std::string body;
    bool marked;
    std::function<void(const Result<Client::fetchedCopy>&)> check;
  };
  const std::vector<answerCase> cases = {
      {"a copy", 200, copy_json, true,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_TRUE(r) << r.error().text();
         EXPECT_EQ(r->copy, aCopy());
         EXPECT_FALSE(r->not_modified);
       }},
      {"not modified", 304, "", true,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_TRUE(r);
         EXPECT_TRUE(r->not_modified);
         // A 304 brings no copy, so the result holds an empty one and only not_modified carries
         // meaning.
         EXPECT_EQ(r->copy, PlanCopy{});
       }},
      {"a copy too large", 200, std::string(266241, ' '), true,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), kErrUnreachable));
         // The body is one byte over the 266240 limit. It is all spaces, but the size error comes
         // first, ahead of any decoding.
         EXPECT_TRUE(r.error().text().ends_with(": the copy is over 266240 bytes")) << r.error().text();
       }},
      {"a copy that does not decode", 200, "[1]", true,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), kErrUnreachable));
         // Valid JSON, but an array where an object is expected. The request itself succeeded, so
         // the text names the read rather than the method and URL.
         EXPECT_TRUE(r.error().text().starts_with("GET plan copy: the copy did not decode: ")) << r.error().text();
       }},
      {"no copy routes at all", 404, "404 page not found", false,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_FALSE(r);
         // Same status as the next case; the missing Kesh-Plan-Copies header is what makes the
         // difference.
         EXPECT_TRUE(Is(r.error(), kErrServiceKeepsNoCopies));
       }},
      {"no such copy", 404, "{\"error\":\"no copy\"}", true,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), kErrNoCopy));
       }},
      {"a refusal", 403, "{\"error\":\"You are not on that team.\"}", true,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_FALSE(r);
         ASSERT_NE(AsRefusal(r.error()), nullptr);
         EXPECT_EQ(r.error().text(), "You are not on that team.");
       }},
      {"a 4xx without a sentence", 422, "not json", true,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_FALSE(r);
         // Without a sentence to show there is no refusal, so a 4xx falls back to the unreachable
         // kind with the status in its text.
         EXPECT_EQ(AsRefusal(r.error()), nullptr);
         EXPECT_TRUE(Is(r.error(), kErrUnreachable));
         EXPECT_TRUE(r.error().text().ends_with(
             ": the service answered 422 Unprocessable Entity with no sentence in it"))
             << r.error().text();
       }},
      {"a 5xx", 503, "{\"error\":\"down for a moment\"}", true,
       [](const Result<Client::fetchedCopy>& r) {
         ASSERT_FALSE(r);
         EXPECT_TRUE(Is(r.error(), kErrUnreachable));
         EXPECT_TRUE(r.error().text().ends_with(": down for a moment")) << r.error().text();
       }},
  };
  for (const answerCase& k : cases) {
    SCOPED_TRACE(k.name);
    {
      std::lock_guard lock(script.mu);
      script.status = k.status;
      script.body = k.body;
      script.marked = k.marked;
    }
    k.check(c->GetPlanCopy(Context::Background(), "t/1", "m_1", "P-1", "abc"));
    std::lock_guard lock(script.mu);
    // The team id holds a slash to show that it is escaped inside its segment, while the machine
    // and plan ids pass unchanged.
    EXPECT_EQ(script.target, "/v1/teams/t%2F1/plans/m_1/P-1");
    EXPECT_EQ(script.if_none_match, "\"abc\"");
    EXPECT_EQ(script.auth, "Bearer kesh-key");
  }
}

// Sends one good copy, then tries one from a foreign repository, one whose goal names an amount of
// money, and a client with a blank key. The request count at the end shows that those later
// attempts were stopped on this side.
TEST(PlanCopyCalls, APutSendsTheCopyAndRefusesBeforeSendingWhatMayNotLeave) {
  copyScript script;
  script.body = "{}";
  kesh::testing::Served svc(scripted(script));
  Result<Client> c = Client::Dial(svc.url(), "kesh-key");
  ASSERT_TRUE(c);
  // The repository is in mixed case here and in lower case in the copy, so the PUT also shows that
  // Membership::Has ignores case.
  const Membership core{"t_1", "Core", "member", {"GitHub.com/Acme/App"}};
  ASSERT_TRUE(c->PutPlanCopy(Context::Background(), core, aCopy()));
  {
    std::lock_guard lock(script.mu);
    EXPECT_EQ(script.target, "/v1/teams/t_1/plans/P-1");
    EXPECT_EQ(script.sent, json::Encode(aCopy()).value());
    EXPECT_EQ(script.if_none_match, "");
  }
  PlanCopy foreign = aCopy();
  foreign.repo = "github.com/else/where";
  Status no_repo = c->PutPlanCopy(Context::Background(), core, foreign);
  ASSERT_FALSE(no_repo);
  EXPECT_TRUE(Is(no_repo.error(), kErrShape));
  PlanCopy costly = aCopy();
  costly.goal = "Spend $400 on tokens.";
  EXPECT_FALSE(c->PutPlanCopy(Context::Background(), core, costly));
  // A key of one space counts as none, because both calls trim it before testing.
  Result<Client> keyless = Client::Dial(svc.url(), " ");
  Status put = keyless->PutPlanCopy(Context::Background(), core, aCopy());
  ASSERT_FALSE(put);
  EXPECT_NE(AsRefusal(put.error()), nullptr);
  Result<Client::fetchedCopy> get = keyless->GetPlanCopy(Context::Background(), "t_1", "m_1", "P-1", "");
  ASSERT_FALSE(get);
  EXPECT_NE(AsRefusal(get.error()), nullptr);
  std::lock_guard lock(script.mu);
  EXPECT_EQ(script.requests, 1);  // only the first PUT left the machine
}

}  // namespace
}  // namespace kesh::team
