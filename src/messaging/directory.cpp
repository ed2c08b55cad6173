/*
 * Resolves an address in two stages: the typed word is first narrowed to one agent by id, scope or
 * picked session, and then one of the live sessions bound to that agent is chosen. Lookups go
 * through Resolver, which reads the topics the Directory points to, and a session found becomes an
 * Addressee whose reach SettleReach decides. The stages must run in this order, because sessions
 * are gathered by the id of the settled agent. A refusal in the first stage therefore leaves
 * Candidates empty, while one in the second still carries them. Reach does not influence the
 * choice, so an addressed session can be unreachable.
 */
#include "messaging/directory.h"

#include <re2/re2.h>

#include <algorithm>

#include <fmt/format.h>

#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::messaging {

// A const at namespace scope has internal linkage by default; the extern declaration in the header
// gives these two external linkage, so the header must stay included here.
const std::string_view kNoCredentialSentence =
    "Kesh holds no messaging credential for this session — its hooks never ran here, so it "
    "probably started before Kesh was installed. A session's token can only be read from inside "
    "it, while it starts.";
const std::string_view kNoThreadSentence =
    "Kesh has no thread id for this Codex session, so there is nothing to queue a message to";

namespace {

using wire::Agent;
using wire::Session;

// True for exactly eight lowercase hex digits, so "0badf00d" matches while "web-shop" and
// "0BADF00D" do not. The pattern is static so that it is compiled once.
bool NoRemoteScope(std::string_view scope) {
  static const re2::RE2 kNoRemote("^[0-9a-f]{8}$");
  return re2::RE2::FullMatch(re2::StringPiece(scope.data(), scope.size()), kNoRemote);
}

// Falls back from the trimmed name to the name part of the id, then to the whole id. A blank name
// with id agt_solo@api shows as "solo"; an id without the "agt_" prefix is shown in full.
std::string ShownName(const Agent& a) {
  std::string name(TrimSpace(a.name));
  if (name.empty()) name = NameInID(a.id);
  if (name.empty()) name = a.id;
  return name;
}

// A zero ended_at means the session is still running.
bool Ended(const Session& s) { return !IsZero(s.ended_at); }
// Treats an absent and an empty agent key alike, as unbound. The pointer refers into the session
// and is valid only as long as that session is.
const InlineKey* BoundTo(const Session& s) {
  return s.agent && !s.agent->empty() ? &*s.agent : nullptr;
}

// The lookups Resolve needs over the agents and sessions topics. A null topic counts as an empty
// one, and returned pointers refer into the topics, not to copies.
class Resolver {
 public:
  explicit Resolver(const Directory& d) : d_(d) {}

  std::vector<const Agent*> MatchAgents(std::string_view word) const {
    std::vector<const Agent*> out;
    if (d_.Agents == nullptr || word.empty()) return out;
    for (const Agent& a : d_.Agents->agents) {
      // A full id settles the matter, so this returns that agent alone and drops name matches
      // collected so far. Resolve relies on it to tell an id from a name that happens to match one
      // agent.
      if (EqualFold(a.id, word)) return {&a};
      // Several agents may share a name, so the scan goes on: "scout" collects agt_scout@api,
      // agt_scout@docs and agt_scout@web-shop. Case is ignored here, unlike in the scope
      // comparison in Resolve.
      if (EqualFold(a.name, word) || EqualFold(NameInID(a.id), word)) out.push_back(&a);
    }
    return out;
  }

  // Callers dereference the session's agent without testing it, so an unbound session must not be
  // returned. An empty id, as when nothing was picked, finds nothing.
  const Session* LiveSession(std::string_view id) const {
    if (d_.Sessions == nullptr || id.empty()) return nullptr;
    for (const Session& s : d_.Sessions->sessions)
      if (s.id == id && !Ended(s) && BoundTo(s) != nullptr) return &s;
    return nullptr;
  }

  std::optional<LastRun> LastRunOf(const std::vector<std::string>& ids) const {
    std::optional<LastRun> best;
    if (d_.Sessions == nullptr) return best;
    for (const Session& s : d_.Sessions->sessions) {
      const InlineKey* agent = BoundTo(s);
      if (agent == nullptr || std::find(ids.begin(), ids.end(), agent->view()) == ids.end()) continue;
      // A running session has no end time yet, so its start stands in for it.
      const Time at = Ended(s) ? s.ended_at : s.started_at;
      // The strict comparison keeps the first session in topic order when two times are equal.
      if (!best || at > best->At) best = LastRun{s.id.str(), at};
    }
    return best;
  }

  std::string KnownAgents() const {
    std::vector<std::string> names;
    if (d_.Agents != nullptr)
      for (const Agent& a : d_.Agents->agents)
        if (std::string_view n = TrimSpace(a.name); !n.empty()) names.emplace_back(n);
    // std::unique removes adjacent duplicates only, so the sort has to come first; it also makes
    // the list independent of topic order.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names.empty() ? "no agents at all yet" : Join(names, ", ");
  }

  // Without an agents topic the name is empty; with one that lacks the id, the id itself serves as
  // the name.
  std::string AgentName(const std::string& id) const {
    if (d_.Agents == nullptr) return "";
    for (const Agent& a : d_.Agents->agents)
      if (a.id == id) return a.name;
    return id;
  }

  Addressee MakeAddressee(const std::string& name, const Session& s) const {
    Addressee a;
    a.Session = s.id;
    a.Native = s.key.native_session_id;
    a.Runtime = s.key.runtime;
    a.Cwd = s.cwd;
    a.Agent = name;
    if (const InlineKey* agent = BoundTo(s)) {
      a.AgentID = agent->str();
      if (a.Agent.empty()) a.Agent = AgentName(agent->str());
    }
    if (s.pid) a.PID = *s.pid;
    // Credentials are looked up by the runtime's own session id, not by the registry id.
    if (d_.Creds != nullptr) a.set_credential(d_.Creds->Get(a.Native));
    // Must come last: SettleReach reads the runtime, native id and credential set above, and may
    // replace the PID taken from the record.
    SettleReach(a);
    return a;
  }

 private:
  const Directory& d_;
};

// Sorted, so that the ambiguity sentence lists agents in the same order however the topic is
// arranged.
std::vector<std::string> IDsOf(const std::vector<const Agent*>& agents) {
  std::vector<std::string> ids;
  for (const Agent* a : agents) ids.push_back(a->id);
  std::sort(ids.begin(), ids.end());
  return ids;
}

// The place a scope stands for, by its repository's name when known.
std::string PlaceOf(const std::function<std::string(std::string_view)>& place_name, std::string_view scope) {
  if (scope.empty()) return "";
  // Calling an empty std::function throws, hence the test. A lookup that gives an empty name falls
  // back to the scope.
  if (place_name) {
    if (std::string named = place_name(scope); !named.empty()) return named;
  }
  return std::string(scope);
}

// Takes matched by value because it sorts it; the caller's order stays as it was. An agent whose
// id has no scope is listed as "no workspace", as in "no workspace (agt_solo)".
std::string NoSuchAgentHere(const std::string& name, const std::string& scope,
                            std::vector<const Agent*> matched,
                            const std::function<std::string(std::string_view)>& place_name) {
  std::sort(matched.begin(), matched.end(),
            [](const Agent* a, const Agent* b) { return a->id < b->id; });
  std::vector<std::string> known;
  for (const Agent* a : matched) {
    std::string where = PlaceOf(place_name, ScopeInID(a->id));
    known.push_back(fmt::format("{} ({})", where.empty() ? "no workspace" : where, a->id));
  }
  const std::string first =
      NoRemoteScope(scope) ? fmt::format("This checkout has no git remote, so Kesh knows no {} there.", name)
                           : fmt::format("Kesh knows no {} in {}.", name, PlaceOf(place_name, scope));
  return fmt::format("{} {} is known in {}. Name one by its id, or ask from {}.", first, name,
                     Join(known, ", "),
                     matched.size() < 2 ? "that checkout" : "one of those checkouts");
}

std::string OtherWorkspacesSession(const std::string& session, const std::string& its_agent,
                                   const std::string& wanted,
                                   const std::function<std::string(std::string_view)>& place_name) {
  return fmt::format("{} is a session of {}, not of {}, where you are. Nothing was sent.", session,
                     InWorkspace(NameInID(its_agent), PlaceOf(place_name, ScopeInID(its_agent))),
                     InWorkspace(NameInID(wanted), PlaceOf(place_name, ScopeInID(wanted))));
}

std::string SetAsidePhrase(const std::vector<const Addressee*>& codex) {
  if (codex.empty()) return "nothing was set aside";
  std::vector<std::string> each;
  for (const Addressee* a : codex)
    each.push_back(fmt::format("{} ({})", a->Session, a->Agent.empty() ? "ad-hoc" : a->Agent));
  return fmt::format(
      "Kesh set aside {} Codex {} ({}). Kesh reaches a Claude Code session the moment it writes; "
      "a Codex session is reached by a queue it reads at its next turn boundary",
      codex.size(), codex.size() == 1 ? "session" : "sessions", Join(each, ", "));
}

}  // namespace

std::string NameInID(std::string_view id) {
  if (id.size() < 4 || !HasPrefix(id, "agt_")) return "";
  std::string_view rest = id.substr(4);
  // Without an "@", find returns npos and substr takes the whole rest, so "agt_scout" gives
  // "scout" and "agt_@x@y" gives an empty name.
  return std::string(rest.substr(0, rest.find('@')));
}

std::string ScopeInID(std::string_view id) {
  if (id.size() <= 3 || !HasPrefix(id, "agt_")) return "";
  // The first "@" divides name from scope, so later ones belong to the scope: "agt_@x@y" gives
  // "x@y".
  size_t at = id.find('@');
  return at == std::string_view::npos ? "" : std::string(id.substr(at + 1));
}

std::string InWorkspace(std::string_view name, std::string_view scope) {
  if (scope.empty()) return std::string(name) + " with no workspace";
  return std::string(name) + " in " + std::string(scope);
}

bool RuntimeHasChannel(std::string_view runtime) {
  return runtime.empty() || runtime == "claude_code" || runtime == "codex";
}

std::string NoChannelForRuntime(std::string_view runtime) {
  return "the session runs " + std::string(runtime) +
         ", and Kesh has no messaging channel it can use for that runtime";
}

// Clears the earlier verdict first, so it can be run again on the same Addressee. The runtime is
// tested before the credential, so a held credential does not make a runtime without a channel
// reachable.
void SettleReach(Addressee& a, std::string_view no_credential) {
  a.Reachable = false;
  a.Unreachable.clear();
  if (!RuntimeHasChannel(a.Runtime)) {
    a.Unreachable = NoChannelForRuntime(a.Runtime);
  } else if (a.Runtime == "codex") {
    a.Reachable = !a.Native.empty();
    if (!a.Reachable) a.Unreachable = kNoThreadSentence;
  } else if (a.credential()) {
    a.Reachable = true;
    // A credential without a process id leaves the PID from the session record in place.
    if (a.credential()->PID > 0) a.PID = a.credential()->PID;
  } else {
    a.Unreachable = no_credential;
  }
}

std::string Addressee::Where() const {
  std::string out = fmt::format("{} · session {}", Agent.empty() ? "ad-hoc" : Agent, Session);
  if (PID > 0) out += fmt::format(" · pid {}", PID);
  return out;
}

Resolution Directory::Resolve(const Query& q) const {
  Resolution r;
  r.Query = q;
  // Returns a copy of r and leaves Outcome alone. It is kNoAddressee by default, so an ambiguous
  // refusal has to set Outcome before calling this.
  auto refuse = [&r](std::string because, std::optional<messaging::LastRun> last = std::nullopt) {
    r.Because = std::move(because);
    r.LastRun = std::move(last);
    return r;
  };
  const Resolver res(*this);
  const std::string word(TrimSpace(q.Agent));
  const std::string picked(TrimSpace(q.Session));
  if (word.empty())
    return refuse("a message is addressed to an AGENT — name one. `kesh agents` lists them.");

  std::vector<const wire::Agent*> matched = res.MatchAgents(word);
  if (matched.empty()) {
    // Quotes the text as typed, not the trimmed word, so stray blanks show: "ghost " keeps its
    // space.
    return refuse(fmt::format(
        "no agent called {} — Kesh knows {}. An agent appears here once a session has said who "
        "it is (`kesh session bind <name>`) or once it is declared in a .kesh/agent.toml.",
        Quote(q.Agent), res.KnownAgents()));
  }

  std::vector<const wire::Agent*> candidates;
  bool scoped = false;
  // This branch ignores the scope asked from: agt_scout@web-shop typed in the api checkout still
  // means web-shop.
  if (matched.size() == 1 && EqualFold(matched[0]->id, word)) {
    // An id carries its own scope.
    const wire::Session* s = res.LiveSession(picked);
    // Catches a picked session of the same-named agent in another workspace, to say which
    // workspace it belongs to. Other mismatches fall through to the refusal for a picked session
    // below.
    if (s != nullptr && *s->agent != matched[0]->id &&
        NameInID(*s->agent) == NameInID(matched[0]->id))
      return refuse(OtherWorkspacesSession(s->id.str(), s->agent->str(), matched[0]->id, PlaceName));
    candidates = matched;
  } else if (const std::string scope(TrimSpace(q.Scope)); !scope.empty()) {
    scoped = true;
    for (const wire::Agent* a : matched)
      if (ScopeInID(a->id) == scope) candidates.push_back(a);
    if (candidates.empty()) {
      std::vector<std::string> ids;
      for (const wire::Agent* a : matched) ids.push_back(a->id);
      return refuse(NoSuchAgentHere(ShownName(*matched[0]), scope, matched, PlaceName), res.LastRunOf(ids));
    }
    // Tested against all matched agents, not just those in scope, since the session looked for
    // here belongs to a namesake the scope has filtered out.
    if (const wire::Session* s = res.LiveSession(picked)) {
      const bool of_matched = std::any_of(matched.begin(), matched.end(),
                                          [&](const wire::Agent* a) { return a->id == *s->agent; });
      if (of_matched && ScopeInID(*s->agent) != scope)
        return refuse(OtherWorkspacesSession(s->id.str(), s->agent->str(), candidates[0]->id, PlaceName));
    }
  } else {
    candidates = matched;
  }

  // Never empty here: matched has at least one entry, and the scoped branch has refused if its
  // filter left none.
  const wire::Agent* agent = candidates[0];
  std::string name = ShownName(*agent);
  const std::string who = scoped ? InWorkspace(name, PlaceOf(PlaceName, ScopeInID(agent->id))) : name;
  // Several agents are still possible, and a live picked session bound to one of them is the only
  // thing that decides.
  if (candidates.size() > 1) {
    const wire::Session* s = res.LiveSession(picked);
    auto it = s == nullptr ? candidates.end()
                           : std::find_if(candidates.begin(), candidates.end(),
                                          [&](const wire::Agent* a) { return a->id == *s->agent; });
    if (it == candidates.end()) {
      r.Outcome = kAmbiguous;
      const std::vector<std::string> ids = IDsOf(candidates);
      std::vector<std::string> placed;
      for (const std::string& id : ids) {
        // PlaceOf returns the scope itself when no better name is known, and then the id alone
        // already says it.
        const std::string scope = ScopeInID(id), where = PlaceOf(PlaceName, scope);
        placed.push_back(where == scope ? id : fmt::format("{} (in {})", id, where));
      }
      return refuse(fmt::format("No workspace was given, and {} agents are called {}: {}. Name one "
                                "by its id, or ask from its checkout. Nothing was sent.",
                                candidates.size(), name, Join(placed, ", ")),
                    res.LastRunOf(ids));
    }
    // who still describes the first candidate, which does no harm: getting here takes a picked
    // session, and with one Resolve returns before who is used.
    agent = *it;
    name = ShownName(*agent);
  }

  if (Sessions != nullptr) {
    for (const wire::Session& s : Sessions->sessions)
      if (s.agent && *s.agent == agent->id && !Ended(s))
        r.Candidates.push_back(res.MakeAddressee(name, s));
  }
  // Orders by registry id rather than topic order. It must precede the code below, which keeps
  // pointers into Candidates.
  std::stable_sort(r.Candidates.begin(), r.Candidates.end(),
                   [](const Addressee& a, const Addressee& b) { return a.Session < b.Session; });

  auto address = [&r](const messaging::Addressee& a, std::string because) {
    r.Outcome = kAddressed;
    r.Addressee = a;
    r.Because = std::move(because);
    return r;
  };
  // A picked session is binding. If it is not among the agent's live sessions the request is
  // refused, even when just one other session could take the message.
  if (!picked.empty()) {
    for (const messaging::Addressee& a : r.Candidates)
      if (a.Session == picked) return address(a, "the owner chose session " + picked);
    return refuse(fmt::format(
        "{} is not a live session of {} — it may have ended since the selector was drawn. Pick "
        "again.",
        picked, name));
  }
  if (r.Candidates.size() == 1)
    return address(r.Candidates[0], "one live session is bound to " + name);
  // The agent has no running session at this point, so LastRunOf can find only ended ones.
  if (r.Candidates.empty()) {
    return refuse(
        fmt::format("{} has no live session. Kesh knows the agent; nothing of its is running. `kesh run {}` "
                    "starts one.",
                    who, name),
        res.LastRunOf({agent->id}));
  }
  std::vector<const messaging::Addressee*> queued, socket;
  for (const messaging::Addressee& a : r.Candidates)
    (a.Runtime == "codex" ? queued : socket).push_back(&a);
  // One non-Codex session wins over any number of Codex ones. With one of each it is addressed;
  // with two Codex sessions, or two others, the outcome is ambiguous.
  if (!queued.empty() && socket.size() == 1) {
    return address(*socket[0], fmt::format("{} live sessions are bound to {}, and {}",
                                           r.Candidates.size(), name, SetAsidePhrase(queued)));
  }
  r.Outcome = kAmbiguous;
  return refuse(fmt::format(
      "{} live sessions are bound to {} and Kesh will not choose between them. Delivering to the "
      "wrong one puts your question in somebody else's terminal.",
      r.Candidates.size(), who));
}

}  // namespace kesh::messaging
