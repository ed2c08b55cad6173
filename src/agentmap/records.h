#pragma once
// The records an agent-map folder holds besides the facts and the model's
// aliases: the map (map.json), the job (job.json), the policy (policy.json)
// and the stored abstraction (abstract.json), with the small records they
// share. Plain data with one JSON table each; what each record means and
// who fills it is the business of the code that writes it.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "wire/topics_maps.h"

namespace kesh::agentmap {

inline constexpr int64_t kMapSchema = 2;
inline constexpr int64_t kJobSchema = 2;
inline constexpr int64_t kPolicySchema = 2;
inline constexpr int64_t kAbstractSchema = 1;

// A citation of one instruction line, as shown to the model.
struct AbstractSource {
  std::string path;
  int64_t line = 0;  // counting from 1
  friend bool operator==(const AbstractSource&, const AbstractSource&) = default;
};
KESH_JSON_RECORD(AbstractSource,
    KESH_F(path, "path"),
    KESH_F(line, "line"));

// Another name of an agent: made by the owner's corrections and by the
// model's alias step.
struct FactAlias {
  std::string alias;
  std::string agent;  // the roster id
  std::vector<AbstractSource> sources;
  friend bool operator==(const FactAlias&, const FactAlias&) = default;
};
KESH_JSON_RECORD(FactAlias,
    KESH_F(alias, "alias"),
    KESH_F(agent, "agent"),
    KESH_F(sources, "sources"));

// An owner's alias as a map applied it.
struct AppliedAlias {
  std::string alias;  // trimmed
  std::string agent;  // the roster id it resolved to
  friend bool operator==(const AppliedAlias&, const AppliedAlias&) = default;
};
KESH_JSON_RECORD(AppliedAlias,
    KESH_F(alias, "alias"),
    KESH_F(agent, "agent"));

// The owner's corrections that took effect on one map.
struct AppliedCorrections {
  std::vector<std::string> templates;  // in the collection's order
  std::vector<AppliedAlias> aliases;   // sorted by alias
  friend bool operator==(const AppliedCorrections&, const AppliedCorrections&) = default;
};
KESH_JSON_RECORD(AppliedCorrections,
    KESH_F(templates, "templates", json::kOmitEmpty),
    KESH_F(aliases, "aliases", json::kOmitEmpty));

// map.json.
struct Map {
  int64_t schema = 0;
  std::string repository_id;
  std::string map_revision;
  Time generated_at{};
  std::string generator;
  int64_t source_count = 0;
  std::vector<wire::RepositoryMapAgent> agents;
  std::optional<wire::RepositoryMapOwnerNode> owner_node;
  std::vector<wire::RepositoryMapRelation> relations;
  std::vector<wire::RepositoryMapDiagnostic> diagnostics;
  std::optional<AppliedCorrections> corrections;
  friend bool operator==(const Map&, const Map&) = default;
};
KESH_JSON_RECORD(Map,
    KESH_F(schema, "schema"),
    KESH_F(repository_id, "repository_id"),
    KESH_F(map_revision, "map_revision"),
    KESH_F(generated_at, "generated_at", json::kTimeNano),
    KESH_F(generator, "generator", json::kOmitEmpty),
    KESH_F(source_count, "source_count", json::kOmitEmpty),
    KESH_F(agents, "agents", json::kAlwaysArray),
    KESH_F(owner_node, "owner_node", json::kOmitEmpty),
    KESH_F(relations, "relations", json::kAlwaysArray),
    KESH_F(diagnostics, "diagnostics", json::kAlwaysArray),
    KESH_F(corrections, "corrections", json::kOmitEmpty));

// The process that last put a job in flight.
struct Writer {
  int64_t pid = 0;
  Time started_at{};  // zero when that process's start is not known
  friend bool operator==(const Writer&, const Writer&) = default;
};
KESH_JSON_RECORD(Writer,
    KESH_F(pid, "pid"),
    KESH_F(started_at, "started_at", json::kTimeNano));

// job.json: what is queued or generating for one repository, and the last
// failure.
struct Job {
  int64_t schema = 0;
  std::string repository_id;
  std::string state;  // "", "queued" or "generating"
  std::string fingerprint;
  Time started_at{};
  int64_t sources = 0;
  std::optional<Writer> writer;
  std::string failed_fingerprint;
  std::string reason;
  Time failed_at{};
  friend bool operator==(const Job&, const Job&) = default;
};
KESH_JSON_RECORD(Job,
    KESH_F(schema, "schema"),
    KESH_F(repository_id, "repository_id"),
    KESH_F(state, "state", json::kOmitEmpty),
    KESH_F(fingerprint, "fingerprint", json::kOmitEmpty),
    KESH_F(started_at, "started_at", json::kTimeNano),
    KESH_F(sources, "sources", json::kOmitEmpty),
    KESH_F(writer, "writer", json::kOmitEmpty),
    KESH_F(failed_fingerprint, "failed_fingerprint", json::kOmitEmpty),
    KESH_F(reason, "reason", json::kOmitEmpty),
    KESH_F(failed_at, "failed_at", json::kTimeNano));

// policy.json: whether the daemon refreshes the map by itself, and the
// checkout chosen for the repository.
struct Policy {
  int64_t schema = 0;
  std::string repository_id;
  bool auto_refresh = false;
  std::string path;
  std::string generated_by;  // "install" or "click"
  std::string runtime;       // "claude" or "codex"
  Time updated_at{};
  friend bool operator==(const Policy&, const Policy&) = default;
};
KESH_JSON_RECORD(Policy,
    KESH_F(schema, "schema"),
    KESH_F(repository_id, "repository_id"),
    KESH_F(auto_refresh, "auto_refresh"),
    KESH_F(path, "path", json::kOmitEmpty),
    KESH_F(generated_by, "generated_by", json::kOmitEmpty),
    KESH_F(runtime, "runtime", json::kOmitEmpty),
    KESH_F(updated_at, "updated_at", json::kTimeNano));

// ---- The abstraction -----------------------------------------------------

struct AbstractDerivedBy {
  std::string runtime;
  std::string model;
  friend bool operator==(const AbstractDerivedBy&, const AbstractDerivedBy&) = default;
};
KESH_JSON_RECORD(AbstractDerivedBy,
    KESH_F(runtime, "runtime"),
    KESH_F(model, "model", json::kOmitEmpty));

struct AbstractRole {
  std::string id;
  std::string name;
  std::string description;
  std::vector<AbstractSource> sources;
  friend bool operator==(const AbstractRole&, const AbstractRole&) = default;
};
KESH_JSON_RECORD(AbstractRole,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(description, "description"),
    KESH_F(sources, "sources"));

struct AbstractGate {
  std::string short_;  // JSON "short"
  std::string label;
  std::vector<std::string> covers;
  std::vector<AbstractSource> sources;
  friend bool operator==(const AbstractGate&, const AbstractGate&) = default;
};
KESH_JSON_RECORD(AbstractGate,
    KESH_F(short_, "short"),
    KESH_F(label, "label"),
    KESH_F(covers, "covers"),
    KESH_F(sources, "sources"));

struct AbstractNote {
  std::string text;
  std::vector<std::string> covers;
  std::vector<AbstractSource> sources;
  friend bool operator==(const AbstractNote&, const AbstractNote&) = default;
};
KESH_JSON_RECORD(AbstractNote,
    KESH_F(text, "text"),
    KESH_F(covers, "covers"),
    KESH_F(sources, "sources"));

struct AbstractAgent {
  std::string id;
  std::string role;
  std::string sentence;
  std::vector<AbstractGate> gates;
  std::vector<AbstractNote> notes;
  std::vector<std::string> aliases;
  friend bool operator==(const AbstractAgent&, const AbstractAgent&) = default;
};
KESH_JSON_RECORD(AbstractAgent,
    KESH_F(id, "id"),
    KESH_F(role, "role"),
    KESH_F(sentence, "sentence"),
    KESH_F(gates, "gates"),
    KESH_F(notes, "notes"),
    KESH_F(aliases, "aliases", json::kOmitEmpty));

struct AbstractSpine {
  std::vector<std::string> order;
  std::string absent;
  friend bool operator==(const AbstractSpine&, const AbstractSpine&) = default;
};
KESH_JSON_RECORD(AbstractSpine,
    KESH_F(order, "order", json::kOmitEmpty),
    KESH_F(absent, "absent", json::kOmitEmpty));

struct AbstractRoute {
  std::string to;
  std::string when;
  friend bool operator==(const AbstractRoute&, const AbstractRoute&) = default;
};
KESH_JSON_RECORD(AbstractRoute,
    KESH_F(to, "to"),
    KESH_F(when, "when"));

struct AbstractFlow {
  std::string from;
  std::vector<std::string> to;
  std::string tier;  // "primary", "secondary" or "detail"
  std::string label;
  std::vector<AbstractRoute> routing;
  std::vector<std::string> covers;
  std::vector<AbstractSource> sources;
  friend bool operator==(const AbstractFlow&, const AbstractFlow&) = default;
};
KESH_JSON_RECORD(AbstractFlow,
    KESH_F(from, "from"),
    KESH_F(to, "to"),
    KESH_F(tier, "tier"),
    KESH_F(label, "label"),
    KESH_F(routing, "routing", json::kOmitEmpty),
    KESH_F(covers, "covers"),
    KESH_F(sources, "sources"));

struct AbstractUnresolved {
  std::string text;
  std::vector<AbstractSource> sources;
  friend bool operator==(const AbstractUnresolved&, const AbstractUnresolved&) = default;
};
KESH_JSON_RECORD(AbstractUnresolved,
    KESH_F(text, "text"),
    KESH_F(sources, "sources"));

struct AbstractContradiction {
  std::string message;
  std::vector<AbstractSource> sources;
  friend bool operator==(const AbstractContradiction&, const AbstractContradiction&) = default;
};
KESH_JSON_RECORD(AbstractContradiction,
    KESH_F(message, "message"),
    KESH_F(sources, "sources"));

struct AbstractRoleFlow {
  std::string from_role;
  std::string to_role;
  std::vector<int64_t> flows;  // positions in the abstraction's flows
  int64_t relations = 0;
  std::string direction;  // "forward", "back" or "none"
  friend bool operator==(const AbstractRoleFlow&, const AbstractRoleFlow&) = default;
};
KESH_JSON_RECORD(AbstractRoleFlow,
    KESH_F(from_role, "from_role"),
    KESH_F(to_role, "to_role"),
    KESH_F(flows, "flows"),
    KESH_F(relations, "relations"),
    KESH_F(direction, "direction"));

// One accepted reading of a map into roles and flows.
struct Abstract {
  int64_t schema = 0;
  std::string repository_id;
  std::string tier;
  AbstractDerivedBy derived_by;
  std::string facts_revision;
  Time authored_at{};
  std::vector<AbstractRole> roles;
  std::vector<AbstractAgent> agents;
  AbstractSpine spine;
  std::vector<AbstractFlow> flows;
  std::string primary_reason;
  std::vector<AbstractUnresolved> unresolved;
  std::vector<AbstractContradiction> contradictions;
  std::vector<AbstractRoleFlow> role_flows;
  int64_t within_role_relations = 0;
  std::string changed_because;
  friend bool operator==(const Abstract&, const Abstract&) = default;
};
KESH_JSON_RECORD(Abstract,
    KESH_F(schema, "schema"),
    KESH_F(repository_id, "repository_id"),
    KESH_F(tier, "tier"),
    KESH_F(derived_by, "derived_by"),
    KESH_F(facts_revision, "facts_revision", json::kOmitEmpty),
    KESH_F(authored_at, "authored_at", json::kTimeNano),
    KESH_F(roles, "roles"),
    KESH_F(agents, "agents"),
    KESH_F(spine, "spine"),
    KESH_F(flows, "flows"),
    KESH_F(primary_reason, "primary_reason", json::kOmitEmpty),
    KESH_F(unresolved, "unresolved"),
    KESH_F(contradictions, "contradictions"),
    KESH_F(role_flows, "role_flows"),
    KESH_F(within_role_relations, "within_role_relations"),
    KESH_F(changed_because, "changed_because", json::kOmitEmpty));

// abstract.json: the newest accepted abstraction with the hashes of the
// lines it cites, and why the last derivation gave none.
struct StoredAbstract {
  int64_t schema = 0;
  std::string repository_id;
  std::string revision;
  std::string refused;
  std::optional<Abstract> abstract;
  std::map<std::string, std::string> hashes;
  friend bool operator==(const StoredAbstract&, const StoredAbstract&) = default;
};
KESH_JSON_RECORD(StoredAbstract,
    KESH_F(schema, "schema"),
    KESH_F(repository_id, "repository_id"),
    KESH_F(revision, "revision", json::kOmitEmpty),
    KESH_F(refused, "refused", json::kOmitEmpty),
    KESH_F(abstract, "abstract", json::kOmitEmpty),
    KESH_F(hashes, "hashes", json::kOmitEmpty));

}  // namespace kesh::agentmap
