/*
 * Gives the spend and health records their JSON form; there is no logic here beyond the tables.
 * Spend is built from rows per model, totals per runtime and window bounds, and Health from cards,
 * findings and a few optional blocks, with nested records going through their own tables. kTime
 * marks the fields that hold a Time. kOmitEmpty decides between a key that disappears when its
 * value is empty and one that stays as null, an empty string, 0 or false, so adding or removing it
 * changes what readers receive.
 */
#include "wire/topics_runtimes.h"

namespace kesh::wire {

// A runtime total has an empty model and so no model key. cost and cost_unavailable_reason both
// drop out when empty, so a priced row without a reason shows the cost alone, and an unpriced row
// shows its reason.
KESH_JSON_RECORD(SpendRow,
    KESH_F(runtime, "runtime"),
    KESH_F(model, "model", json::kOmitEmpty),
    KESH_F(window, "window"),
    KESH_F(tokens, "tokens"),
    KESH_F(cost, "cost", json::kOmitEmpty),
    KESH_F(cost_unavailable_reason, "cost_unavailable_reason", json::kOmitEmpty));

KESH_JSON_RECORD(WindowBounds,
    KESH_F(runtime, "runtime"),
    KESH_F(window, "window"),
    KESH_F(from, "from", kTime),
    KESH_F(to, "to", kTime),
    KESH_F(note, "note"));

// stale_because is written even when empty, so a fresh record carries an empty string there.
KESH_JSON_RECORD(Spend,
    KESH_F(windows, "windows"),
    KESH_F(by_model, "by_model"),
    KESH_F(totals_by_runtime, "totals_by_runtime"),
    KESH_F(window_bounds, "window_bounds"),
    KESH_F(computed_at, "computed_at", kTime),
    KESH_F(stale, "stale"),
    KESH_F(stale_because, "stale_because"));

// ended_at has no kOmitEmpty, so a failure that still lasts shows it as null instead of losing the
// key.
KESH_JSON_RECORD(Failure,
    KESH_F(at, "at", kTime),
    KESH_F(ended_at, "ended_at", kTime),
    KESH_F(duration_s, "duration_s"));

KESH_JSON_RECORD(Remediation,
    KESH_F(kind, "kind"),
    KESH_F(text, "text"),
    KESH_F(note, "note", json::kOmitEmpty));

// last_failure and remediation are written as null when unset, unlike the optional times further
// down, which drop out. A reader can count on the first eight keys being there.
KESH_JSON_RECORD(Card,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(state, "state"),
    KESH_F(headline, "headline"),
    KESH_F(detail, "detail"),
    KESH_F(checked_at, "checked_at", kTime),
    KESH_F(last_failure, "last_failure"),
    KESH_F(remediation, "remediation"),
    KESH_F(notes, "notes", json::kOmitEmpty),
    KESH_F(meanwhile, "meanwhile", json::kOmitEmpty),
    KESH_F(kesh_action, "kesh_action", json::kOmitEmpty),
    KESH_F(next_attempt_at, "next_attempt_at", kTime, json::kOmitEmpty),
    KESH_F(read_at, "read_at", kTime, json::kOmitEmpty),
    KESH_F(last_event_at, "last_event_at", kTime, json::kOmitEmpty),
    KESH_F(last_blind_at, "last_blind_at", kTime, json::kOmitEmpty),
    KESH_F(last_tried_at, "last_tried_at", kTime, json::kOmitEmpty),
    KESH_F(expires_at, "expires_at", kTime, json::kOmitEmpty));

// The failure's at, ended_at and duration_s are written beside detail, with no failure object
// around them. A field added here must therefore not reuse one of those three keys.
KESH_JSON_RECORD(Transition,
    KESH_INLINE(failure),
    KESH_F(detail, "detail"));

KESH_JSON_RECORD(FindingEvidence,
    KESH_F(count, "count"),
    KESH_F(since, "since", kTime, json::kOmitEmpty),
    KESH_F(transitions, "transitions", json::kOmitEmpty),
    KESH_F(items, "items", json::kOmitEmpty));

// remediation stays as null when there is none, as on a card, but evidence disappears.
KESH_JSON_RECORD(Finding,
    KESH_F(kind, "kind"),
    KESH_F(card_id, "card_id", json::kOmitEmpty),
    KESH_F(headline, "headline"),
    KESH_F(scale, "scale", json::kOmitEmpty),
    KESH_F(meanwhile, "meanwhile"),
    KESH_F(kesh_action, "kesh_action"),
    KESH_F(next_attempt_at, "next_attempt_at", kTime, json::kOmitEmpty),
    KESH_F(read_at, "read_at", kTime, json::kOmitEmpty),
    KESH_F(last_event_at, "last_event_at", kTime, json::kOmitEmpty),
    KESH_F(last_blind_at, "last_blind_at", kTime, json::kOmitEmpty),
    KESH_F(last_tried_at, "last_tried_at", kTime, json::kOmitEmpty),
    KESH_F(expires_at, "expires_at", kTime, json::kOmitEmpty),
    KESH_F(remediation, "remediation"),
    KESH_F(threshold, "threshold", json::kOmitEmpty),
    KESH_F(evidence, "evidence", json::kOmitEmpty));

KESH_JSON_RECORD(Setup,
    KESH_F(hooks_missing, "hooks_missing"),
    KESH_F(kesh_path, "kesh_path", json::kOmitEmpty));

// built_at is a string in the record, not a Time, so it takes no kTime and is written as given.
KESH_JSON_RECORD(Build,
    KESH_F(tag, "tag", json::kOmitEmpty),
    KESH_F(commit, "commit"),
    KESH_F(built_at, "built_at"),
    KESH_F(platform, "platform"));

KESH_JSON_RECORD(HealthStripsCodex,
    KESH_F(state, "state"),
    KESH_F(line, "line", json::kOmitEmpty),
    KESH_F(last_failure, "last_failure", json::kOmitEmpty),
    KESH_F(last_draw, "last_draw", json::kOmitEmpty));

KESH_JSON_RECORD(HealthStrips,
    KESH_F(codex, "codex"),
    KESH_F(on, "on"),
    KESH_F(cap, "cap"),
    KESH_F(cap_min, "cap_min"),
    KESH_F(cap_max, "cap_max"));

KESH_JSON_RECORD(HealthDrawing,
    KESH_F(done, "done"),
    KESH_F(total, "total"),
    KESH_F(line, "line"));

// An unset build is written as null, while unset setup, strips and drawing leave no key. Empty
// cards and findings are null too, not empty lists.
KESH_JSON_RECORD(Health,
    KESH_F(checked_at, "checked_at", kTime),
    KESH_F(cards, "cards"),
    KESH_F(setup, "setup", json::kOmitEmpty),
    KESH_F(findings, "findings"),
    KESH_F(build, "build"),
    KESH_F(strips, "strips", json::kOmitEmpty),
    KESH_F(drawing, "drawing", json::kOmitEmpty));

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(SpendRow);
KESH_WIRE_CODEC_BY_TABLE(WindowBounds);
KESH_WIRE_CODEC_BY_TABLE(Spend);
KESH_WIRE_CODEC_BY_TABLE(Failure);
KESH_WIRE_CODEC_BY_TABLE(Remediation);
KESH_WIRE_CODEC_BY_TABLE(Card);
KESH_WIRE_CODEC_BY_TABLE(Transition);
KESH_WIRE_CODEC_BY_TABLE(FindingEvidence);
KESH_WIRE_CODEC_BY_TABLE(Finding);
KESH_WIRE_CODEC_BY_TABLE(Setup);
KESH_WIRE_CODEC_BY_TABLE(Build);
KESH_WIRE_CODEC_BY_TABLE(HealthStripsCodex);
KESH_WIRE_CODEC_BY_TABLE(HealthStrips);
KESH_WIRE_CODEC_BY_TABLE(HealthDrawing);
KESH_WIRE_CODEC_BY_TABLE(Health);
