/*
 * Holds the JSON field tables for the records of the onboard, workspaces and scopes topics, and
 * the two functions that word and badge a scope. Each table pairs a struct member with its JSON
 * key and says how time values and empty values are written. Tables for nested records stand
 * before the record that carries them, up to the three topic roots Onboard, Workspaces and Scopes.
 * The macro lines at the end give each table its wire codec. ScopeLead and RailOf depend only on
 * their arguments, so a scope's counts must be final before either is called.
 */
#include "wire/topics_workspaces.h"

#include "base/strconv.h"

namespace kesh::wire {

KESH_JSON_RECORD(OnboardOpening,
    KESH_F(text, "text"),
    KESH_F(read, "read"),
    KESH_F(written_in, "written_in"),
    KESH_F(sessions, "sessions"),
    KESH_F(since, "since", kTime));

KESH_JSON_RECORD(OnboardPurpose,
    KESH_F(id, "id"),
    KESH_F(sentence, "sentence"));

KESH_JSON_RECORD(OnboardSend,
    KESH_F(to, "to"),
    KESH_F(lead, "lead"),
    KESH_F(rest, "rest"),
    KESH_F(checkable, "checkable", json::kOmitEmpty),
    KESH_F(purposes, "purposes", json::kOmitEmpty));

// why, reads, writes, fact and tag lose their key when empty, but both selection flags are written
// even when false, so a reader can tell an unticked candidate from a missing value. charters is a
// number, not a list.
KESH_JSON_RECORD(OnboardCandidate,
    KESH_F(path, "path"),
    KESH_F(display, "display"),
    KESH_F(declared, "declared"),
    KESH_F(sessions, "sessions"),
    KESH_F(last_activity, "last_activity", kTime),
    KESH_F(preselected, "preselected"),
    KESH_F(selected, "selected"),
    KESH_F(charters, "charters"),
    KESH_F(why, "why", json::kOmitEmpty),
    KESH_F(reads, "reads", json::kOmitEmpty),
    KESH_F(writes, "writes", json::kOmitEmpty),
    KESH_F(fact, "fact", json::kOmitEmpty),
    KESH_F(tag, "tag", json::kOmitEmpty));

// paths is a number here, unlike the path strings in the neighbouring records.
KESH_JSON_RECORD(OnboardExcluded,
    KESH_F(reason, "reason"),
    KESH_F(sessions, "sessions"),
    KESH_F(paths, "paths"));

KESH_JSON_RECORD(OnboardSeen,
    KESH_F(path, "path"),
    KESH_F(display, "display"),
    KESH_F(first_seen, "first_seen", kTime));

// candidates is the one list here that keeps its key when empty, as [], so a reader can loop over
// it unchecked. An empty excluded or seen_since_install drops its key instead. asked_at has no
// omit flag, so its key stays even before the owner was asked.
KESH_JSON_RECORD(OnboardRepos,
    KESH_F(asked_at, "asked_at", kTime),
    KESH_F(asked_by, "asked_by", json::kOmitEmpty),
    KESH_F(candidates, "candidates", json::kAlwaysArray),
    KESH_F(excluded, "excluded", json::kOmitEmpty),
    KESH_F(seen_since_install, "seen_since_install", json::kOmitEmpty),
    KESH_F(suggestion, "suggestion", json::kOmitEmpty),
    KESH_F(lead, "lead", json::kOmitEmpty),
    KESH_F(reading, "reading", json::kOmitEmpty));

// Only kind and label are sure to be present. The other keys appear when the action fills them, so
// a reader must choose by kind and not by which keys it finds.
KESH_JSON_RECORD(OnboardNext,
    KESH_F(agent_id, "agent_id", json::kOmitEmpty),
    KESH_F(kind, "kind"),
    KESH_F(agent, "agent", json::kOmitEmpty),
    KESH_F(section, "section", json::kOmitEmpty),
    KESH_F(command, "command", json::kOmitEmpty),
    KESH_F(path, "path", json::kOmitEmpty),
    KESH_F(label, "label"));

// lines is left out on the same condition that makes HasLines() false, and absence likewise with
// HasAbsence(), so a reader of the JSON and C++ code agree on what a slot holds.
KESH_JSON_RECORD(OnboardSlot,
    KESH_F(slot, "slot"),
    KESH_F(title, "title"),
    KESH_F(lines, "lines", json::kOmitEmpty),
    KESH_F(absence, "absence", json::kOmitEmpty),
    KESH_F(suggestion, "suggestion", json::kOmitEmpty),
    KESH_F(next, "next", json::kOmitEmpty),
    KESH_F(source, "source"),
    KESH_F(facts, "facts", json::kOmitEmpty));

KESH_JSON_RECORD(OnboardAssets,
    KESH_F(icons, "icons"),
    KESH_F(charts, "charts"),
    KESH_F(runtime, "runtime", json::kOmitEmpty),
    KESH_F(estimate, "estimate", json::kOmitEmpty),
    KESH_F(for_repos, "for_repos", json::kAlwaysArray),
    KESH_F(draw_later, "draw_later", json::kOmitEmpty));

KESH_JSON_RECORD(OnboardGrouping,
    KESH_F(for_repos, "for_repos", json::kAlwaysArray),
    KESH_F(groups, "groups", json::kAlwaysArray));

KESH_JSON_RECORD(OnboardDone,
    KESH_F(title, "title"),
    KESH_F(lead, "lead", json::kOmitEmpty),
    KESH_F(next, "next", json::kOmitEmpty));

// Everything except generated_at can be left out, so a default Onboard is written with that single
// key. A reader must accept a report with any of its sections missing.
KESH_JSON_RECORD(Onboard,
    KESH_F(generated_at, "generated_at", kTime),
    KESH_F(opening, "opening", json::kOmitEmpty),
    KESH_F(reads, "reads", json::kOmitEmpty),
    KESH_F(stays, "stays", json::kOmitEmpty),
    KESH_F(sends, "sends", json::kOmitEmpty),
    KESH_F(repos, "repos", json::kOmitEmpty),
    KESH_F(three, "three", json::kOmitEmpty),
    KESH_F(assets, "assets", json::kOmitEmpty),
    KESH_F(grouping, "grouping", json::kOmitEmpty),
    KESH_F(done, "done", json::kOmitEmpty));

KESH_JSON_RECORD(WorkspaceTeam,
    KESH_F(id, "id"),
    KESH_F(name, "name"));

KESH_JSON_RECORD(WorkspaceMirel,
    KESH_F(tier, "tier"),
    KESH_F(line, "line"),
    KESH_F(at, "at", kTime, json::kOmitEmpty));

// editable and kept_by_hand are written only when true, so a missing key means false. repositories
// has no flag: by the header's rule an empty list goes out as null, while an empty teams drops its
// key.
KESH_JSON_RECORD(WorkspaceEntry,
    KESH_F(key, "key"),
    KESH_F(kind, "kind"),
    KESH_F(section, "section"),
    KESH_F(name, "name"),
    KESH_F(line2, "line2"),
    KESH_F(editable, "editable", json::kOmitEmpty),
    KESH_F(kept_by_hand, "kept_by_hand", json::kOmitEmpty),
    KESH_F(repositories, "repositories"),
    KESH_F(teams, "teams", json::kOmitEmpty),
    KESH_F(last, "last", kTime, json::kOmitEmpty),
    KESH_F(mirror, "mirror", json::kOmitEmpty),
    KESH_F(mirel, "mirel", json::kOmitEmpty));

KESH_JSON_RECORD(NeedsYou,
    KESH_F(lead, "lead"),
    KESH_F(count, "count"),
    KESH_F(tier, "tier"),
    KESH_F(places, "places"),
    KESH_F(unplaced_heading, "unplaced_heading", json::kOmitEmpty));

KESH_JSON_RECORD(WorkspaceSetup,
    KESH_F(state, "state"),
    KESH_F(line, "line", json::kOmitEmpty),
    KESH_F(receipt, "receipt", json::kOmitEmpty),
    KESH_F(groups, "groups", json::kOmitEmpty));

KESH_JSON_RECORD(WorkspaceUnplaced,
    KESH_F(line, "line"),
    KESH_F(waiting_line, "waiting_line", json::kOmitEmpty),
    KESH_F(repositories, "repositories"));

KESH_JSON_RECORD(WorkspaceSeen,
    KESH_F(line, "line"),
    KESH_F(repositories, "repositories"));

// entries and suggestions carry no always-array flag, so a page without rows sends null for them,
// not []. needs_you is a plain member and is present even when its count is 0.
KESH_JSON_RECORD(Workspaces,
    KESH_F(entries, "entries"),
    KESH_F(suggestions, "suggestions"),
    KESH_F(needs_you, "needs_you"),
    KESH_F(setup, "setup", json::kOmitEmpty),
    KESH_F(unplaced, "unplaced", json::kOmitEmpty),
    KESH_F(seen, "seen", json::kOmitEmpty),
    KESH_F(edit_lead, "edit_lead", json::kOmitEmpty));

// all is carried as a number of its own. The table does not derive it from the other fields, so
// whoever fills the record must keep it in step with them.
KESH_JSON_RECORD(ScopeNeedsYouYours,
    KESH_F(questions, "questions"),
    KESH_F(handoffs, "handoffs"),
    KESH_F(to_start, "to_start"),
    KESH_F(pull_requests, "pull_requests"),
    KESH_F(to_read, "to_read"),
    KESH_F(all, "all"));

KESH_JSON_RECORD(ScopeNeedsYouTeam,
    KESH_F(pull_requests, "pull_requests"),
    KESH_F(to_read, "to_read"),
    KESH_F(all, "all"));

KESH_JSON_RECORD(ScopeTeammate,
    KESH_F(name, "name"),
    KESH_F(count, "count"));

KESH_JSON_RECORD(ScopeNeedsYou,
    KESH_F(yours, "yours"),
    KESH_F(team, "team"),
    KESH_F(teammates, "teammates", json::kAlwaysArray));

// The fields down to fold_suggestions are written even at 0. From plans_waiting on, a zero, false
// or empty value drops its key, so a reader must take a missing count as 0.
KESH_JSON_RECORD(ScopeCounts,
    KESH_F(waiting, "waiting"),
    KESH_F(queue, "queue"),
    KESH_F(running, "running"),
    KESH_F(pull_requests, "pull_requests"),
    KESH_F(reviews, "reviews"),
    KESH_F(reviews_routine, "reviews_routine"),
    KESH_F(adhoc_sessions, "adhoc_sessions"),
    KESH_F(plans_total, "plans_total"),
    KESH_F(decision_checked, "decision_checked"),
    KESH_F(decision_unchecked, "decision_unchecked"),
    KESH_F(waiting_agents, "waiting_agents"),
    KESH_F(reviews_agents, "reviews_agents"),
    KESH_F(fold_suggestions, "fold_suggestions"),
    KESH_F(plans_waiting, "plans_waiting", json::kOmitEmpty),
    KESH_F(team_plans_waiting, "team_plans_waiting", json::kOmitEmpty),
    KESH_F(waiting_mirel, "waiting_mirel", json::kOmitEmpty),
    KESH_F(explorations_waiting, "explorations_waiting", json::kOmitEmpty),
    KESH_F(for_mirel, "for_mirel", json::kOmitEmpty),
    KESH_F(no_agents, "no_agents", json::kOmitEmpty),
    KESH_F(tier, "tier", json::kOmitEmpty),
    KESH_F(needs_you, "needs_you", json::kOmitEmpty));

KESH_JSON_RECORD(ScopeRail,
    KESH_F(count, "count"),
    KESH_F(tier, "tier", json::kOmitEmpty));

KESH_JSON_RECORD(RuleOfferRow,
    KESH_F(id, "id"),
    KESH_F(agent, "agent"),
    KESH_F(repository, "repository"),
    KESH_F(key, "key"),
    KESH_F(kind, "kind"),
    KESH_F(option_ids, "option_ids"),
    KESH_F(answer, "answer"),
    KESH_F(times, "times"),
    KESH_F(offered_at, "offered_at", kTime),
    KESH_F(resume, "resume", json::kOmitEmpty),
    KESH_F(labels, "labels", json::kOmitEmpty));

// paused_at, removed_at and last_use are optional times, so their keys are missing until the event
// has happened, while made_at is written unconditionally. uses is optional too, which keeps "not
// given" apart from a count of 0 in memory.
KESH_JSON_RECORD(RuleRow,
    KESH_F(id, "id"),
    KESH_F(agent, "agent"),
    KESH_F(repository, "repository"),
    KESH_F(key, "key"),
    KESH_F(kind, "kind"),
    KESH_F(option_ids, "option_ids"),
    KESH_F(answer, "answer"),
    KESH_F(made_at, "made_at", kTime),
    KESH_F(paused_at, "paused_at", kTime, json::kOmitEmpty),
    KESH_F(removed_at, "removed_at", kTime, json::kOmitEmpty),
    KESH_F(uses, "uses", json::kOmitEmpty),
    KESH_F(last_use, "last_use", kTime, json::kOmitEmpty),
    KESH_F(stale, "stale", json::kOmitEmpty),
    KESH_F(labels, "labels", json::kOmitEmpty));

KESH_JSON_RECORD(ScopeRules,
    KESH_F(offers, "offers", json::kOmitEmpty),
    KESH_F(rules, "rules", json::kOmitEmpty),
    KESH_F(offer_after, "offer_after", json::kOmitEmpty),
    KESH_F(note, "note", json::kOmitEmpty));

KESH_JSON_RECORD(ScopeFlow,
    KESH_F(window, "window"),
    KESH_F(created, "created"),
    KESH_F(addenda, "addenda"),
    KESH_F(finished, "finished"),
    KESH_F(folded, "folded"));

// kept is an optional bool, so "not said" and false are different states in memory. lead and rail
// are stored results and do not follow later changes to counts.
KESH_JSON_RECORD(Scope,
    KESH_F(key, "key"),
    KESH_F(kind, "kind"),
    KESH_F(name, "name", json::kOmitEmpty),
    KESH_F(repositories, "repositories", json::kAlwaysArray),
    KESH_F(kept, "kept", json::kOmitEmpty),
    KESH_F(lead, "lead"),
    KESH_F(counts, "counts"),
    KESH_F(rail, "rail", json::kOmitEmpty),
    KESH_F(rules, "rules", json::kOmitEmpty),
    KESH_F(flow, "flow", json::kOmitEmpty));

// UnplacedWaiting has no entry, which is what keeps it out of the JSON. The defaulted operator==
// still compares it, so two Scopes with identical JSON can be unequal, and a decoded one does not
// carry the builder's value.
KESH_JSON_RECORD(Scopes, KESH_F(scopes, "scopes"));

// Builds the sentence in two independent halves, each with its own wording for zero, one and many.
// For example, running 0 and reviews 5 give "Nothing is running · 5 items need your review."
std::string ScopeLead(int64_t running, int64_t reviews) {
  std::string out;
  if (running == 0) {
    out = "Nothing is running";
  } else if (running == 1) {
    out = "1 run is going";
  } else {
    AppendInt(out, running);
    out += " runs are going";
  }
  // Each branch supplies both the separator and the closing full stop, so the first half must end
  // without punctuation.
  if (reviews == 0) {
    out += " · nothing needs your review.";
  } else if (reviews == 1) {
    out += " · 1 item needs your review.";
  } else {
    out += " · ";
    AppendInt(out, reviews);
    out += " items need your review.";
  }
  return out;
}

// Adds up what waits and what needs review, then lets waiting decide the tier. For a workspace
// with waiting_agents 2, plans_waiting 1 and reviews_agents 3, the count is 6 and the tier
// "waiting". c.tier is not read.
std::optional<ScopeRail> RailOf(std::string_view kind, const ScopeCounts& c) {
  // No rail at all differs from a rail with count 0: here the rail key is left out of the scope,
  // while an idle scope of another kind still gets one.
  if (kind == "machine") return std::nullopt;
  const bool loose = kind == "loose";
  // Only the first term depends on the kind; plans, waiting_mirel and explorations count for loose
  // work too. A kind other than "machine" or "loose" takes the agents' numbers, including one not
  // known here.
  const int64_t waiting = (loose ? c.waiting : c.waiting_agents) + c.plans_waiting +
                          c.waiting_mirel + c.explorations_waiting;
  const int64_t reviews = loose ? c.reviews : c.reviews_agents;
  ScopeRail rail{.count = waiting + reviews};
  // Waiting wins however many reviews there are: 1 waiting and 9 reviews still give "waiting".
  // With neither, tier stays empty and its key is dropped.
  if (waiting > 0) {
    rail.tier = "waiting";
  } else if (reviews > 0) {
    rail.tier = "review";
  }
  return rail;
}

}  // namespace kesh::wire

// These lines stand outside the namespace and match the KESH_WIRE_CODEC lines in the header one
// for one. A record added to this topic set needs its struct, its table and both lines.
KESH_WIRE_CODEC_BY_TABLE(OnboardOpening);
KESH_WIRE_CODEC_BY_TABLE(OnboardPurpose);
KESH_WIRE_CODEC_BY_TABLE(OnboardSend);
KESH_WIRE_CODEC_BY_TABLE(OnboardCandidate);
KESH_WIRE_CODEC_BY_TABLE(OnboardExcluded);
KESH_WIRE_CODEC_BY_TABLE(OnboardSeen);
KESH_WIRE_CODEC_BY_TABLE(OnboardRepos);
KESH_WIRE_CODEC_BY_TABLE(OnboardNext);
KESH_WIRE_CODEC_BY_TABLE(OnboardSlot);
KESH_WIRE_CODEC_BY_TABLE(OnboardAssets);
KESH_WIRE_CODEC_BY_TABLE(OnboardGrouping);
KESH_WIRE_CODEC_BY_TABLE(OnboardDone);
KESH_WIRE_CODEC_BY_TABLE(Onboard);
KESH_WIRE_CODEC_BY_TABLE(WorkspaceTeam);
KESH_WIRE_CODEC_BY_TABLE(WorkspaceMirel);
KESH_WIRE_CODEC_BY_TABLE(WorkspaceEntry);
KESH_WIRE_CODEC_BY_TABLE(NeedsYou);
KESH_WIRE_CODEC_BY_TABLE(WorkspaceSetup);
KESH_WIRE_CODEC_BY_TABLE(WorkspaceUnplaced);
KESH_WIRE_CODEC_BY_TABLE(WorkspaceSeen);
KESH_WIRE_CODEC_BY_TABLE(Workspaces);
KESH_WIRE_CODEC_BY_TABLE(ScopeNeedsYouYours);
KESH_WIRE_CODEC_BY_TABLE(ScopeNeedsYouTeam);
KESH_WIRE_CODEC_BY_TABLE(ScopeTeammate);
KESH_WIRE_CODEC_BY_TABLE(ScopeNeedsYou);
KESH_WIRE_CODEC_BY_TABLE(ScopeCounts);
KESH_WIRE_CODEC_BY_TABLE(ScopeRail);
KESH_WIRE_CODEC_BY_TABLE(RuleOfferRow);
KESH_WIRE_CODEC_BY_TABLE(RuleRow);
KESH_WIRE_CODEC_BY_TABLE(ScopeRules);
KESH_WIRE_CODEC_BY_TABLE(ScopeFlow);
KESH_WIRE_CODEC_BY_TABLE(Scope);
KESH_WIRE_CODEC_BY_TABLE(Scopes);
