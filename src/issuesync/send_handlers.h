#pragma once
// The pieces of the single writes that the sender and the writes on an
// existing issue borrow from the handlers built beside them: opening an
// issue, the comment written once, the mirror's labels and their creation,
// an issue's body, and releasing a claim. Until those are built,
// noSendHandlers stands in: it writes nothing, and every row that needs it
// waits as it is.
//
// Implementations are stateless or guard their own state; the sender calls
// them from the pass's thread only.

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "issuesync/send_context.h"
#include "work/issue_mirror.h"
#include "work/records.h"

namespace kesh::issuesync {

class sendHandlers {
 public:
  virtual ~sendHandlers() = default;
  // Whether the rows of op can be written here; when not, they wait.
  virtual bool handles(std::string_view op) const = 0;
  virtual reachAnswer create(outboxSend& s, const Context& ctx, const work::OutboxRow& row,
                             const outboxPayload& p) = 0;
  virtual std::string commentBody(outboxSend& s, const Context& ctx, const outboxPayload& p) = 0;
  [[nodiscard]] virtual Status commentOnce(outboxSend& s, const Context& ctx, const work::OutboxRow& row,
                                           int64_t number, const std::string& body) = 0;
  [[nodiscard]] virtual Status ensureLabels(outboxSend& s, const Context& ctx,
                                            const std::vector<std::string>& labels) = 0;
  virtual std::vector<std::string> issueLabels(const std::string& agent, const std::string& repositoryKey, bool held,
                                               const std::vector<std::string>& keys) = 0;
  virtual std::string issueBody(const work::TaskDetail& td, const std::string& marker) = 0;
  [[nodiscard]] virtual Status release(outboxSend& s, const Context& ctx, const work::OutboxRow& row, int64_t number,
                                       const outboxPayload& p) = 0;
};

class noSendHandlers final : public sendHandlers {
 public:
  bool handles(std::string_view) const override { return false; }
  reachAnswer create(outboxSend&, const Context&, const work::OutboxRow&, const outboxPayload&) override {
    return {};
  }
  std::string commentBody(outboxSend&, const Context&, const outboxPayload&) override { return {}; }
  Status commentOnce(outboxSend&, const Context&, const work::OutboxRow&, int64_t, const std::string&) override {
    return {};
  }
  Status ensureLabels(outboxSend&, const Context&, const std::vector<std::string>&) override { return {}; }
  std::vector<std::string> issueLabels(const std::string&, const std::string&, bool,
                                       const std::vector<std::string>&) override {
    return {};
  }
  std::string issueBody(const work::TaskDetail&, const std::string&) override { return {}; }
  Status release(outboxSend&, const Context&, const work::OutboxRow&, int64_t, const outboxPayload&) override {
    return {};
  }
};

}  // namespace kesh::issuesync
