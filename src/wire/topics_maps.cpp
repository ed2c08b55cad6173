/*
 * Gives each repository map record its JSON form through a table that pairs a member with a key,
 * and keys are written in table order. Larger records nest smaller ones, from a cited source up to
 * the list of maps, so encoding and decoding walk down through the tables of the inner types. The
 * option on a field decides what an empty value looks like: left out, written as [], or written by
 * the default rule. The abstraction is the exception to plain tables, since its codec merges two
 * tables into one JSON object.
 */
#include "wire/topics_maps.h"

namespace kesh::wire {

// No field has an omit option, so a citation carries all four keys even when a line number is 0 or
// the hash is empty.
KESH_JSON_RECORD(RepositoryMapSource,
    KESH_F(path, "path"),
    KESH_F(start_line, "start_line"),
    KESH_F(end_line, "end_line"),
    KESH_F(content_sha256, "content_sha256"));

// sources is a count here, not a list of citations as in the other records, so kOmitEmpty drops
// the key when the count is 0.
KESH_JSON_RECORD(RepositoryMapJob,
    KESH_F(state, "state"),
    KESH_F(started_at, "started_at", kTime, json::kOmitEmpty),
    KESH_F(sources, "sources", json::kOmitEmpty));

// rank is written even at 0, while an agent without citations has no sources key at all. That
// differs from the records of the reading, which write [] in the same case.
KESH_JSON_RECORD(RepositoryMapAgent,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(built_in, "built_in", json::kOmitEmpty),
    KESH_F(rank, "rank"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(sources, "sources", json::kOmitEmpty));

KESH_JSON_RECORD(RepositoryMapOwnerNode,
    KESH_F(id, "id"),
    KESH_F(label, "label"),
    KESH_F(rank, "rank"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(sources, "sources", json::kOmitEmpty));

KESH_JSON_RECORD(RepositoryMapRelation,
    KESH_F(id, "id"),
    KESH_F(from, "from"),
    KESH_F(to, "to"),
    KESH_F(kind, "kind"),
    KESH_F(label, "label", json::kOmitEmpty),
    KESH_F(sources, "sources", json::kOmitEmpty));

KESH_JSON_RECORD(RepositoryMapDiagnostic,
    KESH_F(code, "code"),
    KESH_F(message, "message"),
    KESH_F(sources, "sources", json::kOmitEmpty),
    KESH_F(raise_with, "raise_with", json::kOmitEmpty));

KESH_JSON_RECORD(RepositoryMapAbstractedBy,
    KESH_F(runtime, "runtime"),
    KESH_F(model, "model", json::kOmitEmpty));

// The member ends in an underscore because short is a C++ keyword; the JSON key has none.
KESH_JSON_RECORD(RepositoryMapAgentGate,
    KESH_F(short_, "short"),
    KESH_F(label, "label"),
    KESH_F(covers, "covers", json::kAlwaysArray),
    KESH_F(sources, "sources", json::kAlwaysArray));

KESH_JSON_RECORD(RepositoryMapAgentNote,
    KESH_F(subject, "subject"),
    KESH_F(text, "text"),
    KESH_F(covers, "covers", json::kAlwaysArray),
    KESH_F(sources, "sources", json::kAlwaysArray));

KESH_JSON_RECORD(RepositoryMapMember,
    KESH_F(id, "id"),
    KESH_F(sentence, "sentence"),
    KESH_F(aliases, "aliases", json::kAlwaysArray),
    KESH_F(gates, "gates", json::kAlwaysArray),
    KESH_F(notes, "notes", json::kAlwaysArray));

// unplaced has no omit option, so a reader sees an explicit false for an ordinary region.
KESH_JSON_RECORD(RepositoryMapRegion,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(description, "description"),
    KESH_F(unplaced, "unplaced"),
    KESH_F(sources, "sources", json::kAlwaysArray),
    KESH_F(members, "members", json::kAlwaysArray));

// Both keys can be left out, so a spine with neither an order nor a reason is written as {}. The
// reading still writes its spine key.
KESH_JSON_RECORD(RepositoryMapSpine,
    KESH_F(order, "order", json::kOmitEmpty),
    KESH_F(absent, "absent", json::kOmitEmpty));

KESH_JSON_RECORD(RepositoryMapRouting,
    KESH_F(to, "to"),
    KESH_F(when, "when"));

// One flow can lead to several targets, so to is a list here, while a relation and a routing entry
// each name a single one.
KESH_JSON_RECORD(RepositoryMapFlow,
    KESH_F(from, "from"),
    KESH_F(to, "to", json::kAlwaysArray),
    KESH_F(tier, "tier"),
    KESH_F(label, "label"),
    KESH_F(routing, "routing", json::kAlwaysArray),
    KESH_F(covers, "covers", json::kAlwaysArray),
    KESH_F(sources, "sources", json::kAlwaysArray),
    KESH_F(at_rest, "at_rest"));

// flows holds positions in the reading's flows list, counted from 0. Sorting or filtering that
// list without renumbering these would make them point at other flows.
KESH_JSON_RECORD(RepositoryMapRoleFlow,
    KESH_F(from_role, "from_role"),
    KESH_F(to_role, "to_role"),
    KESH_F(flows, "flows", json::kAlwaysArray),
    KESH_F(relations, "relations"),
    KESH_F(direction, "direction"));

// Counts of 0 are written too, so a missing key never has to be read as zero.
KESH_JSON_RECORD(RepositoryMapLegend,
    KESH_F(role_flows, "role_flows"),
    KESH_F(primary_flows, "primary_flows"),
    KESH_F(within_role_relations, "within_role_relations"),
    KESH_F(relations_shown, "relations_shown"),
    KESH_F(relations_total, "relations_total"),
    KESH_F(cited_facts, "cited_facts"),
    KESH_F(at_rest_flows, "at_rest_flows"),
    KESH_F(at_rest_roles, "at_rest_roles", json::kAlwaysArray));

KESH_JSON_RECORD(RepositoryMapUnresolved,
    KESH_F(text, "text"),
    KESH_F(sources, "sources", json::kAlwaysArray));

KESH_JSON_RECORD(RepositoryMapContradiction,
    KESH_F(message, "message"),
    KESH_F(sources, "sources", json::kAlwaysArray));

// These keys land in the same JSON object as the abstraction's status and sentence. A new key here
// must not take either name, or the object would hold it twice.
KESH_JSON_RECORD(RepositoryMapReading,
    KESH_F(tier, "tier"),
    KESH_F(derived_by, "derived_by"),
    KESH_F(derived_at, "derived_at", kTime, json::kOmitEmpty),
    KESH_F(facts_revision, "facts_revision", json::kOmitEmpty),
    KESH_F(changed_because, "changed_because", json::kOmitEmpty),
    KESH_F(primary_reason, "primary_reason", json::kOmitEmpty),
    KESH_F(regions, "regions", json::kAlwaysArray),
    KESH_F(spine, "spine"),
    KESH_F(flows, "flows", json::kAlwaysArray),
    KESH_F(role_flows, "role_flows", json::kAlwaysArray),
    KESH_F(legend, "legend"),
    KESH_F(unresolved, "unresolved", json::kAlwaysArray),
    KESH_F(contradictions, "contradictions", json::kAlwaysArray));

// The abstraction's own keys; the reading's follow by hand (below).
KESH_JSON_RECORD(RepositoryMapAbstraction,
    KESH_F(status, "status"),
    KESH_F(sentence, "sentence"));

// in_map is written in both states; by, at and contradicts appear only when they hold something.
KESH_JSON_RECORD(RepositoryMapCorrectionTemplate,
    KESH_F(path, "path"),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(at, "at", kTime, json::kOmitEmpty),
    KESH_F(in_map, "in_map"),
    KESH_F(contradicts, "contradicts", json::kOmitEmpty));

KESH_JSON_RECORD(RepositoryMapCorrectionAlias,
    KESH_F(alias, "alias"),
    KESH_F(agent, "agent"),
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(at, "at", kTime, json::kOmitEmpty),
    KESH_F(in_map, "in_map"),
    KESH_F(contradicts, "contradicts", json::kOmitEmpty));

// With kOmitEmpty on each key, corrections that failed to load are written with error alone, for
// example {"error":"..."}.
KESH_JSON_RECORD(RepositoryMapCorrections,
    KESH_F(templates, "templates", json::kOmitEmpty),
    KESH_F(aliases, "aliases", json::kOmitEmpty),
    KESH_F(error, "error", json::kOmitEmpty));

// agents, relations and diagnostics carry no option, so when empty they are written as null and
// the key remains. The keys with kOmitEmpty disappear instead, which also covers a source_count of
// 0.
KESH_JSON_RECORD(RepositoryMap,
    KESH_F(schema, "schema"),
    KESH_F(repository_id, "repository_id"),
    KESH_F(name, "name"),
    KESH_F(owner, "owner", json::kOmitEmpty),
    KESH_F(origin, "origin"),
    KESH_F(path, "path"),
    KESH_F(status, "status"),
    KESH_F(reason, "reason", json::kOmitEmpty),
    KESH_F(stale_because, "stale_because", json::kOmitEmpty),
    KESH_F(input_revision, "input_revision"),
    KESH_F(map_revision, "map_revision", json::kOmitEmpty),
    KESH_F(generated_at, "generated_at", kTime, json::kOmitEmpty),
    KESH_F(generator, "generator", json::kOmitEmpty),
    KESH_F(source_count, "source_count", json::kOmitEmpty),
    KESH_F(auto_refresh, "auto_refresh"),
    KESH_F(job, "job", json::kOmitEmpty),
    KESH_F(agents, "agents"),
    KESH_F(owner_node, "owner_node", json::kOmitEmpty),
    KESH_F(relations, "relations"),
    KESH_F(diagnostics, "diagnostics"),
    KESH_F(abstraction, "abstraction", json::kOmitEmpty),
    KESH_F(corrections, "corrections", json::kOmitEmpty));

// Without an option on maps, a record holding no maps encodes as {"maps":null}.
KESH_JSON_RECORD(RepositoryMaps, KESH_F(maps, "maps"));

}  // namespace kesh::wire

// RepositoryMapAbstraction has no line in this list because its Encode, Decode and IsZero are
// written out below.
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapSource);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapJob);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapAgent);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapOwnerNode);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapRelation);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapDiagnostic);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapAbstractedBy);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapAgentGate);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapAgentNote);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapMember);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapRegion);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapSpine);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapRouting);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapFlow);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapRoleFlow);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapLegend);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapUnresolved);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapContradiction);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapReading);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapCorrectionTemplate);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapCorrectionAlias);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMapCorrections);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMap);
KESH_WIRE_CODEC_BY_TABLE(RepositoryMaps);

// The reading stands inline, without a key of its own, and only when there
// is one. On reading, any of its keys makes one.
void kesh::json::Codec<::kesh::wire::RepositoryMapAbstraction>::Encode(
    Writer& w, const ::kesh::wire::RepositoryMapAbstraction& v) {
  // One BeginObject and EndObject pair encloses both field runs, which is what puts the reading's
  // keys beside status and sentence instead of in a nested object.
  w.BeginObject();
  internal::EncodeFields(w, v);
  if (v.reading) internal::EncodeFields(w, *v.reading);
  w.EndObject();
}

::kesh::Status kesh::json::Codec<::kesh::wire::RepositoryMapAbstraction>::Decode(
    DecodeState& st, const Value& v, ::kesh::wire::RepositoryMapAbstraction& out) {
  // A JSON null counts as success and leaves out exactly as the caller passed it.
  if (v.IsNull()) return ::kesh::Ok();
  if (!v.IsObject()) return ::kesh::Fail(st.TypeError(v, kTypeName));
  // Both passes decode the same object, so each one meets keys that belong to the other. This one
  // fills status and sentence.
  KESH_TRY(internal::DecodeRecord(st, v, out));
  ::kesh::wire::RepositoryMapReading reading = out.reading.value_or(::kesh::wire::RepositoryMapReading{});
  // The keys go into a local copy that starts from any reading already in out. If this pass fails,
  // out.reading keeps its former value, though status and sentence may have changed.
  KESH_TRY(internal::DecodeRecord(st, v, reading));
  // Presence is judged by comparing with a default reading. For {"status":"none","sentence":""}
  // the copy stays equal to the default and out.reading remains unset; with "tier":"derived" it
  // differs and is stored.
  if (reading != ::kesh::wire::RepositoryMapReading{}) out.reading = std::move(reading);
  return ::kesh::Ok();
}

bool kesh::json::Codec<::kesh::wire::RepositoryMapAbstraction>::IsZero(
    const ::kesh::wire::RepositoryMapAbstraction& v) {
  // The optional takes part in the comparison, so a value holding a reading is not zero, even if
  // that reading has only default members.
  return v == ::kesh::wire::RepositoryMapAbstraction{};
}
