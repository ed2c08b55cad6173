#pragma once
// Test support: plain handlers of the single writes for the sender's tests,
// standing in for the ones built beside it. They go through the send
// context's budget and the replaceable issue calls: a create opens the issue,
// a comment is listed first and written once under a hidden line naming its
// row, labels are "kesh", "agent:" with the agent and "kesh:in-progress"
// while held, a body is the summary and the marker, a release unassigns.

#include <string>
#include <vector>

#include "forge/issue_calls.h"
#include "issuesync/send_handlers.h"

namespace kesh::issuesync::testdata {

class FakeSendHandlers final : public sendHandlers {
 public:
  bool handles(std::string_view) const override { return true; }
  reachAnswer create(outboxSend& s, const Context& ctx, const work::OutboxRow&, const outboxPayload&) override {
    auto made = s.call(ctx, [&] { return outputs::CreateIssue()(ctx, s.issueKey, outputs::IssueDraft{"t", "b", {}}); });
    return {true, made ? Status{} : Status(Fail(made.error()))};
  }
  std::string commentBody(outboxSend&, const Context&, const outboxPayload& p) override {
    std::string body = p.Text;
    if (!p.Outputs.empty()) {
      body += "\n\nOutputs:";
      for (const std::string& o : p.Outputs) body += "\n- " + o;
    }
    return body;
  }
  Status commentOnce(outboxSend& s, const Context& ctx, const work::OutboxRow& row, int64_t number,
                     const std::string& body) override {
    const std::string line = "<!-- kesh:send key=" + row.IdempotencyKey + " -->";
    outputs::CommentList l = s.listComments(ctx, number);
    if (!l.status) return l.status;
    for (const outputs::IssueComment& c : l.comments) {
      if (c.Body.find(line) != std::string::npos) return {};
    }
    auto id = s.call(ctx, [&] { return outputs::CommentIssue()(ctx, s.issueKey, number, body + "\n\n" + line); });
    if (!id) return Fail(id.error());
    return {};
  }
  Status ensureLabels(outboxSend&, const Context&, const std::vector<std::string>&) override { return {}; }
  std::vector<std::string> issueLabels(const std::string& agent, const std::string&, bool held,
                                       const std::vector<std::string>&) override {
    std::vector<std::string> out{"kesh"};
    if (!agent.empty()) out.push_back("agent:" + agent);
    if (held) out.push_back("kesh:in-progress");
    return out;
  }
  std::string issueBody(const work::TaskDetail& td, const std::string& marker) override {
    return td.Task.Summary + "\n" + marker;
  }
  Status release(outboxSend& s, const Context& ctx, const work::OutboxRow&, int64_t number,
                 const outboxPayload& p) override {
    return s.call(ctx, [&] { return outputs::RemoveAssignees()(ctx, s.issueKey, number, {p.Login}); });
  }
};

}  // namespace kesh::issuesync::testdata
