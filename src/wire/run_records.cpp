/*
 * Defines how run records are written to JSON and read back, and tallies how the facts about runs
 * became known. Each table lists a record's keys in the order they are written, with the rule for
 * leaving a key out. Observed and RunPlan have an encoder of their own that looks at why and picks
 * either the full table or a short private record; decoding uses the full table for both shapes.
 * The other records use their table in both directions. For the tally, AddRun feeds three words of
 * a run to Add, which sorts them with ProvenanceGroupOf and refreshes the ratio.
 */
#include "wire/run_records.h"

#include <array>

namespace kesh::wire {

KESH_JSON_RECORD(ObservedCommit,
    KESH_F(sha, "sha"),
    KESH_F(subject, "subject"));

// A time marked kTime with no omit rule keeps its key and is written as null while zero.
KESH_JSON_RECORD(ObservedTest,
    KESH_F(command, "command"),
    KESH_F(at, "at", kTime),
    KESH_F(result, "result"));

// The full shape; `why` is empty whenever this table writes it, and reading
// takes either shape.
KESH_JSON_RECORD(Observed,
    KESH_F(read_at, "read_at", kTime),
    KESH_F(final, "final"),
    KESH_F(stale, "stale"),
    KESH_F(dir, "dir", json::kOmitEmpty),
    KESH_F(dir_by, "dir_by", json::kOmitEmpty),
    KESH_F(branch, "branch", json::kOmitEmpty),
    KESH_F(ahead, "ahead", json::kAlwaysArray),
    KESH_F(ahead_count, "ahead_count"),
    KESH_F(dirty, "dirty"),
    KESH_F(dirty_files, "dirty_files"),
    KESH_F(last_test, "last_test", json::kOmitEmpty),
    KESH_F(handed_back, "handed_back", json::kOmitEmpty),
    KESH_F(short_, "short", json::kOmitEmpty),
    KESH_F(line, "line", json::kOmitEmpty),
    KESH_F(why, "why", json::kOmitEmpty));

// A false warn leaves no key, so a plain count is just {"text":"2 parts"}.
KESH_JSON_RECORD(PlanCount,
    KESH_F(text, "text"),
    KESH_F(warn, "warn", json::kOmitEmpty));

// key, title and state are written even when empty. A zero at is dropped, not written as null, so
// a part without a time has no "at" key.
KESH_JSON_RECORD(PlanPart,
    KESH_F(key, "key"),
    KESH_F(title, "title"),
    KESH_F(state, "state"),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(commits, "commits", json::kOmitEmpty),
    KESH_F(at, "at", kTime, json::kOmitZero),
    KESH_F(now, "now", json::kOmitEmpty),
    KESH_F(line, "line", json::kOmitEmpty),
    KESH_F(row, "row", json::kOmitEmpty),
    KESH_F(hover, "hover", json::kOmitEmpty));

// A loose commit without a key of its own is written as sha and subject alone.
KESH_JSON_RECORD(PlanLoose,
    KESH_F(sha, "sha"),
    KESH_F(subject, "subject"),
    KESH_F(key, "key", json::kOmitEmpty));

// The full shape, as for Observed.
KESH_JSON_RECORD(RunPlan,
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(declared_at, "declared_at", kTime),
    KESH_F(changed_at, "changed_at", kTime, json::kOmitZero),
    KESH_F(final, "final"),
    KESH_F(done, "done"),
    KESH_F(total, "total"),
    KESH_F(header, "header"),
    KESH_F(counts, "counts", json::kOmitEmpty),
    KESH_F(meta, "meta", json::kOmitEmpty),
    KESH_F(fold, "fold", json::kOmitEmpty),
    KESH_F(label, "label", json::kOmitEmpty),
    KESH_F(parts, "parts", json::kAlwaysArray),
    KESH_F(loose, "loose", json::kAlwaysArray),
    KESH_F(why, "why", json::kOmitEmpty));

// KESH_FB takes a field from inside the lineage box but writes it as a key of the run itself, so
// readers see one flat object. The order here is the wire order and differs from the struct's. The
// omit rules carry meaning: ended_at is null while a run goes on, tokens_known and live are
// written when false, and an outputs count of 0 is left out. parent_agent is optional, so a set
// but empty string is still written.
KESH_JSON_RECORD(Run,
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_FB(lineage, transcript_session, "transcript_session", json::kOmitEmpty),
    KESH_FB(lineage, transcript_because, "transcript_because", json::kOmitEmpty),
    KESH_F(id, "id"),
    KESH_FB(lineage, parent, "parent", json::kOmitEmpty),
    KESH_FB(lineage, parent_agent, "parent_agent", json::kOmitEmpty),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(agent_by, "agent_by"),
    KESH_FB(lineage, mission, "mission", json::kOmitEmpty),
    KESH_F(mission_by, "mission_by"),
    KESH_F(step, "step", json::kOmitEmpty),
    KESH_F(step_by, "step_by"),
    KESH_FB(lineage, brief, "brief", json::kOmitEmpty),
    KESH_FB(lineage, brief_truncated, "brief_truncated", json::kOmitEmpty),
    KESH_F(started_at, "started_at", kTime),
    KESH_F(ended_at, "ended_at", kTime),
    KESH_F(state, "state"),
    KESH_F(live, "live"),
    KESH_F(live_by, "live_by", json::kOmitEmpty),
    KESH_F(last_seen, "last_seen", kTime),
    KESH_F(open_waiting, "open_waiting", json::kOmitEmpty),
    KESH_F(tokens, "tokens"),
    KESH_F(tokens_known, "tokens_known"),
    KESH_FB(lineage, tokens_unknown_because, "tokens_unknown_because", json::kOmitEmpty),
    KESH_F(fix, "fix", json::kOmitEmpty),
    KESH_F(outputs, "outputs", json::kOmitEmpty),
    KESH_F(runtime, "runtime", json::kOmitEmpty),
    KESH_F(native_id, "native_id", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(where, "where", json::kOmitEmpty),
    KESH_F(observed, "observed", json::kOmitEmpty),
    KESH_F(plan, "plan", json::kOmitEmpty),
    KESH_F(eta, "eta", json::kOmitEmpty));

// Nothing is omitted: a group with no words is written as 0, and the ratio is present even before
// anything is counted.
KESH_JSON_RECORD(Authority,
    KESH_F(declared, "declared"),
    KESH_F(observed, "observed"),
    KESH_F(derived, "derived"),
    KESH_F(unknown, "unknown"),
    KESH_F(ratio, "ratio"));

namespace {

// The short shapes written when nothing could be read.
struct ObservedWhy {
  Time read_at;
  bool final = false;
  bool stale = false;
  // Borrows the text of the record being encoded and must not outlive it. The encoder below builds
  // this struct as a temporary for a single call, which keeps the view valid.
  std::string_view why;
};
// Here final and stale are dropped when false, although the full table writes them either way.
// read_at stays in both shapes, as null when zero.
KESH_JSON_RECORD(ObservedWhy,
    KESH_F(read_at, "read_at", kTime),
    KESH_F(final, "final", json::kOmitEmpty),
    KESH_F(stale, "stale", json::kOmitEmpty),
    KESH_F(why, "why"));

// The short form of a plan. Its two views refer to the plan passed to the encoder, so it may not
// be kept after that call.
struct RunPlanWhy {
  std::string_view by;
  Time declared_at;
  bool final = false;
  std::string_view why;
};
// A zero declared_at is omitted here, where the full table writes null. A plan that was not
// declared at all thus shrinks to {"why":"no plan declared"}.
KESH_JSON_RECORD(RunPlanWhy,
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(declared_at, "declared_at", kTime, json::kOmitZero),
    KESH_F(final, "final", json::kOmitEmpty),
    KESH_F(why, "why"));

}  // namespace

// Matches whole words exactly, including case: "stated" is declared but "Stated" is unknown. The
// empty word falls through to unknown as well, which is how a run that lacks a word is counted.
ProvenanceGroup ProvenanceGroupOf(std::string_view word) {
  static constexpr std::array<std::string_view, 6> kDeclared = {
      "stated", "binding", "identify", "owner_act", "spawn_call", "declared_edge"};
  for (std::string_view w : kDeclared) {
    if (w == word) return ProvenanceGroup::kDeclared;
  }
  if (word == "claim" || word == "observed_tool") return ProvenanceGroup::kObserved;
  if (word == "lineage" || word == "agent_rule") return ProvenanceGroup::kDerived;
  return ProvenanceGroup::kUnknown;
}

// Raises one counter, then works the ratio out again from the four counts and not from its former
// value, so the ratio matches the counts after each call.
void Authority::Add(std::string_view word) {
  switch (ProvenanceGroupOf(word)) {
    case ProvenanceGroup::kDeclared:
      ++declared;
      break;
    case ProvenanceGroup::kObserved:
      ++observed;
      break;
    case ProvenanceGroup::kDerived:
      ++derived;
      break;
    case ProvenanceGroup::kUnknown:
      ++unknown;
      break;
  }
  // Unknown words are part of the total and pull the ratio down: "stated", "claim", "lineage" and
  // "" give (1 + 1) / 4 = 0.5. The casts matter, since 2 / 3 in integers would be 0, and the test
  // for a positive total keeps zero out of the division.
  int64_t all = declared + observed + derived + unknown;
  ratio = all > 0 ? static_cast<double>(declared + observed) / static_cast<double>(all) : 0;
}

// Counts three words for a run, including empty ones. A run with agent_by "binding", step_by
// "stated" and an empty mission_by adds two declared and one unknown, so the totals count words,
// not runs.
void Authority::AddRun(const Run& run) {
  Add(run.agent_by);
  Add(run.step_by);
  Add(run.mission_by);
}

}  // namespace kesh::wire

// The emptiness of why alone selects the shape. Once it is set, fields such as branch or
// ahead_count are not written even if they hold values, so they cannot be recovered by decoding.
// The order of the initializers must follow the fields of ObservedWhy.
void kesh::json::Codec<kesh::wire::Observed>::Encode(Writer& w, const wire::Observed& v) {
  if (v.why.empty()) return internal::EncodeRecord(w, v);
  internal::EncodeRecord(w, wire::ObservedWhy{v.read_at, v.final, v.stale, v.why});
}
// Reading goes through the full table, whose keys include those of the short shape, so a short
// object decodes into an Observed with why set.
KESH_WIRE_CODEC_READ_BY_TABLE(Observed);

// Same choice as for Observed, but by is kept beside why, so a plan that was declared and cannot
// be shown still tells where it came from.
void kesh::json::Codec<kesh::wire::RunPlan>::Encode(Writer& w, const wire::RunPlan& v) {
  if (v.why.empty()) return internal::EncodeRecord(w, v);
  internal::EncodeRecord(w, wire::RunPlanWhy{v.by, v.declared_at, v.final, v.why});
}
KESH_WIRE_CODEC_READ_BY_TABLE(RunPlan);

// These records have a single shape, so the table serves for writing as well as reading.
KESH_WIRE_CODEC_BY_TABLE(ObservedCommit);
KESH_WIRE_CODEC_BY_TABLE(ObservedTest);
KESH_WIRE_CODEC_BY_TABLE(PlanCount);
KESH_WIRE_CODEC_BY_TABLE(PlanPart);
KESH_WIRE_CODEC_BY_TABLE(PlanLoose);
KESH_WIRE_CODEC_BY_TABLE(Run);
KESH_WIRE_CODEC_BY_TABLE(Authority);
