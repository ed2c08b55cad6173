#pragma once
// Addressing: the owner names an agent (by name, shown name or id,
// optionally from a workspace scope and with a session picked in a
// selector), and Resolve turns that into exactly one live session of that
// agent, or into one sentence saying why nothing can be sent. It never
// guesses between two sessions that could both be meant: the wrong one
// would put the owner's question in somebody else's terminal.
//
// A Directory reads the agents and sessions topics as last published and the
// credential store; it writes nothing. It borrows all three (they must
// outlive it) and lives for one ask. Resolve is safe for concurrent use on
// one Directory.

#include <cstdint>
#include <optional>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "messaging/credentials.h"
#include "wire/topics_sessions.h"

namespace kesh::messaging {

inline constexpr std::string_view kAddressed = "addressed";
inline constexpr std::string_view kAmbiguous = "ambiguous";
inline constexpr std::string_view kNoAddressee = "no_addressee";

// The reachability sentence of a Claude Code session without a credential.
extern const std::string_view kNoCredentialSentence;
// The reachability sentence of a Codex session without a thread id.
extern const std::string_view kNoThreadSentence;

// One live session as a possible recipient.
class Addressee {
 public:
  std::string Session;  // registry session id
  std::string Native;   // the runtime's own session id (Codex: the thread id)
  std::string Agent;    // the agent's shown name
  std::string AgentID;
  std::string Runtime;  // "claude_code", "codex", or what the record says
  std::string Cwd;
  int64_t PID = 0;     // 0 when unknown
  bool Ended = false;  // set only by callers that address ended sessions
  bool Reachable = false;
  std::string Unreachable;  // why not, when not Reachable

  // The session's messaging credential, or none.
  const std::optional<messaging::Credential>& credential() const { return credential_; }
  void set_credential(std::optional<messaging::Credential> c) { credential_ = std::move(c); }

  // "<agent or ad-hoc> · session <id>[ · pid <n>]".
  std::string Where() const;

 private:
  std::optional<messaging::Credential> credential_;
};
// The JSON forms below carry no keys of their own: members are written
// under their field names, and the credential never.
KESH_JSON_RECORD(Addressee, KESH_F(Session, "Session"), KESH_F(Native, "Native"),
                 KESH_F(Agent, "Agent"), KESH_F(AgentID, "AgentID"), KESH_F(Runtime, "Runtime"),
                 KESH_F(Cwd, "Cwd"), KESH_F(PID, "PID"), KESH_F(Ended, "Ended"),
                 KESH_F(Reachable, "Reachable"), KESH_F(Unreachable, "Unreachable"));

struct Query {
  std::string Agent;    // what the owner typed
  std::string Session;  // a registry session id picked in a selector, or empty
  std::string Scope;    // the scope of the checkout the owner asks from, or empty
};
KESH_JSON_RECORD(Query, KESH_F(Agent, "Agent"), KESH_F(Session, "Session"),
                 KESH_F(Scope, "Scope"));

// The agent's most recent session: when it ended, or started if it runs.
struct LastRun {
  std::string Session;
  Time At;
};
KESH_JSON_RECORD(LastRun, KESH_F(Session, "Session"), KESH_F(At, "At", json::kTimeNano));

struct Resolution {
  messaging::Query Query;
  std::string Outcome{kNoAddressee};
  std::optional<messaging::Addressee> Addressee;  // only when "addressed"
  std::vector<messaging::Addressee> Candidates;   // the agent's live sessions, by Session
  std::string Because;                            // one sentence
  std::optional<messaging::LastRun> LastRun;
};
KESH_JSON_RECORD(Resolution, KESH_F(Query, "Query"), KESH_F(Outcome, "Outcome"),
                 KESH_F(Addressee, "Addressee"), KESH_F(Candidates, "Candidates"),
                 KESH_F(Because, "Because"), KESH_F(LastRun, "LastRun"));

struct Directory {
  const wire::Agents* Agents = nullptr;      // absent: no agents
  const wire::Sessions* Sessions = nullptr;  // absent: no sessions
  const Store* Creds = nullptr;              // absent: no Claude Code session is reachable
  // The repository's name for an agent-id scope, so a refusal names places
  // as the owner knows them; empty: the scope is shown.
  std::function<std::string(std::string_view scope)> PlaceName;

  // Never fails: every refusal is a Resolution that is not "addressed".
  Resolution Resolve(const Query& q) const;
};

// The name part of an agent id: the text after "agt_" up to the first "@";
// empty unless the id begins with "agt_" (exact case).
std::string NameInID(std::string_view id);
// The text after the first "@" of an id that begins with "agt_"; else empty.
std::string ScopeInID(std::string_view id);
// "<name> in <scope>", or "<name> with no workspace".
std::string InWorkspace(std::string_view name, std::string_view scope);
// Whether Kesh has a messaging channel for the runtime ("" counts as Claude
// Code).
bool RuntimeHasChannel(std::string_view runtime);
std::string NoChannelForRuntime(std::string_view runtime);
// Sets Reachable and Unreachable by the runtime, the thread id and the held
// credential (whose process id, when known, becomes PID). no_credential is
// the sentence for a Claude Code session without one.
void SettleReach(Addressee& a, std::string_view no_credential = kNoCredentialSentence);

}  // namespace kesh::messaging
