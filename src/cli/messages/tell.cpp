/*
 * Carries one message between a coordinator session and the project manager of the same
 * repository. RunTell parses the command line, works out the calling session and the repository,
 * and fills a TellReq; TellOnce then makes every decision, sends, and returns one text with a
 * flag. RunTell prints that text on standard output and turns the flag into exit code 0 or 1,
 * while a bad command line ends with 2 before the registry is opened. One TellRegistry serves both
 * finding the caller and the delivery.
 */
#include "cli/messages/tell.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cstdio>

#include "base/flags.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "config/config.h"
#include "cli/messages/ask.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "repos/checkout_resolver.h"
#include "registry/bind.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "selfreport/resolve.h"

namespace kesh::cli {
namespace {

// Both are compared with a built-in agent's Name in TellOnce, so they must stay equal to those
// names.
constexpr std::string_view kCoordinator = "kesh-coordinator";
constexpr std::string_view kProjectManager = "mirel";

const char kTellUsage[] =
    "usage: kesh tell <agent> [--session <id>] \"<words>\"\n"
    "       kesh tell <agent> --who\n"
    "\n"
    "Sends one message from the session this runs in to the live session of the agent in\n"
    "this repository, through Kesh's own transport (the session's socket or the Codex queue).\n"
    "The message names who sent it and ends with the line to answer back with.\n"
    "\n"
    "It carries only a coordinator session's question to the project manager (mirel) and the\n"
    "project manager's answer to a coordinator session. Any other caller or addressee is\n"
    "refused, and nothing is sent.\n"
    "\n"
    "  --session <id>  which live session of the agent, when more than one runs. Without it the\n"
    "                  message is sent only when exactly one runs here; with two or more the\n"
    "                  sessions are named and none is chosen.\n"
    "  --who           send nothing: make every check up to the send and print the live sessions\n"
    "                  of the agent here, one per line. Exits 0 when exactly one runs, 1\n"
    "                  otherwise. Needs no words.\n"
    "\n"
    "Flags go before the words; anything after the words is part of the message, with a note\n"
    "when the text looks like a misplaced flag.\n"
    "\n"
    "One line is printed on standard output in every case: who was told and through what, or\n"
    "why nothing was sent; the exit is non-zero whenever nothing was sent. Nothing is stored:\n"
    "no thread, no notice held when delivery fails, nothing in the work store or the app.\n";

// A failed getcwd, also for a path too long for the buffer, gives an empty folder, which is passed
// on as it is.
std::string TellStartFolder() {
  char buf[4096];
  return ::getcwd(buf, sizeof buf) != nullptr ? std::string(buf) : std::string();
}

// The registry's name for the agent, else the id's name part.
std::string TellAgentName(const registry::State& st, const std::string& id) {
  const registry::Agent* a = st.FindAgent(id);
  // A name of nothing but blanks counts as missing.
  if (a != nullptr && !TrimSpace(a->Name).empty()) return a->Name;
  return registry::SplitAgentID(id).first;
}

}  // namespace

// The name bound in this scope wins. Without one, the built-in's name gets the prefix, so mirel
// becomes kesh-mirel.
std::string BuiltInNameHere(const registry::State& st, const std::string& scope,
                            std::string_view built_in) {
  auto [name, ok] = registry::LocalBuiltIn(&st, scope, built_in);
  if (ok) return name;
  const builtins::Agent* b = builtins::Named(built_in);
  return "kesh-" + std::string(b != nullptr ? b->Name : built_in);
}

// The checks run in a fixed order: caller, allowed pair, repository, name, live sessions. Each
// refusal returns its reason with false, and nothing is sent before the call to SendToSessionIn
// near the end. True means a delivered message or, with --who, exactly one live session.
std::pair<std::string, bool> TellOnce(selfreport::TellRegistry& tr, const TellReq& req) {
  const registry::State& st = tr.State();
  const std::string caller(TrimSpace(req.Caller));
  const registry::Session* me = caller.empty() ? nullptr : st.FindSession(caller);
  // A session without an agent is refused like an unknown one, because the role checks below need
  // its agent id.
  if (me == nullptr || me->AgentID.empty()) {
    return {"Kesh could not work out which session this came from, so the message would come "
            "from nobody. Run it from inside a session Kesh watches; nothing was sent.",
            false};
  }
  const std::string addressee(TrimSpace(req.Agent));
  const std::string caller_name = TellAgentName(st, me->AgentID);
  const std::string neither = fmt::format(
      "kesh tell carries only a coordinator's questions to Mirel and Mirel's answers back; {} to "
      "{} is neither. Nothing was sent.",
      caller_name, addressee);
  std::string_view sender, target;
  // The sender's role comes from the agent its session is bound to, not from any name it gives.
  // The target is then the opposite role, so a coordinator cannot address a coordinator.
  if (registry::BoundToBuiltIn(st, me->AgentID, kCoordinator)) {
    sender = kCoordinator;
    target = kProjectManager;
  } else if (registry::BoundToBuiltIn(st, me->AgentID, kProjectManager)) {
    sender = kProjectManager;
    target = kCoordinator;
  } else {
    return {neither, false};
  }
  // Lowercased for the lookup, while the refusals keep the spelling the user typed.
  const builtins::Agent* denoted = builtins::Of(ToLower(addressee));
  if (denoted == nullptr || denoted->Name != target) return {neither, false};

  // Comes before the repository check, so that a failed lookup is reported as worth a retry and
  // not as being outside a checkout.
  if (!req.Placed) {
    return {"Kesh could not read which repository you are in, so it cannot say which " +
                addressee + " you mean. Nothing was sent — try again.",
            false};
  }
  if (!req.Repository || TrimSpace(req.Repository->id).empty()) {
    return {"kesh tell runs inside a checkout, and this is in none, so there is no " + addressee +
                " here to tell. Nothing was sent.",
            false};
  }
  const std::string scope = registry::AgentScope(&*req.Repository);
  const std::string here = BuiltInNameHere(st, scope, target);
  // The role alone is not enough; the name must also be the one in use here. Where that is
  // kesh-mirel, a plain mirel is refused and the reply gives the right name, since the
  // repository's own file takes the plain one.
  if (!EqualFold(addressee, "kesh-" + std::string(target)) && !EqualFold(addressee, here)) {
    return {fmt::format("in this repository Kesh's {} is {} (the repository's own file takes {}); "
                    "kesh tell {} … Nothing was sent.",
                    target, here, addressee, here),
            false};
  }

  const std::string& repo = req.Repository->id;
  const std::string words = selfreport::RepositoryWords(tr, repo);
  const selfreport::LaneLive lane = selfreport::LiveOfLane(tr, target, target, repo, caller);
  // Worded once for both --who and a real send, so the two report the same situation alike.
  const std::string none =
      fmt::format("no live session of {} runs in {}; nothing was sent.", addressee, words);
  const std::string several =
      fmt::format("{} sessions of {} run in {} — {}; pass --session; Kesh will not choose. Nothing "
              "was sent.",
              lane.sessions.size(), addressee, words, Join(lane.sessions, ", "));

  // Returns before a receiver is chosen, so --session has no effect here. Two sessions print one
  // id per line, then the sentence that asks for --session, and give false.
  if (req.Who) {
    if (lane.sessions.empty()) return {none, false};
    if (lane.sessions.size() == 1) return {lane.sessions[0], true};
    return {Join(lane.sessions, "\n") + "\n" + several, false};
  }
  std::string receiver;
  const std::string wanted(TrimSpace(req.Session));
  // A given id must be among the live sessions found for this agent and repository, even when just
  // one runs, so it cannot direct the message elsewhere.
  if (!wanted.empty()) {
    for (const std::string& id : lane.sessions) {
      if (id == wanted) receiver = id;
    }
    if (receiver.empty()) {
      return {fmt::format("{} is not a live session of {} in {}; nothing was sent.", wanted, addressee,
                      words),
              false};
    }
  } else if (lane.sessions.empty()) {
    return {none, false};
  } else if (lane.sessions.size() > 1) {
    return {several, false};
  } else {
    receiver = lane.sessions[0];
  }

  // The sender's name in this repository, so that the answer line in the message passes the name
  // check above when the receiver runs it here.
  const std::string from = BuiltInNameHere(st, scope, sender);
  // The words are an argument and not part of the format string, so braces in them arrive
  // unchanged. Giving the caller's id spares the receiver a choice between several sessions.
  const std::string message = fmt::format(
      "{} (session {}) says, through Kesh: {}\n\nAnswer it with: kesh tell {} --session {} "
      "\"<your answer>\"",
      from, caller, req.Words, from, caller);
  messaging::AutomatedResult r = selfreport::SendToSessionIn(tr.Cfg(), st, receiver, message);
  if (r.Sent) return {fmt::format("Kesh told {} ({}) through {}.", receiver, addressee, r.Channel), true};
  // Which side is left waiting depends on the sender, hence the two endings.
  return {fmt::format("Kesh could not tell {}: {}. Nothing was held — {}", receiver, r.Why,
                  sender == kProjectManager ? "the coordinator has not heard Mirel's answer."
                                            : "the coordinator goes on without Mirel's answer."),
          false};
}

TellFlags DefineTellFlags(FlagSet& fs) {
  TellFlags f;
  f.session = fs.String("session", "", "which live session of the agent, when more than one runs");
  f.who = fs.Bool("who", false, "print the live sessions of the agent here, and send nothing");
  return f;
}

int RunTell(const std::vector<std::string>& args) {
  // Declared before the flag set, which writes to its stream, so it is also destroyed after it.
  VerbFlagOutput sink;
  FlagSet fs("tell", sink.stream());
  const TellFlags f = DefineTellFlags(fs);
  if (!sink.Parse(fs, args, kTellUsage, "tell")) return 2;
  // The first parse stops at the agent's name, so nothing left means that no agent was given.
  if (fs.Args().empty()) {
    Put(stderr, kTellUsage);
    return 2;
  }
  TellReq req;
  // Copied because the second Parse changes what Args returns.
  const std::vector<std::string> rest = fs.Args();
  req.Agent = rest[0];
  // Flags may also stand between the agent and the words.
  if (!sink.Parse(fs, std::vector<std::string>(rest.begin() + 1, rest.end()), kTellUsage, "tell")) return 2;
  // Read after both parses, so `--who mirel` and `mirel --who` mean the same. In `mirel hi --who`
  // the flag comes after a word and stays part of the message.
  req.Session = *f.session;
  req.Who = *f.who;
  req.Words = std::string(TrimSpace(Join(fs.Args(), " ")));
  // Empty words are accepted with --who alone, which sends nothing.
  if (!req.Words.empty()) {
    WarnTrailingFlags(fs, req.Words);
  } else if (!req.Who) {
    Put(stderr, "kesh tell: there is nothing to send.\n");
    return 2;
  }
  if (StopAfterParse()) return 0;

  const config::Config cfg = config::Load();
  selfreport::TellRegistry tr(cfg);
  const std::string cwd = TellStartFolder();
  // The caller is worked out from where the command runs; --session names the receiver and is not
  // used for this.
  req.Caller = selfreport::ResolveSession(tr.State(), "", cwd, {}).id;
  outputs::CheckoutPlace place = outputs::PlaceWorkingRepository(cwd);
  req.Repository = place.repo;
  req.Placed = place.placed;

  auto [text, sent] = TellOnce(tr, req);
  // Refusals go to standard output too, so a script has to tell them apart by the exit code.
  Put(stdout, text + "\n");
  return sent ? 0 : 1;
}

}  // namespace kesh::cli
