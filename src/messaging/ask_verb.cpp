#include "messaging/ask_verb.h"

#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "messaging/ask.h"
#include "messaging/directory.h"

namespace kesh::messaging {
namespace {

constexpr std::string_view kMissionsRetired =
    "missions are retired in this Kesh — a message is addressed to an AGENT. Upgrade the app, "
    "or `kesh ask <agent> \"…\"`.";

}  // namespace

LiveTopics LiveTopicsOf(const wire::Snapshot& snap) {
  return {snap.agents.Share<wire::Agents>(), snap.sessions.Share<wire::Sessions>()};
}

wire::AskResult AnswerAsk(const ReadTopics& read, const std::string& state_dir,
                          const wire::Ask& req, LateReceipts& later, Duration wait,
                          const OnSending& on_sending) {
  wire::AskResult out;
  out.at = Now();
  out.mission = req.mission;

  Result<LiveTopics> topics = read ? read() : Result<LiveTopics>(LiveTopics{});
  if (!topics) {
    out.agent = req.agent;
    out.agent_id = req.agent_id;
    out.error = topics.error().text();
    return out;
  }

  AskRequest ask;
  for (const wire::AskRef& ref : req.refs) {
    if (ref.kind == "attachment") {
      ask.AttachPaths.push_back(ref.origin.empty() ? ref.path : ref.origin);
    } else {
      ask.RefPaths.push_back(ref.path);
    }
  }
  if (TrimSpace(req.agent).empty() && TrimSpace(req.agent_id).empty() && !req.mission.empty()) {
    out.error = std::string(kMissionsRetired);
    return out;
  }
  ask.Agent = req.agent;
  ask.AgentID = req.agent_id;
  ask.Session = req.session;
  ask.Text = req.text;
  ask.Interrupt = req.mode == "send";
  ask.Wait = wait;
  ask.Later = &later;
  ask.OnSending = on_sending;

  AskOutcome done = PerformAsk({topics->agents.get(), topics->sessions.get()}, state_dir, ask);
  out.at = Now();
  out.ok = done.OK;
  out.agent = req.agent.empty() ? NameInID(req.agent_id) : req.agent;
  out.agent_id = req.agent_id;
  out.thread = done.Thread;
  out.error = done.Err;
  if (done.Resolution && done.Resolution->Addressee) {
    const Addressee& to = *done.Resolution->Addressee;
    out.agent = to.Agent;
    out.session = to.Session;
    if (!to.AgentID.empty()) out.agent_id = to.AgentID;
  }
  if (done.Delivery) {
    out.delivered = true;
    out.channel = done.Delivery->Channel;
  }
  if (done.Receipt) {
    out.receipt = done.Receipt->Sentence;
    if (out.receipt.empty() && !done.Receipt->State.empty())
      out.receipt = "the session reported the message " + done.Receipt->State;
  } else if (done.Delivery && done.Delivery->Channel == "socket") {
    out.receipt = std::string(kDeliveredToSocket);
  }
  return out;
}

std::function<wire::AskResult(const wire::Ask&)> AskHandler(std::string state_dir, ReadTopics read,
                                                            Duration wait) {
  auto later = std::make_shared<LateReceipts>();
  return [state_dir = std::move(state_dir), read = std::move(read), wait,
          later](const wire::Ask& req) { return AnswerAsk(read, state_dir, req, *later, wait); };
}

}  // namespace kesh::messaging

namespace kesh::messaging {

std::function<wire::AskResult(const wire::Ask&, const OnSending&)> AskSender(std::string state_dir,
                                                                           ReadTopics read,
                                                                           Duration wait) {
  auto later = std::make_shared<LateReceipts>();
  return [state_dir = std::move(state_dir), read = std::move(read), wait, later](
             const wire::Ask& req, const OnSending& on_sending) {
    return AnswerAsk(read, state_dir, req, *later, wait, on_sending);
  };
}

}  // namespace kesh::messaging
