/*
 * Sends one question from the owner to an agent's session and keeps it in that agent's thread.
 * PerformAsk finds the addressee, picks a transport, settles the references, opens a reply socket
 * if a receipt is wanted, sends, records the ask, and then waits for the receipt or hands the wait
 * on. Until the send succeeds a failure ends the ask with Err. After that the message is out, so a
 * missing record or receipt no longer makes it fail.
 */
#include "messaging/ask.h"

#include <fmt/format.h>

#include "base/strings.h"
#include "messaging/credentials.h"
#include "messaging/message_id.h"

namespace kesh::messaging {
namespace {

constexpr std::string_view kCodexInterrupt =
    "Codex takes a queued message at its next turn boundary, so Kesh cannot interrupt that "
    "session — ask instead, and it will be read when the current turn ends";

// Empty when there is no agent list, the id is not in it, or the agent has no owner.
std::string OwnerOf(const wire::Agents* agents, std::string_view agent_id) {
  if (!agents) return {};
  for (const auto& a : agents->agents)
    if (a.id == agent_id) return a.owner ? a.owner->display : std::string();
  return {};
}

}  // namespace

// Plain refs resolve against the addressee's directory, attachments against the sender's own, and
// the result lists refs first. The first failure ends the work, and attachments frozen before it
// stay in the store for the caller to discard under the same message id.
Result<std::vector<wire::MessageRef>> ResolveRefs(const Attachments& store,
                                                  std::string_view message_id,
                                                  const std::vector<std::string>& refs,
                                                  const std::vector<std::string>& attach,
                                                  std::string_view their_cwd,
                                                  std::string_view own_cwd) {
  std::vector<wire::MessageRef> out;
  for (const std::string& typed : refs) {
    auto p = ResolveRef(typed, their_cwd);
    if (!p) {
      if (Is(p.error(), kErrNoCwd))
        return Fail(Error(p.error().code(),
                          fmt::format("ref {}: {} (Kesh does not know that session's working "
                                      "directory — give the absolute path)",
                                      typed, p.error().text())));
      return Fail(Error(p.error().code(), fmt::format("ref {}: {}", typed, p.error().text())));
    }
    out.push_back({.kind = "path", .path = *p});
  }
  for (const std::string& typed : attach) {
    auto p = ResolveRef(typed, own_cwd);
    // Freeze runs only on a resolved path; a failure of either step gets the same "attach" prefix.
    Result<wire::MessageRef> r = p ? store.Freeze(message_id, *p) : Fail(p.error());
    if (!r) return Fail(Error(r.error().code(), fmt::format("attach {}: {}", typed, r.error().text())));
    out.push_back(std::move(*r));
  }
  return out;
}

// Returns a sentence and not a status, because the question has already been sent and a failed
// record can only be reported.
std::string RecordAsk(const Threads& threads, const Message& m, const Delivery& d,
                      const Addressee& to, std::string_view text, bool interrupt,
                      const std::vector<wire::MessageRef>& refs,
                      const std::function<std::string(std::string_view scope)>& place_name) {
  Entry e{.kind = "ask", .agent_id = to.AgentID, .agent = to.Agent, .id = m.ID, .at = d.WroteAt};
  e.ask = AskEntry{.from = "owner",
                   .mode = interrupt ? "send" : "ask",
                   .text = std::string(text),
                   .refs = refs,
                   .to = {.agent = to.AgentID,
                          .session = to.Session,
                          .native_session_id = to.Native,
                          .agent_name = to.Agent,
                          .pid = to.PID},
                   .channel = d.Channel,
                   .from_mode = d.FromMode};
  Status s = threads.Append(e);
  if (s) {
    // An id that carries a scope gets the place named and the full id in the command. If
    // place_name is absent or returns nothing, the scope itself is shown.
    std::string scope = ScopeInID(to.AgentID);
    if (!scope.empty()) {
      // The place by its repository's name where it is known.
      std::string where = place_name ? place_name(scope) : std::string();
      return fmt::format("kept in {}'s thread ({}) — `kesh messages {}`", to.Agent,
                         where.empty() ? scope : where, to.AgentID);
    }
    return fmt::format("kept in {}'s thread — `kesh messages {}`", to.Agent, to.Agent);
  }
  if (Is(s.error(), kErrNoAgent)) {
    std::string out =
        "not kept: this session is bound to no agent, and a thread belongs to an agent. The "
        "question was sent; nothing is recording it.";
    // Only attachments are listed, since a path ref names a file that was not frozen for this
    // message.
    std::vector<std::string> frozen;
    for (const auto& r : refs)
      if (r.kind == "attachment") frozen.push_back(r.path);
    if (!frozen.empty()) {
      out += " What was frozen for it — ";
      for (size_t i = 0; i < frozen.size(); i++) out += (i ? ", " : "") + frozen[i];
      out += " — belongs to no thread and will sit there until removed by hand.";
    }
    return out;
  }
  if (const auto* tl = As<IDTooLongError>(s.error()))
    return fmt::format(
        "not kept: {}'s id is {} bytes, longer than the {} a conversation file can be named by. "
        "The question was sent; nothing is recording it.",
        to.Agent, tl->ID.size(), kMaxIDKey);
  return "not kept: " + s.error().text();
}

void RecordReceipt(const Threads& threads, std::string_view agent_id, std::string_view agent,
                   std::string_view message_id, const Receipt& r) {
  // With neither id nor name there is no agent to file the receipt under.
  if (agent_id.empty() && agent.empty()) return;
  Entry e{.kind = "receipt",
          .agent_id = std::string(agent_id),
          .agent = std::string(agent),
          .id = std::string(message_id),
          .at = r.At};
  // The raw form is kept just for a receipt that was not understood; otherwise the state and
  // sentence carry it.
  e.receipt = wire::MessageReceipt{.at = r.At,
                                   .source = "runtime",
                                   .state = r.State,
                                   .sentence = r.Sentence,
                                   .drop_reason = r.DropReason,
                                   .understood = r.Understood(),
                                   .raw = r.Understood() ? std::string() : r.Raw};
  (void)threads.Append(e);
}

AskOutcome PerformAsk(const Topics& topics, const std::string& state_dir, const AskRequest& req) {
  AskOutcome out;
  const std::string text(TrimSpace(req.Text));
  if (text.empty()) {
    out.Err = "there is no question to send";
    return out;
  }
  Store creds = NewStore(state_dir);
  Directory dir{topics.Agents, topics.Sessions, &creds, topics.PlaceName};
  std::string_view id_query = TrimSpace(req.AgentID);
  // A given id wins over the name, and one made only of white space counts as not given.
  Query q{.Agent = id_query.empty() ? req.Agent : std::string(id_query),
          .Session = req.Session,
          .Scope = req.Scope};
  out.Resolution = dir.Resolve(q);
  // Both are checked because the addressee is dereferenced right after this.
  if (out.Resolution->Outcome != kAddressed || !out.Resolution->Addressee) {
    out.Err = out.Resolution->Because;
    return out;
  }
  const Addressee to = *out.Resolution->Addressee;
  if (req.Interrupt && to.Runtime == "codex") {
    out.Err = std::string(kCodexInterrupt);
    return out;
  }
  std::unique_ptr<Transport> transport = Picker()(&to);
  if (!transport) {
    out.Err = "no transport can reach this session";
    return out;
  }
  if (Reach r = transport->CanReach(&to); !r.ok) {
    out.Err = r.why;
    return out;
  }

  // Made before the references are settled, since attachments are frozen under this id and the
  // message body carries it too. Nothing has been frozen yet, so the returns above need no
  // Discard.
  const std::string id = NewMessageID();
  Attachments attachments = NewAttachments(state_dir);
  auto refs = ResolveRefs(attachments, id, req.RefPaths, req.AttachPaths, to.Cwd, req.OwnCwd);
  if (!refs) {
    // A later attachment can fail after earlier ones were frozen, so whatever is stored under the
    // id is dropped.
    attachments.Discard(id);
    out.Err = refs.error().text();
    return out;
  }
  out.Refs = *refs;

  // Listening has to start before the send, because the socket's path travels in the message as
  // ReplyTo. If it cannot be opened, replies stays null and the question goes out with no wait for
  // a receipt.
  std::unique_ptr<Replies> replies;
  if (req.Wait > Duration{} && to.credential()) {
    if (auto l = Replies::Listen(to.credential()->Socket); l) replies = std::move(*l);
  }

  const std::string owner = OwnerOf(topics.Agents, to.AgentID);
  Message m{.ID = id,
            .To = to,
            .Text = Body(id, owner, to.Agent, text, out.Refs),
            .Interrupt = req.Interrupt,
            .ReplyTo = replies ? replies->Path() : std::string()};
  // Called once every check has passed but before the send, which may still fail.
  if (req.OnSending) req.OnSending(id, to.Agent);
  auto d = transport->Send(m);
  if (!d) {
    // The message never went out, so its frozen files have no use.
    attachments.Discard(id);
    out.Err = d.error().text();
    return out;
  }
  out.Delivery = *d;
  Threads threads = NewThreads(state_dir);
  out.Thread = RecordAsk(threads, m, *d, to, text, req.Interrupt, out.Refs, topics.PlaceName);
  if (replies) {
    // With a Wait of 5 s and no Later this blocks for up to 5 s. With Later set it waits zero
    // time, which picks up only a receipt that is already there, and the 5 s pass to Await below.
    auto [receipt, ok] = replies->Wait(id, req.Later != nullptr ? Duration{} : req.Wait);
    if (ok) {
      out.Receipt = receipt;
      RecordReceipt(threads, to.AgentID, to.Agent, id, receipt);
      replies->Close();
    } else if (req.Later != nullptr) {
      // The socket now belongs to Later, so it is not closed here. The callback holds its own
      // copies of the threads, names and id, because it may run after this function has returned.
      req.Later->Await(std::move(replies), id, req.Wait,
                       [threads, agent_id = to.AgentID, agent = to.Agent, id](const Receipt& r) {
                         RecordReceipt(threads, agent_id, agent, id, r);
                       });
    } else {
      replies->Close();
    }
  }
  // True means the question was sent. Whether it was kept is told in Thread, and Receipt stays
  // unset if none came in time.
  out.OK = true;
  return out;
}

}  // namespace kesh::messaging
