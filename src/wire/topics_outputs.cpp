/*
 * Maps the records of outputs, watching and agent definitions to their JSON keys, and builds a few
 * of the sentences shown with them. Each table feeds the codec registered for its type at the end,
 * with nested records encoded through their own tables. Outputs also has a comparison key, made by
 * encoding a copy whose observation times are cleared. The sentence builders take their limits as
 * arguments and share small helpers that append to one string, so the wording follows the numbers
 * passed in.
 */
#include "wire/topics_outputs.h"

#include "base/strconv.h"
#include "wire/internal/encode_key.h"

namespace kesh::wire {

// since has no omit option, so its key is present even when the time was never set; runtime, path
// and reason disappear when empty.
KESH_JSON_RECORD(Source,
    KESH_F(id, "id"),
    KESH_F(kind, "kind"),
    KESH_F(label, "label"),
    KESH_F(runtime, "runtime", json::kOmitEmpty),
    KESH_F(path, "path", json::kOmitEmpty),
    KESH_F(state, "state"),
    KESH_F(since, "since", kTime),
    KESH_F(detail, "detail"),
    KESH_F(reason, "reason", json::kOmitEmpty),
    KESH_F(sessions, "sessions"),
    KESH_F(live, "live"));

// from and to are both written regardless of ongoing, so a reader should look at ongoing as well
// and not infer the state from a missing to.
KESH_JSON_RECORD(BlindPeriod,
    KESH_F(id, "id"),
    KESH_F(from, "from", kTime),
    KESH_F(to, "to", kTime),
    KESH_F(cause, "cause"),
    KESH_F(source, "source", json::kOmitEmpty),
    KESH_F(duration_s, "duration_s"),
    KESH_F(ongoing, "ongoing"),
    KESH_F(detail, "detail"),
    KESH_F(unbounded, "unbounded", json::kOmitEmpty));

// Nothing here can be omitted, so a reader can count on all nine keys being present.
KESH_JSON_RECORD(Watch,
    KESH_F(observed_at, "observed_at", kTime),
    KESH_F(sources, "sources"),
    KESH_F(watching_since, "watching_since", kTime),
    KESH_F(blind_periods, "blind_periods"),
    KESH_F(blind_total, "blind_total"),
    KESH_F(blind_s, "blind_s"),
    KESH_F(retention_s, "retention_s"),
    KESH_F(detectable, "detectable"),
    KESH_F(undetectable, "undetectable"));

KESH_JSON_RECORD(OutputCounts,
    KESH_F(total, "total"),
    KESH_F(detected_only, "detected_only"),
    KESH_F(announced_only, "announced_only"),
    KESH_F(pending, "pending"),
    KESH_F(needs_review, "needs_review"),
    KESH_F(documents, "documents"),
    KESH_F(routine, "routine"),
    KESH_F(working, "working"));

// at and seq are written for each piece of evidence, while thread, tool and detail appear only
// when filled.
KESH_JSON_RECORD(OutputEvidence,
    KESH_F(tool_call_id, "tool_call_id"),
    KESH_F(session, "session"),
    KESH_F(at, "at", kTime),
    KESH_F(seq, "seq"),
    KESH_F(thread, "thread", json::kOmitEmpty),
    KESH_F(tool, "tool", json::kOmitEmpty),
    KESH_F(detail, "detail", json::kOmitEmpty));

KESH_JSON_RECORD(OutputFamily,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(count, "count"),
    KESH_F(said, "said"),
    KESH_F(routine, "routine"));

KESH_JSON_RECORD(OutputFormat,
    KESH_F(label, "label"),
    KESH_F(path, "path"));

KESH_JSON_RECORD(OutputProducer,
    KESH_F(key, "key"),
    KESH_F(name, "name"));

KESH_JSON_RECORD(OutputScan,
    KESH_F(sessions, "sessions"),
    KESH_F(files, "files"),
    KESH_F(bytes, "bytes"),
    KESH_F(horizon_s, "horizon_s"),
    KESH_F(since, "since", kTime),
    KESH_F(detail, "detail"));

KESH_JSON_RECORD(OutputTask,
    KESH_F(id, "id"),
    KESH_F(title, "title"));

// reported_by and note may be absent; by, at and because are there for each verdict.
KESH_JSON_RECORD(OutputVerdict,
    KESH_F(verdict, "verdict"),
    KESH_F(by, "by"),
    KESH_F(reported_by, "reported_by", json::kOmitEmpty),
    KESH_F(note, "note", json::kOmitEmpty),
    KESH_F(at, "at", kTime),
    KESH_F(because, "because"));

KESH_JSON_RECORD(OutputVersion,
    KESH_F(kind, "kind"),
    KESH_F(value, "value", json::kOmitEmpty),
    KESH_F(url, "url", json::kOmitEmpty));

KESH_JSON_RECORD(DecisionConflict,
    KESH_F(with, "with"),
    KESH_F(why, "why"),
    KESH_F(section, "section", json::kOmitEmpty));

// state is the only key sure to be present, so a check without any findings can shrink to that one
// key.
KESH_JSON_RECORD(DecisionCheck,
    KESH_F(state, "state"),
    KESH_F(by, "by", json::kOmitEmpty),
    KESH_F(conflicts, "conflicts", json::kOmitEmpty),
    KESH_F(aligned, "aligned", json::kOmitEmpty),
    KESH_F(other, "other", json::kOmitEmpty));

// Keys with kOmitEmpty vanish at their empty value, so a reader cannot tell unset from empty for
// them. The rest, such as announced, detected, reviewed and pending, are written in each state.
// The member class_ carries an underscore because class is a C++ keyword; its JSON key is plain
// class.
KESH_JSON_RECORD(Output,
    KESH_F(id, "id"),
    KESH_F(agent, "agent"),
    KESH_F(agent_by, "agent_by", json::kOmitEmpty),
    KESH_F(session, "session"),
    KESH_F(kind, "kind"),
    KESH_F(ref, "ref"),
    KESH_F(title, "title", json::kOmitEmpty),
    KESH_F(what, "what", json::kOmitEmpty),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_F(fresh, "fresh", json::kOmitEmpty),
    KESH_F(announced, "announced"),
    KESH_F(detected, "detected"),
    KESH_F(state, "state"),
    KESH_F(version, "version"),
    KESH_F(created_at, "created_at", kTime),
    KESH_F(observed_at, "observed_at", kTime),
    KESH_F(evidence, "evidence"),
    KESH_F(pr_bound_by, "pr_bound_by", json::kOmitEmpty),
    KESH_F(pr_state, "pr_state", json::kOmitEmpty),
    KESH_F(pr_state_detail, "pr_state_detail", json::kOmitEmpty),
    KESH_F(pr_mergeable, "pr_mergeable", json::kOmitEmpty),
    KESH_F(pr_url, "pr_url", json::kOmitEmpty),
    KESH_F(decision_check, "decision_check", json::kOmitEmpty),
    KESH_F(pr_reviewers, "pr_reviewers", json::kOmitEmpty),
    KESH_F(pr_reviewers_known, "pr_reviewers_known", json::kOmitEmpty),
    KESH_F(reviewed, "reviewed"),
    KESH_F(reviewed_at, "reviewed_at", kTime),
    KESH_F(verdict, "verdict", json::kOmitEmpty),
    KESH_F(pending, "pending"),
    KESH_F(pending_because, "pending_because", json::kOmitEmpty),
    KESH_F(declared_by, "declared_by", json::kOmitEmpty),
    KESH_F(declared_by_detail, "declared_by_detail", json::kOmitEmpty),
    KESH_F(audience, "audience", json::kOmitEmpty),
    KESH_F(authors, "authors", json::kOmitEmpty),
    KESH_F(mission, "mission", json::kOmitEmpty),
    KESH_F(mission_by, "mission_by", json::kOmitEmpty),
    KESH_F(superseded, "superseded", json::kOmitEmpty),
    KESH_F(superseded_by, "superseded_by", json::kOmitEmpty),
    KESH_F(supersedes, "supersedes", json::kOmitEmpty),
    KESH_F(run, "run", json::kOmitEmpty),
    KESH_F(formats, "formats", json::kOmitEmpty),
    KESH_F(resolved_path, "resolved_path", json::kOmitEmpty),
    KESH_F(location, "location", json::kOmitEmpty),
    KESH_F(class_, "class"),
    KESH_F(class_because, "class_because"),
    KESH_F(blind, "blind", json::kOmitEmpty),
    KESH_F(family, "family", json::kOmitEmpty),
    KESH_F(in_review, "in_review", json::kOmitEmpty),
    KESH_F(not_in_review_because, "not_in_review_because", json::kOmitEmpty),
    KESH_F(producer, "producer", json::kOmitEmpty),
    KESH_F(producer_total, "producer_total", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(where, "where", json::kOmitEmpty),
    KESH_F(whose, "whose", json::kOmitEmpty),
    KESH_F(teammate, "teammate", json::kOmitEmpty));

// scanned can be unset, as SteadyKey checks, yet it has no omit option, so its key is still
// written.
KESH_JSON_RECORD(Outputs,
    KESH_F(outputs, "outputs"),
    KESH_F(counts, "counts"),
    KESH_F(rows, "rows"),
    KESH_F(window, "window"),
    KESH_F(rule, "rule"),
    KESH_F(scanned, "scanned"),
    KESH_F(fresh_window_hours, "fresh_window_hours"));

KESH_JSON_RECORD(Definition,
    KESH_F(name, "name"),
    KESH_F(runtime, "runtime"),
    KESH_F(description, "description", json::kOmitEmpty),
    KESH_F(model, "model", json::kOmitEmpty),
    KESH_F(found_in, "found_in"),
    KESH_F(scope, "scope"),
    KESH_F(conflicting, "conflicting"),
    KESH_F(runs_seen, "runs_seen"),
    KESH_F(runs_since, "runs_since", kTime),
    KESH_F(tracked, "tracked"),
    KESH_F(tracked_as, "tracked_as"),
    KESH_F(suggest, "suggest"),
    KESH_F(suggest_because, "suggest_because"));

KESH_JSON_RECORD(DefinitionCounts,
    KESH_F(total, "total"),
    KESH_F(suggested, "suggested"),
    KESH_F(tracked, "tracked"),
    KESH_F(runtimes, "runtimes"));

KESH_JSON_RECORD(DefinitionScan,
    KESH_F(repos, "repos"),
    KESH_F(files, "files"),
    KESH_F(detail, "detail"));

KESH_JSON_RECORD(NotScanned,
    KESH_F(runtime, "runtime"),
    KESH_F(why, "why"));

// definitions is the one list in these tables with kAlwaysArray, so an empty result is written as
// [] and can be looped over without a null check.
KESH_JSON_RECORD(Definitions,
    KESH_F(definitions, "definitions", json::kAlwaysArray),
    KESH_F(counts, "counts"),
    KESH_F(scanned, "scanned"),
    KESH_F(not_scanned, "not_scanned"),
    KESH_F(runs_seen_covers, "runs_seen_covers"));

// Gives two records the same key when they differ only in the times cleared here, so a fresh look
// that finds nothing new does not count as a change. Other times, such as created_at and
// reviewed_at, stay in and do alter the key. A field that moves on with each scan would have to be
// cleared here too.
Result<std::string> Outputs::SteadyKey() const {
  Outputs copy = *this;
  for (Output& o : copy.outputs) o.observed_at = Time{};
  // The scan record is optional, so it is tested before its time is cleared. Its counts and detail
  // remain part of the key.
  if (copy.scanned) copy.scanned->since = Time{};
  return internal::EncodeKey(copy);
}

namespace {

constexpr std::string_view kVerifiedHalf = "what Kesh verified on disk or saw itself";
constexpr std::string_view kAnnouncedHalf = "what an agent announced and Kesh cannot see";

// Zero and negative limits both mean unlimited and give "no cap"; a limit of 40 gives "40".
void AppendCap(std::string& out, int64_t cap) {
  if (cap <= 0) {
    out += "no cap";
  } else {
    AppendInt(out, cap);
  }
}

// Writes how a limit is shared between verified and announced rows. The cases for no limit and for
// a single place return early, because the split below needs at least two places to give each half
// one.
void AppendHalves(std::string& out, int64_t n) {
  if (n <= 0) {
    out += "no cap, so both halves are sent in full";
    return;
  }
  // The general split would give 1 and 0 here and promise the announced half a guarantee of
  // nothing, so this case states who gets the single place and when the other half may have it.
  if (n == 1) {
    out += "1, too few places for two halves — the one place goes to ";
    out += kVerifiedHalf;
    out += ", and to ";
    out += kAnnouncedHalf;
    out += " only when there is no such row to send";
    return;
  }
  AppendInt(out, n);
  out += ", filled half and half — ";
  // Rounds up, while n / 2 below rounds down, so the two parts add up to n. For n = 5 that is 3
  // verified and 2 announced; for n = 4 it is 2 and 2.
  int64_t verified = (n + 1) / 2;
  // Reached only with n = 2, where the verified half is a single place and needs the singular
  // word.
  if (verified == 1) {
    out += "1 place";
  } else {
    AppendInt(out, verified);
    out += " places";
  }
  out += " guaranteed to ";
  out += kVerifiedHalf;
  out += " and ";
  AppendInt(out, n / 2);
  out += " to ";
  out += kAnnouncedHalf;
  // Only an odd limit has a place left over, so an even one such as 4 skips this clause.
  if (n % 2 == 1) out += ", the odd place going to the verified half";
  out += "; the places one half does not use go to the other";
}

}  // namespace

// Composes the sentence that explains the order and limits of the list; it selects and sorts
// nothing itself. Each limit is used for two shelves and counts in full for each, so limits of 10
// and 40 describe at most 10 + 10 + 40 + 40 = 100 rows.
std::string OutputOrderRuleFor(int64_t review_cap, int64_t working_cap) {
  std::string out =
      "four shelves, each with its own limit and none able to take another's places: "
      "pull requests that are open, or not yet known to be closed (";
  AppendCap(out, review_cap);
  out += "); everything else announced for review (";
  // This is the only shelf described with halves; the other three state a plain limit.
  AppendHalves(out, review_cap);
  out += "); unannounced working files and documents (";
  AppendCap(out, working_cap);
  out += "); everything else (";
  AppendCap(out, working_cap);
  out += "). Newest first by created_at inside every shelf, and newest first across them "
         "in this list";
  return out;
}

// Gives, for example, "announced 3 days ago — a review is counted for a day". The number is used
// as passed, with no check that the announcement is really older than a day.
std::string NotInReviewAged(int64_t days) {
  std::string out = "announced ";
  AppendInt(out, days);
  // Only exactly 1 takes the singular, so 0 reads "0 days".
  out += days == 1 ? " day" : " days";
  out += " ago — a review is counted for a day";
  return out;
}

}  // namespace kesh::wire

// The registrations stand outside kesh::wire, after the namespace closes, and take the bare type
// names. A record added above needs its own line here as well as its table.
KESH_WIRE_CODEC_BY_TABLE(Source);
KESH_WIRE_CODEC_BY_TABLE(BlindPeriod);
KESH_WIRE_CODEC_BY_TABLE(Watch);
KESH_WIRE_CODEC_BY_TABLE(OutputCounts);
KESH_WIRE_CODEC_BY_TABLE(OutputEvidence);
KESH_WIRE_CODEC_BY_TABLE(OutputFamily);
KESH_WIRE_CODEC_BY_TABLE(OutputFormat);
KESH_WIRE_CODEC_BY_TABLE(OutputProducer);
KESH_WIRE_CODEC_BY_TABLE(OutputScan);
KESH_WIRE_CODEC_BY_TABLE(OutputTask);
KESH_WIRE_CODEC_BY_TABLE(OutputVerdict);
KESH_WIRE_CODEC_BY_TABLE(OutputVersion);
KESH_WIRE_CODEC_BY_TABLE(DecisionConflict);
KESH_WIRE_CODEC_BY_TABLE(DecisionCheck);
KESH_WIRE_CODEC_BY_TABLE(Output);
KESH_WIRE_CODEC_BY_TABLE(Outputs);
KESH_WIRE_CODEC_BY_TABLE(Definition);
KESH_WIRE_CODEC_BY_TABLE(DefinitionCounts);
KESH_WIRE_CODEC_BY_TABLE(DefinitionScan);
KESH_WIRE_CODEC_BY_TABLE(NotScanned);
KESH_WIRE_CODEC_BY_TABLE(Definitions);
