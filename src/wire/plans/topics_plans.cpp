/*
 * Maps the plans and mirel topics to JSON and back through field tables whose line order is the
 * key order on the wire. Plans goes through its own Encode, which sends either the note alone or
 * the full table; the mirel records are written straight from their tables.
 */
#include "wire/plans/topics_plans.h"

#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(PlanScopeFold,
    KESH_F(scope, "scope"),
    KESH_F(shown, "shown"),
    KESH_F(more, "more"));

// kOmitZero drops folds only when the optional is unset, so a present but empty list is still
// written as "folds":[]. task_standings has no line here, which is what keeps it off the wire; the
// defaulted operator== does compare it, so two records with the same JSON can be unequal.
KESH_JSON_RECORD(Plans,
    KESH_F(note, "note"),
    KESH_F(plans, "plans", json::kAlwaysArray),
    KESH_F(folds, "folds", json::kOmitZero));

KESH_JSON_RECORD(MirelTie,
    KESH_F(plan, "plan", json::kOmitEmpty),
    KESH_F(title, "title", json::kOmitEmpty),
    KESH_F(verb, "verb"),
    KESH_F(words, "words"));

KESH_JSON_RECORD(MirelSession,
    KESH_F(session, "session"),
    KESH_F(repository, "repository", json::kOmitEmpty),
    KESH_F(tier, "tier"),
    KESH_F(state, "state"),
    KESH_F(name, "name", json::kOmitEmpty),
    KESH_F(runtime, "runtime", json::kOmitEmpty),
    KESH_F(started_at, "started_at", kTime, json::kOmitEmpty),
    KESH_F(ended_at, "ended_at", kTime, json::kOmitEmpty),
    KESH_F(seen_at, "seen_at", kTime, json::kOmitEmpty),
    KESH_F(tie, "tie"),
    KESH_F(line, "line"),
    KESH_F(waits, "waits", json::kOmitEmpty),
    KESH_F(waiting_since, "waiting_since", kTime, json::kOmitEmpty),
    KESH_F(counted, "counted", json::kOmitEmpty));

KESH_JSON_RECORD(MirelFold,
    KESH_F(repository, "repository"),
    KESH_F(tier, "tier"),
    KESH_F(line, "line"),
    KESH_F(at, "at", kTime, json::kOmitEmpty),
    KESH_F(mark, "mark", json::kOmitEmpty),
    KESH_F(mark_viewbox, "mark_viewbox", json::kOmitEmpty),
    KESH_F(mark_source, "mark_source", json::kOmitEmpty));

KESH_JSON_RECORD(Mirel,
    KESH_F(sessions, "sessions", json::kAlwaysArray),
    KESH_F(folds, "folds", json::kAlwaysArray));

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(PlanScopeFold);
KESH_WIRE_CODEC_BY_TABLE(MirelTie);
KESH_WIRE_CODEC_BY_TABLE(MirelSession);
KESH_WIRE_CODEC_BY_TABLE(MirelFold);
KESH_WIRE_CODEC_BY_TABLE(Mirel);

// The note stands in for a missing list: written alone.
void kesh::json::Codec<::kesh::wire::Plans>::Encode(Writer& w, const ::kesh::wire::Plans& v) {
  // An unset list with an empty note goes on to the table and comes out as {"note":"","plans":[]}.
  if (!v.plans && !v.note.empty()) {
    ::kesh::wire::internal::EncodeNoteAlone(w, v.note);
    return;
  }
  internal::EncodeRecord(w, v);
}
KESH_WIRE_CODEC_READ_BY_TABLE(Plans);
