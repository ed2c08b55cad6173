#pragma once
// Which agent a runtime session is, and by which rule: the runtime's own
// agent flag, an agent the session's transcript records, KESH_AGENT, the one
// agent the governing declarations file names, or an ad-hoc session. The
// answer, a Bind, travels in the spooled SessionStart event. Also the
// Declaration of a built-in agent. Stateless; safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>

#include "base/json_record.h"
#include "builtins/builtins.h"
#include "hooks/declarations.h"
#include "platform/env.h"

namespace kesh::hooks {

inline constexpr std::string_view kRuleRuntime = "runtime";
inline constexpr std::string_view kRuleTranscript = "transcript";
inline constexpr std::string_view kRuleEnv = "env";
inline constexpr std::string_view kRuleRepoConfig = "repo_config";
inline constexpr std::string_view kRuleAdhoc = "adhoc";

inline constexpr std::string_view kSourceAgentSetting = "agent-setting";
inline constexpr std::string_view kSourceIdentify = "identify";

// Only this much of a transcript's beginning is read for its agent.
inline constexpr size_t kTranscriptAgentScanBytes = 64 * 1024;

struct BindWrapper {
  std::string provenance = "reported";
  std::string schedule;
  std::string next_wake_at;  // RFC 3339 in UTC; dropped when unparsable
};
KESH_JSON_RECORD(BindWrapper,
    KESH_F(provenance, "provenance"),
    KESH_F(schedule, "schedule", json::kOmitEmpty),
    KESH_F(next_wake_at, "next_wake_at", json::kOmitEmpty));

struct Bind {
  std::string Rule;  // one of the kRule* words
  std::string Name;  // empty for adhoc
  std::string Note;
  std::string Env;  // the KESH_AGENT value the runtime's flag overruled
  std::string Purpose;
  std::string Kind;
  std::string OwnerID;
  std::string OwnerDisplay;
  std::string OwnerType;
  std::string CharterRef;
  std::string CharterVersion;
  std::string CharterState;
  std::optional<BindWrapper> Wrapper;
  std::string ConfigPath;
  std::string Plan;  // set by the hook event, never here
};
KESH_JSON_RECORD(Bind,
    KESH_F(Rule, "rule"),
    KESH_F(Name, "name", json::kOmitEmpty),
    KESH_F(Note, "note", json::kOmitEmpty),
    KESH_F(Env, "env", json::kOmitEmpty),
    KESH_F(Purpose, "purpose", json::kOmitEmpty),
    KESH_F(Kind, "kind", json::kOmitEmpty),
    KESH_F(OwnerID, "owner_id", json::kOmitEmpty),
    KESH_F(OwnerDisplay, "owner_display", json::kOmitEmpty),
    KESH_F(OwnerType, "owner_type", json::kOmitEmpty),
    KESH_F(CharterRef, "charter_ref", json::kOmitEmpty),
    KESH_F(CharterVersion, "charter_version", json::kOmitEmpty),
    KESH_F(CharterState, "charter_state", json::kOmitEmpty),
    KESH_F(Wrapper, "wrapper", json::kOmitEmpty),
    KESH_F(ConfigPath, "config_path", json::kOmitEmpty),
    KESH_F(Plan, "plan", json::kOmitEmpty));

// The binding of a session working in cwd, started with the runtime's agent
// flag runtime_agent, whose transcript is transcript_path. An empty argument
// skips the rule that needs it. KESH_AGENT is read through env. Never fails.
Bind ResolveWith(const std::string& cwd, std::string_view runtime_agent,
                 const std::string& transcript_path,
                 const platform::EnvLookup& env = platform::ProcessEnv());

// The agent a transcript records: (name, source word), or empty names.
struct TranscriptAgent {
  std::string name;
  std::string source;  // kSourceAgentSetting or kSourceIdentify
  bool empty() const { return name.empty(); }
};
// Reads at most the first kTranscriptAgentScanBytes of a regular file; an
// agent-setting record there outranks an earlier identify call, and the first
// identify call outranks later ones.
TranscriptAgent AgentFromTranscript(const std::string& path);
// The agent one transcript line records. Lines with neither marker are not
// decoded.
TranscriptAgent AgentFromLine(std::string_view line);
// The note of a transcript binding.
std::string TranscriptNote(std::string_view source);

// The declaration of a built-in for one scope: its row's name, purpose and
// kind, its plugin charter as both reference and declared-in path.
Declaration BuiltInDeclaration(const builtins::Agent& b, std::string_view plugin_dir,
                               std::string_view scope);

}  // namespace kesh::hooks
