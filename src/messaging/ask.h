#pragma once
// The owner's question carried into one live session, recorded in the
// agent's thread, and its receipt awaited.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "messaging/directory.h"
#include "messaging/late_receipts.h"
#include "messaging/receipts.h"
#include "messaging/relay.h"
#include "messaging/threads.h"
#include "messaging/transport.h"
#include "wire/topics_runs.h"
#include "wire/topics_sessions.h"

namespace kesh::messaging {

struct Topics {
  const wire::Agents* Agents = nullptr;      // absent: none
  const wire::Sessions* Sessions = nullptr;  // absent: none
  // The repository's name for an agent-id scope; empty: the scope is shown.
  std::function<std::string(std::string_view scope)> PlaceName;
};

struct AskRequest {
  std::string Agent;
  std::string AgentID;  // resolved in place of Agent when not blank
  std::string Scope;
  std::string Session;
  std::string Text;
  bool Interrupt = false;
  std::vector<std::string> RefPaths;     // relative: against the addressee's folder
  std::vector<std::string> AttachPaths;  // relative: against OwnCwd
  std::string OwnCwd;
  Duration Wait{};  // 0 or less: no wait
  // When set, the ask does not wait: a receipt already in is kept, and the
  // rest of the wait goes on here after the ask returns, a receipt that
  // comes being recorded in the thread all the same. Borrowed; must outlive
  // the waits it is given.
  LateReceipts* Later = nullptr;
  std::function<void(const std::string& id, const std::string& agent)> OnSending;
};

struct AskOutcome {
  bool OK = false;
  std::optional<messaging::Resolution> Resolution;
  std::optional<messaging::Delivery> Delivery;
  std::optional<messaging::Receipt> Receipt;
  std::vector<wire::MessageRef> Refs;
  std::string Thread;
  std::string Err;
};

AskOutcome PerformAsk(const Topics& topics, const std::string& state_dir, const AskRequest& req);

std::string RecordAsk(const Threads& threads, const Message& m, const Delivery& d,
                      const Addressee& to, std::string_view text, bool interrupt,
                      const std::vector<wire::MessageRef>& refs,
                      const std::function<std::string(std::string_view scope)>& place_name = {});
void RecordReceipt(const Threads& threads, std::string_view agent_id, std::string_view agent,
                   std::string_view message_id, const Receipt& r);

[[nodiscard]] Result<std::vector<wire::MessageRef>> ResolveRefs(
    const Attachments& store, std::string_view message_id, const std::vector<std::string>& refs,
    const std::vector<std::string>& attach, std::string_view their_cwd, std::string_view own_cwd);

}  // namespace kesh::messaging
