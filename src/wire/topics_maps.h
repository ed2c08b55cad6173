#pragma once
// The repository_maps topic: for each repository the scan knows, the map of
// how its agents work together (agents, the owner's node, relations, the
// problems found in the instructions), its generation state, the reading of
// the map into roles and flows, and the owner's corrections as read.
//
// A list the builder leaves unset is written null, except in the reading,
// whose lists are always written as lists. The abstraction writes
// the reading's keys inline, only when a reading exists. Compared by its
// JSON; no heartbeats, never patched.
//
// Plain data; a topic handed to the publisher is immutable and may be shared
// between threads.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "wire/record_codec.h"
#include "wire/records.h"

namespace kesh::wire {

// A citation of lines in a file of the repository.
struct RepositoryMapSource {
  std::string path;  // relative to the repository
  int64_t start_line = 0;
  int64_t end_line = 0;
  std::string content_sha256;
  friend bool operator==(const RepositoryMapSource&, const RepositoryMapSource&) = default;
};

struct RepositoryMapJob {
  std::string state;  // "queued" or "generating"
  std::optional<Time> started_at;
  int64_t sources = 0;
  friend bool operator==(const RepositoryMapJob&, const RepositoryMapJob&) = default;
};

struct RepositoryMapAgent {
  std::string id;
  std::string name;
  std::string built_in;
  int64_t rank = 0;
  std::string summary;
  std::vector<RepositoryMapSource> sources;
  friend bool operator==(const RepositoryMapAgent&, const RepositoryMapAgent&) = default;
};

// The node that stands for the owner ("You").
struct RepositoryMapOwnerNode {
  std::string id;
  std::string label;
  int64_t rank = 0;
  std::string summary;
  std::vector<RepositoryMapSource> sources;
  friend bool operator==(const RepositoryMapOwnerNode&, const RepositoryMapOwnerNode&) = default;
};

struct RepositoryMapRelation {
  std::string id;
  std::string from;
  std::string to;
  std::string kind;
  std::string label;
  std::vector<RepositoryMapSource> sources;
  friend bool operator==(const RepositoryMapRelation&, const RepositoryMapRelation&) = default;
};

struct RepositoryMapDiagnostic {
  std::string code;
  std::string message;
  std::vector<RepositoryMapSource> sources;
  std::string raise_with;
  friend bool operator==(const RepositoryMapDiagnostic&, const RepositoryMapDiagnostic&) = default;
};

struct RepositoryMapAbstractedBy {
  std::string runtime;  // "claude" or "codex"
  std::string model;
  friend bool operator==(const RepositoryMapAbstractedBy&,
                         const RepositoryMapAbstractedBy&) = default;
};

struct RepositoryMapAgentGate {
  std::string short_;  // JSON "short"
  std::string label;
  std::vector<std::string> covers;
  std::vector<RepositoryMapSource> sources;
  friend bool operator==(const RepositoryMapAgentGate&, const RepositoryMapAgentGate&) = default;
};

struct RepositoryMapAgentNote {
  std::string subject;
  std::string text;
  std::vector<std::string> covers;
  std::vector<RepositoryMapSource> sources;
  friend bool operator==(const RepositoryMapAgentNote&, const RepositoryMapAgentNote&) = default;
};

struct RepositoryMapMember {
  std::string id;
  std::string sentence;
  std::vector<std::string> aliases;
  std::vector<RepositoryMapAgentGate> gates;
  std::vector<RepositoryMapAgentNote> notes;
  friend bool operator==(const RepositoryMapMember&, const RepositoryMapMember&) = default;
};

// A role of the map; `id` "unclassified" for the agents no role took.
struct RepositoryMapRegion {
  std::string id;
  std::string name;
  std::string description;
  bool unplaced = false;
  std::vector<RepositoryMapSource> sources;
  std::vector<RepositoryMapMember> members;
  friend bool operator==(const RepositoryMapRegion&, const RepositoryMapRegion&) = default;
};

struct RepositoryMapSpine {
  std::vector<std::string> order;
  std::string absent;
  friend bool operator==(const RepositoryMapSpine&, const RepositoryMapSpine&) = default;
};

struct RepositoryMapRouting {
  std::string to;
  std::string when;
  friend bool operator==(const RepositoryMapRouting&, const RepositoryMapRouting&) = default;
};

struct RepositoryMapFlow {
  std::string from;
  std::vector<std::string> to;
  std::string tier;  // "primary" or "detail"
  std::string label;
  std::vector<RepositoryMapRouting> routing;
  std::vector<std::string> covers;
  std::vector<RepositoryMapSource> sources;
  bool at_rest = false;
  friend bool operator==(const RepositoryMapFlow&, const RepositoryMapFlow&) = default;
};

struct RepositoryMapRoleFlow {
  std::string from_role;
  std::string to_role;
  std::vector<int64_t> flows;  // indexes into the reading's flows
  int64_t relations = 0;
  std::string direction;
  friend bool operator==(const RepositoryMapRoleFlow&, const RepositoryMapRoleFlow&) = default;
};

struct RepositoryMapLegend {
  int64_t role_flows = 0;
  int64_t primary_flows = 0;
  int64_t within_role_relations = 0;
  int64_t relations_shown = 0;
  int64_t relations_total = 0;
  int64_t cited_facts = 0;
  int64_t at_rest_flows = 0;
  std::vector<std::string> at_rest_roles;
  friend bool operator==(const RepositoryMapLegend&, const RepositoryMapLegend&) = default;
};

struct RepositoryMapUnresolved {
  std::string text;
  std::vector<RepositoryMapSource> sources;
  friend bool operator==(const RepositoryMapUnresolved&, const RepositoryMapUnresolved&) = default;
};

struct RepositoryMapContradiction {
  std::string message;
  std::vector<RepositoryMapSource> sources;
  friend bool operator==(const RepositoryMapContradiction&,
                         const RepositoryMapContradiction&) = default;
};

// The reading of a map into roles and flows.
struct RepositoryMapReading {
  std::string tier;  // "derived"
  RepositoryMapAbstractedBy derived_by;
  std::optional<Time> derived_at;
  std::string facts_revision;
  std::string changed_because;
  std::string primary_reason;
  std::vector<RepositoryMapRegion> regions;  // the unclassified region last
  RepositoryMapSpine spine;
  std::vector<RepositoryMapFlow> flows;
  std::vector<RepositoryMapRoleFlow> role_flows;
  RepositoryMapLegend legend;
  std::vector<RepositoryMapUnresolved> unresolved;
  std::vector<RepositoryMapContradiction> contradictions;
  friend bool operator==(const RepositoryMapReading&, const RepositoryMapReading&) = default;
};

// The abstraction's state and sentence, followed by the reading's keys
// inline when a reading exists.
struct RepositoryMapAbstraction {
  std::string status;  // "none", "deriving" or "ready"
  std::string sentence;
  std::optional<RepositoryMapReading> reading;
  friend bool operator==(const RepositoryMapAbstraction&,
                         const RepositoryMapAbstraction&) = default;
};

struct RepositoryMapCorrectionTemplate {
  std::string path;
  std::string by;
  std::optional<Time> at;
  bool in_map = false;
  std::string contradicts;
  friend bool operator==(const RepositoryMapCorrectionTemplate&,
                         const RepositoryMapCorrectionTemplate&) = default;
};

struct RepositoryMapCorrectionAlias {
  std::string alias;
  std::string agent;
  std::string agent_id;
  std::string by;
  std::optional<Time> at;
  bool in_map = false;
  std::string contradicts;
  friend bool operator==(const RepositoryMapCorrectionAlias&,
                         const RepositoryMapCorrectionAlias&) = default;
};

// The owner's corrections file as read; absent when there is no file and
// no error.
struct RepositoryMapCorrections {
  std::vector<RepositoryMapCorrectionTemplate> templates;
  std::vector<RepositoryMapCorrectionAlias> aliases;
  std::string error;
  friend bool operator==(const RepositoryMapCorrections&,
                         const RepositoryMapCorrections&) = default;
};

struct RepositoryMap {
  int64_t schema = 0;
  std::string repository_id;
  std::string name;
  std::string owner;
  std::string origin;
  std::string path;
  // "ready", "empty", "stale", "missing", "failed", "unavailable", or a
  // job's "queued" / "generating".
  std::string status;
  std::string reason;
  std::string stale_because;
  std::string input_revision;
  std::string map_revision;
  std::optional<Time> generated_at;
  std::string generator;
  int64_t source_count = 0;
  bool auto_refresh = false;
  std::optional<RepositoryMapJob> job;
  std::vector<RepositoryMapAgent> agents;
  std::optional<RepositoryMapOwnerNode> owner_node;
  std::vector<RepositoryMapRelation> relations;
  std::vector<RepositoryMapDiagnostic> diagnostics;
  std::optional<RepositoryMapAbstraction> abstraction;
  std::optional<RepositoryMapCorrections> corrections;
  friend bool operator==(const RepositoryMap&, const RepositoryMap&) = default;
};

// The record of topic "repository_maps".
struct RepositoryMaps {
  static constexpr std::string_view kTopic = "repository_maps";
  std::vector<RepositoryMap> maps;
  friend bool operator==(const RepositoryMaps&, const RepositoryMaps&) = default;
};

}  // namespace kesh::wire

KESH_WIRE_CODEC(RepositoryMapSource);
KESH_WIRE_CODEC(RepositoryMapJob);
KESH_WIRE_CODEC(RepositoryMapAgent);
KESH_WIRE_CODEC(RepositoryMapOwnerNode);
KESH_WIRE_CODEC(RepositoryMapRelation);
KESH_WIRE_CODEC(RepositoryMapDiagnostic);
KESH_WIRE_CODEC(RepositoryMapAbstractedBy);
KESH_WIRE_CODEC(RepositoryMapAgentGate);
KESH_WIRE_CODEC(RepositoryMapAgentNote);
KESH_WIRE_CODEC(RepositoryMapMember);
KESH_WIRE_CODEC(RepositoryMapRegion);
KESH_WIRE_CODEC(RepositoryMapSpine);
KESH_WIRE_CODEC(RepositoryMapRouting);
KESH_WIRE_CODEC(RepositoryMapFlow);
KESH_WIRE_CODEC(RepositoryMapRoleFlow);
KESH_WIRE_CODEC(RepositoryMapLegend);
KESH_WIRE_CODEC(RepositoryMapUnresolved);
KESH_WIRE_CODEC(RepositoryMapContradiction);
KESH_WIRE_CODEC(RepositoryMapReading);
KESH_WIRE_CODEC(RepositoryMapAbstraction);
KESH_WIRE_CODEC(RepositoryMapCorrectionTemplate);
KESH_WIRE_CODEC(RepositoryMapCorrectionAlias);
KESH_WIRE_CODEC(RepositoryMapCorrections);
KESH_WIRE_CODEC(RepositoryMap);
KESH_WIRE_CODEC(RepositoryMaps);
