/*
 * Gives the JSON form of the detailed plan, exploration and team plan records. Each table fixes a
 * record's keys, their order and which members may be left out, and the codec lines at the end tie
 * the tables to the records. Small records come first and the larger ones that carry them follow.
 * Inlined records put their keys straight into the enclosing object, which is why their tables are
 * included or written above. A member added to a struct needs a line in its table to reach the
 * JSON.
 */
#include "wire/plans/plan_details.h"

#include "wire/internal/exploration_row_table.h"
#include "wire/internal/plan_inputs_table.h"
#include "wire/internal/plan_row_table.h"
#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(PlanLane,
    KESH_F(id, "id"),
    KESH_F(label, "label"));

KESH_JSON_RECORD(PlanTaskRef,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(state, "state"),
    KESH_F(agent, "agent", json::kOmitEmpty));

// Only ref is sure to appear; the other keys are dropped one by one when empty, so a reader must
// accept any mix of them.
KESH_JSON_RECORD(PlanSupplied,
    KESH_F(ref, "ref"),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(at, "at", kTime, json::kOmitEmpty),
    KESH_F(basis, "basis", json::kOmitEmpty),
    KESH_F(checked, "checked", json::kOmitEmpty));

KESH_JSON_RECORD(PlanObserved,
    KESH_F(session, "session"),
    KESH_F(at, "at", kTime, json::kOmitEmpty),
    KESH_F(helper, "helper", json::kOmitEmpty),
    KESH_F(credited_to, "credited_to", json::kOmitEmpty));

KESH_JSON_RECORD(PlanCheck,
    KESH_F(url, "url"),
    KESH_F(state, "state"));

// A step with nothing in after is written with "after":[] rather than null or no key, so readers
// can loop over it unchecked. The state-dependent members further down are omitted when empty, and
// the table does not tie their presence to state or kind.
KESH_JSON_RECORD(PlanStepRow,
    KESH_F(id, "id"),
    KESH_F(key, "key"),
    KESH_F(kind, "kind"),
    KESH_F(title, "title"),
    KESH_F(lane, "lane"),
    KESH_F(column, "column"),
    KESH_F(size, "size", json::kOmitEmpty),
    KESH_F(added, "added", kTime, json::kOmitEmpty),
    KESH_F(after, "after", json::kAlwaysArray),
    KESH_F(state, "state"),
    KESH_F(state_line, "state_line"),
    KESH_F(folded_into, "folded_into", json::kOmitEmpty),
    KESH_F(ready_since, "ready_since", kTime, json::kOmitEmpty),
    KESH_F(ended_at, "ended_at", kTime, json::kOmitEmpty),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_F(question, "question", json::kOmitEmpty),
    KESH_F(expected, "expected", json::kOmitEmpty),
    KESH_F(supplied, "supplied", json::kOmitEmpty),
    KESH_F(command, "command", json::kOmitEmpty),
    KESH_F(observed, "observed", json::kOmitEmpty),
    KESH_F(check, "check", json::kOmitEmpty),
    KESH_F(in_hand, "in_hand", json::kOmitEmpty),
    KESH_F(standing, "standing", json::kOmitEmpty),
    KESH_INLINE(inputs),
    KESH_F(replaced_by, "replaced_by", json::kOmitEmpty));

KESH_JSON_RECORD(PlanMilestoneAhead,
    KESH_F(key, "key"),
    KESH_F(thread, "thread", json::kOmitEmpty),
    KESH_F(path, "path"),
    KESH_F(line, "line"));

// The time has no omit rule here, unlike the times of a step row, so the at key is present in
// every event.
KESH_JSON_RECORD(PlanEvent,
    KESH_F(kind, "kind"),
    KESH_F(at, "at", kTime),
    KESH_F(actor, "actor", json::kOmitEmpty),
    KESH_F(step, "step", json::kOmitEmpty),
    KESH_F(words, "words", json::kOmitEmpty));

KESH_JSON_RECORD(PlanStripPicture,
    KESH_F(path, "path"),
    KESH_F(seconds, "seconds"),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(reached, "reached"),
    KESH_F(drawn, "drawn"));

// latest, picture and no_strip are judged separately. Nothing here makes picture and no_strip
// exclude each other; that is up to the code that fills the row.
KESH_JSON_RECORD(PlanStripRow,
    KESH_F(step, "step"),
    KESH_F(title, "title"),
    KESH_F(caption, "caption"),
    KESH_F(latest, "latest", json::kOmitEmpty),
    KESH_F(picture, "picture", json::kOmitEmpty),
    KESH_F(no_strip, "no_strip", json::kOmitEmpty));

KESH_JSON_RECORD(PlanStrips,
    KESH_F(milestones, "milestones"),
    KESH_F(folder, "folder"),
    KESH_F(count, "count", json::kOmitEmpty),
    KESH_F(empty, "empty", json::kOmitEmpty));

// The row's keys come first, so a detail reads as a plan row with more members after it. An added
// key must not repeat one of the row's, since both land in one object. steps and events stay
// arrays when empty, while documents disappears.
KESH_JSON_RECORD(PlanDetail,
    KESH_INLINE(row),
    KESH_F(goal, "goal", json::kOmitEmpty),
    KESH_F(done_when, "done_when", json::kOmitEmpty),
    KESH_F(lanes, "lanes"),
    KESH_F(columns, "columns"),
    KESH_F(steps, "steps", json::kAlwaysArray),
    KESH_F(set_in_motion, "set_in_motion", json::kOmitEmpty),
    KESH_F(next_milestone, "next_milestone", json::kOmitEmpty),
    KESH_F(ahead, "ahead", json::kOmitEmpty),
    KESH_F(events, "events", json::kAlwaysArray),
    KESH_F(documents, "documents", json::kOmitEmpty),
    KESH_F(documents_count, "documents_count", json::kOmitEmpty),
    KESH_F(documents_none, "documents_none", json::kOmitEmpty),
    KESH_F(strips, "strips", json::kOmitEmpty));

KESH_JSON_RECORD(ExplorationRoundPR,
    KESH_F(url, "url"),
    KESH_F(merged, "merged"),
    KESH_F(merged_at, "merged_at", kTime, json::kOmitEmpty));

KESH_JSON_RECORD(ExplorationResearch,
    KESH_F(topic, "topic"),
    KESH_F(ref, "ref"),
    KESH_F(at, "at", kTime));

// A round without research still has "research":[], while ended_at, pull_request and question
// vanish when empty, so their absence is a normal state for readers.
KESH_JSON_RECORD(ExplorationRound,
    KESH_F(n, "n"),
    KESH_F(session, "session"),
    KESH_F(started_at, "started_at", kTime),
    KESH_F(ended_at, "ended_at", kTime, json::kOmitEmpty),
    KESH_F(stated, "stated"),
    KESH_F(document_version, "document_version"),
    KESH_F(poster_version, "poster_version"),
    KESH_F(pull_request, "pull_request", json::kOmitEmpty),
    KESH_F(question, "question", json::kOmitEmpty),
    KESH_F(research, "research", json::kAlwaysArray));

KESH_JSON_RECORD(ExplorationEvent,
    KESH_F(kind, "kind"),
    KESH_F(at, "at", kTime),
    KESH_F(actor, "actor", json::kOmitEmpty),
    KESH_F(round, "round", json::kOmitEmpty),
    KESH_F(words, "words", json::kOmitEmpty));

// Built like the plan detail: the inlined row's keys, then two lists that are written even when
// empty.
KESH_JSON_RECORD(ExplorationDetail,
    KESH_INLINE(row),
    KESH_F(rounds, "rounds", json::kAlwaysArray),
    KESH_F(events, "events", json::kAlwaysArray));

// Extends the inlined step with texts that are all optional; when all five are empty the output is
// exactly the step's own keys.
KESH_JSON_RECORD(TeamPlanStep,
    KESH_INLINE(step),
    KESH_F(brief, "brief", json::kOmitEmpty),
    KESH_F(left_out_line, "left_out_line", json::kOmitEmpty),
    KESH_F(asks_label, "asks_label", json::kOmitEmpty),
    KESH_F(footer, "footer", json::kOmitEmpty),
    KESH_F(mark, "mark", json::kOmitEmpty));

KESH_JSON_RECORD(TeamPlanBand,
    KESH_F(band_who, "band_who"),
    KESH_F(band_line, "band_line"),
    KESH_F(history_line, "history_line", json::kOmitEmpty),
    KESH_F(gone_line, "gone_line", json::kOmitEmpty),
    KESH_F(steps_more_line, "steps_more_line", json::kOmitEmpty));

// The team object is always written under its own key, not inlined, so its band keys stay apart
// from those of the plan.
KESH_JSON_RECORD(TeamPlanDetail,
    KESH_INLINE(plan),
    KESH_F(steps, "steps", json::kAlwaysArray),
    KESH_F(team, "team"));

}  // namespace kesh::wire

// These lines stand outside the namespace yet name the records without it. Each of the twenty
// tables written above has its line here, in the same order; a new record needs both. The tables
// that come from included headers get no line here.
KESH_WIRE_CODEC_BY_TABLE(PlanLane);
KESH_WIRE_CODEC_BY_TABLE(PlanTaskRef);
KESH_WIRE_CODEC_BY_TABLE(PlanSupplied);
KESH_WIRE_CODEC_BY_TABLE(PlanObserved);
KESH_WIRE_CODEC_BY_TABLE(PlanCheck);
KESH_WIRE_CODEC_BY_TABLE(PlanStepRow);
KESH_WIRE_CODEC_BY_TABLE(PlanMilestoneAhead);
KESH_WIRE_CODEC_BY_TABLE(PlanEvent);
KESH_WIRE_CODEC_BY_TABLE(PlanStripPicture);
KESH_WIRE_CODEC_BY_TABLE(PlanStripRow);
KESH_WIRE_CODEC_BY_TABLE(PlanStrips);
KESH_WIRE_CODEC_BY_TABLE(PlanDetail);
KESH_WIRE_CODEC_BY_TABLE(ExplorationRoundPR);
KESH_WIRE_CODEC_BY_TABLE(ExplorationResearch);
KESH_WIRE_CODEC_BY_TABLE(ExplorationRound);
KESH_WIRE_CODEC_BY_TABLE(ExplorationEvent);
KESH_WIRE_CODEC_BY_TABLE(ExplorationDetail);
KESH_WIRE_CODEC_BY_TABLE(TeamPlanStep);
KESH_WIRE_CODEC_BY_TABLE(TeamPlanBand);
KESH_WIRE_CODEC_BY_TABLE(TeamPlanDetail);
