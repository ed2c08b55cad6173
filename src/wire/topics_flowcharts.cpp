/*
 * Writes the flowcharts topic as JSON, reads it back, and derives the small facts its rows carry.
 * The record tables set the key order and which empty fields drop out; inbox items go through
 * InboxItemShape instead, so that one key can hold a record or plain words. The activity functions
 * share LastActivity and the skew limit, so the record and the moment of its next change agree on
 * which times count. SteadyKey encodes a blanked copy.
 */
#include "wire/topics_flowcharts.h"

#include <algorithm>
#include <memory>
#include <utility>

#include "wire/internal/encode_key.h"
#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(FlowchartAbsence,
    KESH_F(repo, "repo"),
    KESH_F(authored_path, "authored_path"),
    KESH_F(charter_path, "charter_path"),
    KESH_F(charter_why, "charter_why"),
    KESH_F(checked_at, "checked_at"));

KESH_JSON_RECORD(RepositoryRef,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(owner, "owner", json::kOmitEmpty),
    KESH_F(path, "path"));

KESH_JSON_RECORD(RepositoryName,
    KESH_F(id, "id"),
    KESH_F(name, "name"));

namespace {

// The inbox item as it stands on the wire: the question is either a record
// or a string, so it travels raw and is told apart after reading.
struct InboxItemShape {
  std::string kind;
  std::string id;
  // Empty bytes mean no question; kOmitEmpty in the table below then drops the key.
  json::Raw question;
  std::string session;
  Time since;
  std::string output_kind;
  std::string title;
  std::string ref;
  std::string location;
  std::string agent;
  Time created_at;
  std::optional<FoldSuggestion> fold;
};
KESH_JSON_RECORD(InboxItemShape,
    KESH_F(kind, "kind"),
    KESH_F(id, "id"),
    KESH_F(question, "question", json::kOmitEmpty),
    KESH_F(session, "session", json::kOmitEmpty),
    KESH_F(since, "since", kTime, json::kOmitEmpty),
    KESH_F(output_kind, "output_kind", json::kOmitEmpty),
    KESH_F(title, "title", json::kOmitEmpty),
    KESH_F(ref, "ref", json::kOmitEmpty),
    KESH_F(location, "location", json::kOmitEmpty),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(created_at, "created_at", kTime, json::kOmitEmpty),
    KESH_F(fold, "fold", json::kOmitEmpty));

}  // namespace

// repository and sessions carry no omit flag, so when empty they go out as null, while an unset at
// leaves no key.
KESH_JSON_RECORD(AgentRepository,
    KESH_F(repository, "repository"),
    KESH_F(sessions, "sessions"),
    KESH_F(state, "state"),
    KESH_F(waiting, "waiting"),
    KESH_F(reviews, "reviews"),
    KESH_F(tier, "tier", json::kOmitEmpty),
    KESH_F(items, "items", json::kOmitEmpty),
    KESH_F(unread, "unread"),
    KESH_F(source, "source"),
    KESH_F(at, "at", kTime, json::kOmitEmpty));

KESH_JSON_RECORD(AgentPageSpend,
    KESH_F(tokens, "tokens"),
    KESH_F(price_verified, "price_verified"));

KESH_JSON_RECORD(AgentOutputCounts,
    KESH_F(total, "total"),
    KESH_F(needs_review, "needs_review"),
    KESH_F(documents, "documents"));

KESH_JSON_RECORD(HelperOf,
    KESH_F(parent_agent, "parent_agent", json::kOmitEmpty),
    KESH_F(parent_session, "parent_session"),
    KESH_F(run, "run"));

// goal_at is the one time here without kOmitEmpty: unset, it is written as null where started_at
// and the others vanish.
KESH_JSON_RECORD(AgentInstance,
    KESH_F(session, "session"),
    KESH_F(brief, "brief", json::kOmitEmpty),
    KESH_F(runtime, "runtime", json::kOmitEmpty),
    KESH_F(state, "state", json::kOmitEmpty),
    KESH_F(activity, "activity", json::kOmitEmpty),
    KESH_F(started_at, "started_at", kTime, json::kOmitEmpty),
    KESH_F(human, "human", json::kOmitEmpty),
    KESH_F(human_provenance, "human_provenance", json::kOmitEmpty),
    KESH_F(model, "model", json::kOmitEmpty),
    KESH_F(ended_at, "ended_at", kTime, json::kOmitEmpty),
    KESH_F(observed_tokens, "observed_tokens", json::kOmitEmpty),
    KESH_F(subagent_tokens_unknown, "subagent_tokens_unknown", json::kOmitEmpty),
    KESH_F(burn_series, "burn_series", json::kOmitEmpty),
    KESH_F(burn_hour_at, "burn_hour_at", kTime, json::kOmitEmpty),
    KESH_F(capacity, "capacity", json::kOmitEmpty),
    KESH_F(capacity_because, "capacity_because", json::kOmitEmpty),
    KESH_F(capacity_conflict, "capacity_conflict", json::kOmitEmpty),
    KESH_F(is_offline, "is_offline", json::kOmitEmpty),
    KESH_F(offline_since, "offline_since", kTime, json::kOmitEmpty),
    KESH_F(demands_human, "demands_human", json::kOmitEmpty),
    KESH_F(unread, "unread", json::kOmitEmpty),
    KESH_F(owner, "owner", json::kOmitEmpty),
    KESH_F(display_name, "display_name", json::kOmitEmpty),
    KESH_F(display_name_rung, "display_name_rung", json::kOmitEmpty),
    KESH_F(goal, "goal", json::kOmitEmpty),
    KESH_F(goal_at, "goal_at", kTime),
    KESH_F(goal_source, "goal_source", json::kOmitEmpty),
    KESH_F(goal_runtime, "goal_runtime", json::kOmitEmpty),
    KESH_F(goal_model, "goal_model", json::kOmitEmpty),
    KESH_F(recap, "recap", json::kOmitEmpty),
    KESH_F(recap_at, "recap_at", kTime, json::kOmitEmpty),
    KESH_F(recap_behind, "recap_behind", json::kOmitEmpty),
    KESH_F(sort_band, "sort_band", json::kOmitEmpty),
    KESH_F(helper_of, "helper_of", json::kOmitEmpty));

KESH_JSON_RECORD(AgentRunning,
    KESH_F(sessions, "sessions", json::kAlwaysArray),
    KESH_F(subagents, "subagents"),
    KESH_F(started_at, "started_at", kTime, json::kOmitEmpty),
    KESH_F(instances, "instances", json::kOmitEmpty));

KESH_JSON_RECORD(AgentWaiting,
    KESH_F(session, "session"),
    KESH_F(question, "question", json::kOmitEmpty),
    KESH_F(since, "since", kTime, json::kOmitEmpty));

KESH_JSON_RECORD(AgentPage,
    KESH_F(child_runs, "child_runs", json::kOmitEmpty),
    KESH_F(state, "state"),
    KESH_F(state_because, "state_because"),
    KESH_F(waiting, "waiting", json::kOmitEmpty),
    KESH_F(running, "running", json::kOmitEmpty),
    KESH_F(outputs, "outputs"),
    KESH_F(pending_outputs, "pending_outputs", json::kOmitEmpty),
    KESH_F(spend, "spend"),
    KESH_F(unread, "unread"),
    KESH_F(state_sentence, "state_sentence", json::kOmitEmpty),
    KESH_F(instances, "instances", json::kOmitEmpty));

KESH_JSON_RECORD(AgentActivity,
    KESH_F(recent, "recent"),
    KESH_F(last_at, "last_at", kTime, json::kOmitEmpty),
    KESH_F(window_s, "window_s"),
    KESH_F(quiet_words, "quiet_words"),
    KESH_F(none_words, "none_words"));

// agent and tier are the only keys written on every row. declaration_index is an optional, so
// index 0 is written and only an unset one is left out. definition_ref has no entry, so a row read
// back has none.
KESH_JSON_RECORD(FlowchartRow,
    KESH_F(repositories, "repositories", json::kOmitEmpty),
    KESH_F(definition_repository, "definition_repository", json::kOmitEmpty),
    KESH_F(agent, "agent"),
    KESH_F(id, "id", json::kOmitEmpty),
    KESH_F(built_in, "built_in", json::kOmitEmpty),
    KESH_F(here_skill, "here_skill", json::kOmitEmpty),
    KESH_F(here_chart, "here_chart", json::kOmitEmpty),
    KESH_F(purpose, "purpose", json::kOmitEmpty),
    KESH_F(repo, "repo", json::kOmitEmpty),
    KESH_F(tier, "tier"),
    KESH_F(stale, "stale", json::kOmitEmpty),
    KESH_F(stale_because, "stale_because", json::kOmitEmpty),
    KESH_F(profile_ref, "profile_ref", json::kOmitEmpty),
    KESH_F(source_path, "source_path", json::kOmitEmpty),
    KESH_F(chart, "chart", json::kOmitEmpty),
    KESH_F(absent, "absent", json::kOmitEmpty),
    KESH_F(state, "state", json::kOmitEmpty),
    KESH_F(charter_path, "charter_path", json::kOmitEmpty),
    KESH_F(split_candidate, "split_candidate", json::kOmitEmpty),
    KESH_F(page, "page", json::kOmitEmpty),
    KESH_F(split_from, "split_from", json::kOmitEmpty),
    KESH_F(formerly, "formerly", json::kOmitEmpty),
    KESH_F(lineage_recorded, "lineage_recorded", json::kOmitEmpty),
    KESH_F(charter_missing, "charter_missing", json::kOmitEmpty),
    KESH_F(icon_svg, "icon_svg", json::kOmitEmpty),
    KESH_F(mark, "mark", json::kOmitEmpty),
    KESH_F(mark_view_box, "mark_view_box", json::kOmitEmpty),
    KESH_F(mark_source, "mark_source", json::kOmitEmpty),
    KESH_F(mark_note, "mark_note", json::kOmitEmpty),
    KESH_F(lineage, "lineage", json::kOmitEmpty),
    KESH_F(declaration_index, "declaration_index", json::kOmitEmpty),
    KESH_F(activity, "activity", json::kOmitEmpty),
    KESH_F(rename_candidate, "rename_candidate", json::kOmitEmpty));

KESH_JSON_RECORD(Flowcharts, KESH_F(flowcharts, "flowcharts"));

bool ShipsWithKesh(const FlowchartRow& row) { return !row.built_in.empty() && !row.here_chart; }

bool HereSkillOffers(const FlowchartRow& row) {
  return ShipsWithKesh(row) && !row.here_skill.empty();
}

// For a row that ships with Kesh, exactly one of this and HereSkillOffers holds, depending on
// whether here_skill is empty.
bool NoAuthorRemedy(const FlowchartRow& row) {
  return ShipsWithKesh(row) && row.here_skill.empty();
}

ChartStanding StandingOf(const FlowchartRow& row) {
  // This has to come first: a built-in with neither chart nor skill would otherwise count as
  // missing.
  if (!row.state.empty() || NoAuthorRemedy(row)) return ChartStanding::kNotCounted;
  // An absence record decides even when chart bytes are present, and a row marked stale but
  // without bytes is missing, not stale.
  if (row.absent || row.chart.bytes.empty()) return ChartStanding::kMissing;
  return row.stale ? ChartStanding::kStale : ChartStanding::kCurrent;
}

// A word's position in the table is its rank, so the order matters. Case counts: "Offline" gives
// -1.
int CapacityRank(std::string_view word) {
  static constexpr std::string_view kRanked[] = {"available", "draining", "exhausted", "offline"};
  for (int i = 0; i < 4; ++i) {
    if (kRanked[i] == word) return i;
  }
  return -1;
}

// Takes the largest unit that divides the window evenly: 90 minutes is no whole number of hours
// and stays "90 minutes". Only the last line rounds, cutting 1.5 seconds to "1 second".
std::string ActivityWindowWords(Duration window) {
  auto words = [](int64_t n, std::string_view unit) {
    std::string out = std::to_string(n);
    out += "\u00a0";
    out += unit;
    if (n != 1) out += 's';
    return out;
  };
  // Without this, half a second would reach the last line and read "0 seconds".
  if (window < kSecond) return "";
  if (window >= kHour && window % kHour == Duration::zero()) return words(window / kHour, "hour");
  if (window >= kMinute && window % kMinute == Duration::zero())
    return words(window / kMinute, "minute");
  return words(window / kSecond, "second");
}

namespace {

// Times more than this far ahead of now are taken as clock skew.
constexpr Duration kSkew = kMinute;

Time LastActivity(Time last_seen, Time last_event, Time now) {
  Time last{};
  for (Time t : {last_seen, last_event}) {
    // Exactly one minute ahead still counts. ActivityNextFlip relies on this when it takes t -
    // kSkew as the moment a time begins to count.
    if (IsZero(t) || t - now > kSkew) continue;
    if (IsZero(last) || t > last) last = t;
  }
  return last;
}

}  // namespace

std::optional<AgentActivity> ActivityOf(Time last_seen, Time last_event, bool live,
                                        Duration window, Time now) {
  if (IsZero(now)) return std::nullopt;
  Time last = LastActivity(last_seen, last_event, now);
  AgentActivity a;
  // The condition groups as (live || IsZero(last)): a live agent is recent whatever its times, and
  // one never seen is recent only if live. Otherwise the test is strict, so with a 24 hour window,
  // activity exactly 24 hours ago is no longer recent.
  a.recent = live || IsZero(last) ? live : now - last < window;
  // Cut only after the window test, so recency goes by the full time while sightings within one
  // minute give the same last_at.
  if (!IsZero(last)) a.last_at = Truncate(last, kMinute);
  a.window_s = window / kSecond;
  std::string words = ActivityWindowWords(window);
  if (!words.empty()) {
    a.quiet_words = "not active in the last " + words;
    a.none_words = "none active in the last " + words;
  }
  return a;
}

// Weighs two kinds of change: a time too far ahead begins to count, or the last counted time
// leaves the window. The earliest one still after now is returned, and later ones need a new call
// once that moment has come.
Time ActivityNextFlip(Time last_seen, Time last_event, bool live, Duration window, Time now) {
  Time next{};
  for (Time t : {last_seen, last_event}) {
    // A time 3 minutes ahead begins to count in 2 minutes, when its lead is down to kSkew.
    if (!IsZero(t) && t - now > kSkew) next = Sooner(next, t - kSkew, now);
  }
  Time last = LastActivity(last_seen, last_event, now);
  // A live agent stays recent however old its times are, so it has no expiry to wait for.
  if (!live && !IsZero(last)) next = Sooner(next, last + window, now);
  return next;
}

Result<std::string> Flowcharts::SteadyKey() const {
  // This copies the rows, but their questions are still shared with the original topic through
  // pointers and must not be changed in place.
  Flowcharts copy = *this;
  for (FlowchartRow& row : copy.flowcharts) {
    // The record itself stays in the key, so gaining or losing an absence is still a change.
    if (row.absent) row.absent->checked_at.clear();
    for (AgentRepository& repo : row.repositories) {
      for (AgentInboxItem& item : repo.items) {
        // A new question with age 0 replaces the shared one in this copy only; an age already 0
        // needs none.
        if (item.question && item.question->age_s != 0) {
          Question steady = *item.question;
          steady.age_s = 0;
          item.question = std::make_shared<const Question>(std::move(steady));
        }
      }
    }
  }
  return internal::EncodeKey(copy);
}

}  // namespace kesh::wire

void kesh::json::Codec<kesh::wire::AgentInboxItem>::Encode(Writer& w,
                                                            const wire::AgentInboxItem& v) {
  // Values go to the shape by position, with the empty braces standing for question. Many are
  // strings, so reordering InboxItemShape could still compile and put values under the wrong keys.
  wire::InboxItemShape s{v.kind,  v.id,  {},         v.session, v.since,      v.output_kind,
                         v.title, v.ref, v.location, v.agent,   v.created_at, v.fold};
  // Starts as a success holding empty text, which is what an item with neither record nor words
  // passes on.
  Result<std::string> q;
  Options opts;
  opts.escape_html = w.options().escape_html;
  if (v.question) {
    q = json::Encode(*v.question, opts);
  } else if (!v.asked.empty()) {
    q = json::Encode(v.asked, opts);
  }
  if (!q) {
    w.Fail(std::move(q).error());
    return;
  }
  s.question = Raw::Trusted(std::move(*q));
  internal::EncodeRecord(w, s);
}

kesh::Status kesh::json::Codec<kesh::wire::AgentInboxItem>::Decode(DecodeState& st, const Value& v,
                                                                  wire::AgentInboxItem& out) {
  if (v.IsNull()) return Ok();
  if (!v.IsObject()) return Fail(st.TypeError(v, kTypeName));
  wire::InboxItemShape s;
  // out is not touched until the shape has been read, so a failure here leaves it as it was.
  KESH_TRY(internal::DecodeRecord(st, v, s));
  // Clears what an earlier value left in out; question and asked in particular are not assigned on
  // every path below.
  out = wire::AgentInboxItem{};
  out.kind = std::move(s.kind);
  out.id = std::move(s.id);
  out.session = std::move(s.session);
  out.since = s.since;
  out.output_kind = std::move(s.output_kind);
  out.title = std::move(s.title);
  out.ref = std::move(s.ref);
  out.location = std::move(s.location);
  out.agent = std::move(s.agent);
  out.created_at = s.created_at;
  out.fold = std::move(s.fold);
  const std::string& raw = s.question.bytes;
  if (raw.empty() || raw == "null") return Ok();
  // A JSON value that opens with a quote is a string. Anything else goes to the Question reader,
  // where a number or a list fails.
  if (raw.front() == '"') {
    // The text "" gives empty words, equal to no question at all, and is left out when the item is
    // written again.
    KESH_ASSIGN_OR_RETURN(out.asked, json::Decode<std::string>(raw));
    return Ok();
  }
  KESH_ASSIGN_OR_RETURN(wire::Question q, json::Decode<wire::Question>(raw));
  out.question = std::make_shared<const wire::Question>(std::move(q));
  return Ok();
}

// An item is zero only with every field at its default and no question held; a pointer to an empty
// Question already makes it non-zero.
bool kesh::json::Codec<kesh::wire::AgentInboxItem>::IsZero(const wire::AgentInboxItem& v) {
  return v == wire::AgentInboxItem{};
}

// AgentInboxItem has no line among these because its codec is written by hand above.
KESH_WIRE_CODEC_BY_TABLE(FlowchartAbsence);
KESH_WIRE_CODEC_BY_TABLE(RepositoryRef);
KESH_WIRE_CODEC_BY_TABLE(RepositoryName);
KESH_WIRE_CODEC_BY_TABLE(AgentRepository);
KESH_WIRE_CODEC_BY_TABLE(AgentPageSpend);
KESH_WIRE_CODEC_BY_TABLE(AgentOutputCounts);
KESH_WIRE_CODEC_BY_TABLE(HelperOf);
KESH_WIRE_CODEC_BY_TABLE(AgentInstance);
KESH_WIRE_CODEC_BY_TABLE(AgentRunning);
KESH_WIRE_CODEC_BY_TABLE(AgentWaiting);
KESH_WIRE_CODEC_BY_TABLE(AgentPage);
KESH_WIRE_CODEC_BY_TABLE(AgentActivity);
KESH_WIRE_CODEC_BY_TABLE(FlowchartRow);
KESH_WIRE_CODEC_BY_TABLE(Flowcharts);
