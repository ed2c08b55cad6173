/*
 * Tables tie the members of the team page's records to their JSON names, and the code after them
 * makes the page's change key from the same records. Small writers, one for each kind of record
 * that holds something to blank, write the page as JSON with ages and some worded lines blanked;
 * that text is hashed piece by piece and not kept. The key that results is a short JSON object
 * with the plans of the waiting rows and the hash. Alongside it stand a sorted list of the plan
 * steps waiting on the reader and a codec that lets an empty filtered overview travel as an
 * object.
 */
#include "wire/topics_team.h"

#include <algorithm>
#include <functional>
#include <optional>
#include <string>

#include "base/hash.h"
#include "wire/internal/steady_write.h"
#include "wire/internal/team_key.h"
#include "wire/scalars.h"

namespace kesh::wire {

KESH_JSON_RECORD(TeamMe,
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(provenance, "provenance"));

KESH_JSON_RECORD(TeamServ,
    KESH_F(host, "host"),
    KESH_F(reachable, "reachable"),
    KESH_F(since, "since", kTime),
    KESH_F(sentence, "sentence"));

KESH_JSON_RECORD(TeamInvite,
    KESH_F(team, "team"),
    KESH_F(from, "from"),
    KESH_F(repos, "repos"),
    KESH_F(access, "access"),
    KESH_F(sentence, "sentence"),
    KESH_F(code, "code"));

KESH_JSON_RECORD(TeamCandidate,
    KESH_F(remote, "remote"),
    KESH_F(on_this_machine, "on_this_machine"),
    KESH_F(access, "access"),
    KESH_F(app_installed, "app_installed"),
    KESH_F(sentence, "sentence"));

KESH_JSON_RECORD(TeamCandidates,
    KESH_F(asked_at, "asked_at", kTime),
    KESH_F(repos, "repos"));

// The code and the address are left out when empty, while state and sentence are written in any
// case, so a reader goes by the state and not by which members are present.
KESH_JSON_RECORD(TeamLogin,
    KESH_F(state, "state"),
    KESH_F(user_code, "user_code", json::kOmitEmpty),
    KESH_F(verification_uri, "verification_uri", json::kOmitEmpty),
    KESH_F(sentence, "sentence"));

KESH_JSON_RECORD(TeamRepo,
    KESH_F(remote, "remote"),
    KESH_F(on_this_machine, "on_this_machine"),
    KESH_F(visibility, "visibility"));

KESH_JSON_RECORD(TeamFrozen,
    KESH_F(at, "at", kTime),
    KESH_F(sentence, "sentence"));

KESH_JSON_RECORD(TeamRef,
    KESH_F(kind, "kind"),
    KESH_F(repo, "repo"),
    KESH_F(id, "id"),
    KESH_F(url, "url", json::kOmitEmpty));

// This record is used for a person's root tasks and for the lists under a view's their_work, and
// both reach the key through KeyRootTask. A member added here that grows with the clock has to be
// blanked there, or the key changes on each pass.
KESH_JSON_RECORD(TeamRootTask,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(summary_withheld, "summary_withheld", json::kOmitEmpty),
    KESH_F(agent, "agent"),
    KESH_F(state, "state"),
    KESH_F(age_s, "age_s"),
    KESH_F(repo, "repo"),
    KESH_F(refs, "refs"),
    KESH_F(overlap, "overlap"),
    KESH_F(paths, "paths"),
    KESH_F(paths_more, "paths_more"),
    KESH_F(mac, "mac", json::kOmitEmpty),
    KESH_F(machine, "machine", json::kOmitEmpty),
    KESH_F(issue, "issue", json::kOmitEmpty));

KESH_JSON_RECORD(TeamLastTask,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(ended, "ended"));

// The two counts of seconds are optional and are left out when unknown, which is not the same as a
// count of zero.
KESH_JSON_RECORD(TeamAgent,
    KESH_F(name, "name"),
    KESH_F(repo, "repo"),
    KESH_F(goal, "goal"),
    KESH_F(state, "state"),
    KESH_F(capacity, "capacity"),
    KESH_F(last_active_s, "last_active_s", json::kOmitEmpty),
    KESH_F(state_since_s, "state_since_s", json::kOmitEmpty),
    KESH_F(task, "task", json::kOmitEmpty),
    KESH_F(last_task, "last_task", json::kOmitEmpty),
    KESH_F(mac, "mac", json::kOmitEmpty));

KESH_JSON_RECORD(TeamQuestion,
    KESH_F(task, "task"),
    KESH_F(agent, "agent"),
    KESH_F(text, "text"),
    KESH_F(repo, "repo"),
    KESH_F(age_s, "age_s"),
    KESH_F(addressee, "addressee", json::kOmitEmpty),
    KESH_F(mac, "mac", json::kOmitEmpty));

KESH_JSON_RECORD(TeamCompleted,
    KESH_F(id, "id"),
    KESH_F(title, "title"),
    KESH_F(summary, "summary", json::kOmitEmpty),
    KESH_F(agent, "agent"),
    KESH_F(repo, "repo"),
    KESH_F(age_s, "age_s"),
    KESH_F(urls, "urls"));

KESH_JSON_RECORD(TeamDeliverable,
    KESH_F(kind, "kind"),
    KESH_F(title, "title"),
    KESH_F(ref, "ref"),
    KESH_F(agent, "agent"),
    KESH_F(repo, "repo"),
    KESH_F(age_s, "age_s"),
    KESH_F(addressee, "addressee"));

KESH_JSON_RECORD(TeamOverview,
    KESH_F(text, "text"),
    KESH_F(tier, "tier"),
    KESH_F(inputs, "inputs"),
    KESH_F(age_s, "age_s"));

// The presence of not_seen_s carries meaning of its own: it is there only for a machine out of
// sight. That is why the key keeps it as 0 and does not drop it.
KESH_JSON_RECORD(TeamMac,
    KESH_F(name, "name"),
    KESH_F(not_seen_s, "not_seen_s", json::kOmitEmpty));

KESH_JSON_RECORD(TeamPerson,
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(role, "role"),
    KESH_F(me, "me"),
    KESH_F(presence, "presence"),
    KESH_F(age_s, "age_s", json::kOmitEmpty),
    KESH_F(access, "access"),
    KESH_F(access_note, "access_note"),
    KESH_F(not_shown, "not_shown", json::kOmitEmpty),
    KESH_F(work, "work"),
    KESH_F(agents_line, "agents_line"),
    KESH_F(capacity, "capacity"),
    KESH_F(attention, "attention"),
    KESH_F(root_tasks, "root_tasks"),
    KESH_F(agents, "agents"),
    KESH_F(questions, "questions"),
    KESH_F(completed, "completed"),
    KESH_F(deliverables, "deliverables"),
    KESH_F(overview, "overview", json::kOmitEmpty),
    KESH_F(idle_fold, "idle_fold", json::kOmitEmpty),
    KESH_F(strip_rank, "strip_rank"),
    KESH_F(actions, "actions"),
    KESH_F(macs, "macs", json::kOmitEmpty),
    KESH_F(mac_line, "mac_line", json::kOmitEmpty),
    KESH_F(plans, "plans", json::kOmitEmpty),
    KESH_F(plans_line, "plans_line", json::kOmitEmpty),
    KESH_F(plans_shown, "plans_shown", json::kOmitEmpty),
    KESH_F(plans_more, "plans_more", json::kOmitEmpty));

KESH_JSON_RECORD(TeamOverlapSide,
    KESH_F(agent, "agent"),
    KESH_F(task, "task"),
    KESH_F(path, "path"));

// The side is written inline: agent, task and path stand next to phrase in one object, with no
// "side" member around them.
KESH_JSON_RECORD(TeamOverlapYours,
    KESH_INLINE(side),
    KESH_F(phrase, "phrase"));

KESH_JSON_RECORD(TeamOverlap,
    KESH_F(with, "with"),
    KESH_F(kind, "kind"),
    KESH_F(strength, "strength"),
    KESH_F(source, "source"),
    KESH_F(sentence, "sentence"),
    KESH_F(evidence, "evidence"),
    KESH_F(detail, "detail"),
    KESH_F(also, "also"),
    KESH_F(yours, "yours"),
    KESH_F(theirs, "theirs"),
    KESH_F(ref, "ref", json::kOmitEmpty));

KESH_JSON_RECORD(TeamWaitingPlan,
    KESH_F(row, "row"),
    KESH_F(step, "step"),
    KESH_F(title, "title"),
    KESH_F(repository, "repository", json::kOmitEmpty));

// The plan of a row counts twice in the change key: once inside the hashed page, and once in the
// open, where TeamSteadyKey copies it out.
KESH_JSON_RECORD(TeamWaiting,
    KESH_F(task, "task"),
    KESH_F(agent, "agent"),
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(repo, "repo"),
    KESH_F(tag, "tag", json::kOmitEmpty),
    KESH_F(text, "text"),
    KESH_F(age_s, "age_s"),
    KESH_F(addressee, "addressee", json::kOmitEmpty),
    KESH_F(mine, "mine"),
    KESH_F(mac, "mac", json::kOmitEmpty),
    KESH_F(plan, "plan", json::kOmitEmpty),
    KESH_F(plan_line, "plan_line", json::kOmitEmpty));

KESH_JSON_RECORD(TeamTouches,
    KESH_F(lead, "lead"),
    KESH_F(path, "path"),
    KESH_F(trail, "trail"),
    KESH_F(task, "task"));

KESH_JSON_RECORD(TeamLanded,
    KESH_F(task, "task"),
    KESH_F(agent, "agent"),
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(repo, "repo"),
    KESH_F(tag, "tag", json::kOmitEmpty),
    KESH_F(summary, "summary"),
    KESH_F(age_s, "age_s"),
    KESH_F(meta, "meta"),
    KESH_F(ref, "ref", json::kOmitEmpty),
    KESH_F(ref_label, "ref_label", json::kOmitEmpty),
    KESH_F(merged_age_s, "merged_age_s", json::kOmitEmpty),
    KESH_F(touches, "touches", json::kOmitEmpty),
    KESH_F(mac, "mac", json::kOmitEmpty));

KESH_JSON_RECORD(TeamMotionQuestion,
    KESH_F(text, "text"),
    KESH_F(addressee, "addressee"),
    KESH_F(age_s, "age_s"),
    KESH_F(note, "note"));

KESH_JSON_RECORD(TeamMotion,
    KESH_F(agent, "agent"),
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(repo, "repo"),
    KESH_F(tag, "tag", json::kOmitEmpty),
    KESH_F(doing, "doing"),
    KESH_F(since_s, "since_s", json::kOmitEmpty),
    KESH_F(overlap, "overlap", json::kOmitEmpty),
    KESH_F(question, "question", json::kOmitEmpty),
    KESH_F(mac, "mac", json::kOmitEmpty));

KESH_JSON_RECORD(TeamIdle,
    KESH_F(agent, "agent"),
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(repo, "repo"),
    KESH_F(tag, "tag", json::kOmitEmpty),
    KESH_F(idle_s, "idle_s", json::kOmitEmpty),
    KESH_F(last, "last"),
    KESH_F(mac, "mac", json::kOmitEmpty));

KESH_JSON_RECORD(TeamConflictSide,
    KESH_F(task, "task"),
    KESH_F(login, "login", json::kOmitEmpty),
    KESH_F(summary, "summary"),
    KESH_F(age_s, "age_s"),
    KESH_F(meta, "meta"));

KESH_JSON_RECORD(TeamQueuedConflict,
    KESH_F(yours, "yours"),
    KESH_F(theirs, "theirs"),
    KESH_F(path, "path"));

KESH_JSON_RECORD(TeamStripCell,
    KESH_F(login, "login"),
    KESH_F(name, "name"),
    KESH_F(me, "me"),
    KESH_F(reachability, "reachability"),
    KESH_F(reachability_word, "reachability_word"),
    KESH_F(state_phrase, "state_phrase"),
    KESH_F(strip_rank, "strip_rank"),
    KESH_F(working, "working"));

KESH_JSON_RECORD(TeamFilteredOverview,
    KESH_F(text, "text"),
    KESH_F(tier_label, "tier_label"),
    KESH_F(age_s, "age_s", json::kOmitEmpty),
    KESH_F(scope_label, "scope_label", json::kOmitEmpty));

// The overview is held in a box that may be empty, but it carries no kOmitEmpty, and its codec at
// the end of the code writes an empty box as an object. A reader of the JSON therefore finds an
// object here, not null.
KESH_JSON_RECORD(TeamFiltered,
    KESH_F(sentence, "sentence"),
    KESH_F(overview, "overview"));

// A view repeats the lists of its team under the same names, but without kAlwaysArray. An empty
// list that the team writes as [] is thus not forced into an array here.
KESH_JSON_RECORD(TeamWorkspaceView,
    KESH_F(repositories, "repositories"),
    KESH_F(scope_label, "scope_label"),
    KESH_F(scope_note, "scope_note", json::kOmitEmpty),
    KESH_F(lead, "lead"),
    KESH_F(needs_you, "needs_you"),
    KESH_F(waiting_on_you, "waiting_on_you"),
    KESH_F(landed, "landed"),
    KESH_F(in_motion, "in_motion"),
    KESH_F(asked_elsewhere, "asked_elsewhere", json::kOmitEmpty),
    KESH_F(asked_elsewhere_label, "asked_elsewhere_label", json::kOmitEmpty),
    KESH_F(idle, "idle"),
    KESH_F(idle_fold, "idle_fold", json::kOmitEmpty),
    KESH_F(queued_conflicts, "queued_conflicts"),
    KESH_F(queued_conflicts_line, "queued_conflicts_line", json::kOmitEmpty),
    KESH_F(their_work, "their_work", json::kOmitEmpty),
    KESH_F(idle_folds, "idle_folds", json::kOmitEmpty),
    KESH_F(filtered, "filtered"),
    KESH_F(not_taken, "not_taken", json::kOmitEmpty),
    KESH_F(work, "work", json::kOmitEmpty),
    KESH_F(teammate_plans, "teammate_plans", json::kOmitEmpty));

// The lists marked kAlwaysArray are written as [] when empty, so a reader can walk them without a
// test for null; those marked kOmitEmpty may be absent. A new member is part of the change key as
// it stands unless KeyTeam blanks it or gives it a writer.
KESH_JSON_RECORD(Team,
    KESH_F(id, "id"),
    KESH_F(name, "name"),
    KESH_F(role, "role"),
    KESH_F(repos, "repos", json::kAlwaysArray),
    KESH_F(members_total, "members_total"),
    KESH_F(status, "status"),
    KESH_F(summary_line, "summary_line"),
    KESH_F(last_sent_at, "last_sent_at", kTime),
    KESH_F(last_board_at, "last_board_at", kTime),
    KESH_F(frozen, "frozen", json::kOmitEmpty),
    KESH_F(people, "people", json::kAlwaysArray),
    KESH_F(overlaps, "overlaps", json::kAlwaysArray),
    KESH_F(lead_sentence, "lead_sentence"),
    KESH_F(needs_you, "needs_you"),
    KESH_F(waiting_on_you, "waiting_on_you", json::kAlwaysArray),
    KESH_F(landed, "landed", json::kAlwaysArray),
    KESH_F(in_motion, "in_motion", json::kAlwaysArray),
    KESH_F(asked_elsewhere, "asked_elsewhere", json::kOmitEmpty),
    KESH_F(asked_elsewhere_label, "asked_elsewhere_label", json::kOmitEmpty),
    KESH_F(idle, "idle", json::kAlwaysArray),
    KESH_F(idle_fold, "idle_fold", json::kOmitEmpty),
    KESH_F(queued_conflicts, "queued_conflicts", json::kAlwaysArray),
    KESH_F(queued_conflicts_line, "queued_conflicts_line", json::kOmitEmpty),
    KESH_F(strip, "strip", json::kAlwaysArray),
    KESH_F(strip_remainder, "strip_remainder"),
    KESH_F(filtered, "filtered", json::kAlwaysArray),
    KESH_F(by_workspace, "by_workspace", json::kOmitEmpty),
    KESH_F(not_taken, "not_taken", json::kOmitEmpty),
    KESH_F(teammate_plans, "teammate_plans", json::kOmitEmpty),
    KESH_F(sent, "sent"),
    KESH_F(footer, "footer"));

KESH_JSON_RECORD(TeamTopic,
    KESH_F(at, "at", kTime),
    KESH_F(mode, "mode"),
    KESH_F(me, "me"),
    KESH_F(service, "service"),
    KESH_F(selected, "selected"),
    KESH_F(teams, "teams", json::kAlwaysArray),
    KESH_F(invites, "invites", json::kAlwaysArray),
    KESH_F(candidates, "candidates", json::kOmitEmpty),
    KESH_F(login, "login", json::kOmitEmpty),
    KESH_F(overlaps_note, "overlaps_note", json::kOmitEmpty));

namespace {

// The key's writers: each writes one record as the key holds it, reading the
// record only. Lanes and views share them, so a view is blanked as its team.
using internal::Each;
using internal::Set;
using internal::WriteWith;
using internal::Zero;

// Does what Zero does, but accepts only optional counts, so a plain count passed by mistake does
// not compile. The zero of an optional is no value at all, so the key does not tell an unknown age
// from a known one.
template <class Rec>
auto Null(std::optional<int64_t> Rec::*member) {
  return Zero(member);
}

void KeyWaiting(json::Writer& w, const TeamWaiting& r) {
  WriteWith(w, r, Zero(&TeamWaiting::age_s));
}

// Two ages and the meta line are blanked. The summary, the ref and what the row touches still
// count, so a row that changes in those moves the key.
void KeyLanded(json::Writer& w, const TeamLanded& r) {
  WriteWith(w, r, Zero(&TeamLanded::age_s), Zero(&TeamLanded::meta),
            Null(&TeamLanded::merged_age_s));
}

// The question lies one level down, so blanking the row's own age is not enough; it gets a writer
// of its own for the age it carries.
void KeyMotion(json::Writer& w, const TeamMotion& r) {
  WriteWith(w, r, Null(&TeamMotion::since_s),
            Each(&TeamMotion::question, [](json::Writer& w, const TeamMotionQuestion& q) {
              WriteWith(w, q, Zero(&TeamMotionQuestion::age_s));
            }));
}

void KeyIdle(json::Writer& w, const TeamIdle& r) { WriteWith(w, r, Null(&TeamIdle::idle_s)); }

void KeyConflictSide(json::Writer& w, const TeamConflictSide& s) {
  WriteWith(w, s, Zero(&TeamConflictSide::age_s), Zero(&TeamConflictSide::meta));
}

// Both sides go through one writer, so yours and theirs are blanked alike and the path stays.
void KeyConflict(json::Writer& w, const TeamQueuedConflict& c) {
  WriteWith(w, c, Each(&TeamQueuedConflict::yours, KeyConflictSide),
            Each(&TeamQueuedConflict::theirs, KeyConflictSide));
}

void KeyFiltered(json::Writer& w, const TeamFiltered& f) {
  WriteWith(w, f, Each(&TeamFiltered::overview,
                       [&f](json::Writer& w, const SharedBox<TeamFilteredOverview>&) {
                         // Goes through Overview() and not the box, so an empty box is written as
                         // a default overview, as the codec's Encode does for the page itself. The
                         // lambda ignores the box it is handed for the same reason.
                         WriteWith(w, f.Overview(), Zero(&TeamFilteredOverview::tier_label),
                                   Zero(&TeamFilteredOverview::age_s));
                       }));
}

void KeyRootTask(json::Writer& w, const TeamRootTask& t) {
  WriteWith(w, t, Zero(&TeamRootTask::age_s));
}

// their_work holds lists of tasks, and Each goes down one level only, so this writer has to open
// and close the inner array itself. An empty list becomes null; a list of two tasks becomes an
// array of two objects, each without its age.
void KeyRootTasks(json::Writer& w, const std::vector<TeamRootTask>& ts) {
  if (ts.empty()) {
    w.Null();
    return;
  }
  w.BeginArray();
  for (const TeamRootTask& t : ts) KeyRootTask(w, t);
  w.EndArray();
}

// Blanks the age of the person and those of the nested rows, each through a writer for its kind.
// Presence, capacity, attention and the texts are written as they are, so a change in one of them
// moves the key.
void KeyPerson(json::Writer& w, const TeamPerson& p) {
  WriteWith(
      w, p, Zero(&TeamPerson::age_s), Each(&TeamPerson::root_tasks, KeyRootTask),
      Each(&TeamPerson::agents,
           [](json::Writer& w, const TeamAgent& a) {
             WriteWith(w, a, Null(&TeamAgent::last_active_s), Null(&TeamAgent::state_since_s));
           }),
      Each(&TeamPerson::questions,
           [](json::Writer& w, const TeamQuestion& q) {
             WriteWith(w, q, Zero(&TeamQuestion::age_s));
           }),
      Each(&TeamPerson::completed,
           [](json::Writer& w, const TeamCompleted& c) {
             WriteWith(w, c, Zero(&TeamCompleted::age_s));
           }),
      Each(&TeamPerson::deliverables,
           [](json::Writer& w, const TeamDeliverable& d) {
             WriteWith(w, d, Zero(&TeamDeliverable::age_s));
           }),
      Each(&TeamPerson::overview,
           [](json::Writer& w, const SharedBox<TeamOverview>& o) {
             // For a boxed member the writer is handed the box itself, so the empty case has to be
             // met here, before the box is read.
             if (!o) {
               w.Null();
               return;
             }
             WriteWith(w, *o, Zero(&TeamOverview::age_s));
           }),
      // A machine out of sight stays so in the key; how long it has been
      // out of sight does not count.
      Each(&TeamPerson::macs, [](json::Writer& w, const TeamMac& m) {
        // Set works out a value where Zero would blank it: 40 and 4000 seconds out of sight both
        // give 0, a machine in sight gives no value. The key therefore moves when a machine goes
        // out of sight or comes back, and not in between.
        WriteWith(w, m, Set(&TeamMac::not_seen_s, [](const TeamMac& m) {
                    return m.not_seen_s ? std::optional<int64_t>(0) : std::nullopt;
                  }));
      }));
}

// The sentence, kind and strength of an overlap still count; only the evidence and detail behind
// it are blanked, so new support for the same overlap does not move the key.
void KeyOverlap(json::Writer& w, const TeamOverlap& o) {
  WriteWith(w, o, Zero(&TeamOverlap::evidence), Zero(&TeamOverlap::detail));
}

// Uses the team's own row writers for the lists they share, so a row is blanked in the same way in
// both places. A list with ages that is added to the view needs a line here as well, since members
// not named are written unchanged.
void KeyView(json::Writer& w, const TeamWorkspaceView& v) {
  WriteWith(w, v, Each(&TeamWorkspaceView::waiting_on_you, KeyWaiting), Each(&TeamWorkspaceView::landed, KeyLanded),
            Each(&TeamWorkspaceView::in_motion, KeyMotion), Each(&TeamWorkspaceView::asked_elsewhere, KeyMotion),
            Each(&TeamWorkspaceView::idle, KeyIdle), Each(&TeamWorkspaceView::queued_conflicts, KeyConflict),
            Each(&TeamWorkspaceView::their_work, KeyRootTasks), Each(&TeamWorkspaceView::filtered, KeyFiltered),
            Each(&TeamWorkspaceView::not_taken, internal::WriteSteadyNotTaken),
            Each(&TeamWorkspaceView::teammate_plans, internal::WriteSteadyPlans));
}

// The status, the summary line and the footer are blanked, while the lists behind them count row
// by row. A frozen team keeps the time it was frozen and loses only the sentence about it.
void KeyTeam(json::Writer& w, const Team& t) {
  WriteWith(w, t, Zero(&Team::status), Zero(&Team::summary_line), Zero(&Team::footer),
            Each(&Team::frozen,
                 [](json::Writer& w, const TeamFrozen& f) {
                   WriteWith(w, f, Zero(&TeamFrozen::sentence));
                 }),
            Each(&Team::people, KeyPerson), Each(&Team::overlaps, KeyOverlap),
            Each(&Team::waiting_on_you, KeyWaiting), Each(&Team::landed, KeyLanded),
            Each(&Team::in_motion, KeyMotion), Each(&Team::asked_elsewhere, KeyMotion),
            Each(&Team::idle, KeyIdle), Each(&Team::queued_conflicts, KeyConflict),
            Each(&Team::strip,
                 [](json::Writer& w, const TeamStripCell& c) {
                   // The word and the phrase are dropped, but reachability itself stays, so a
                   // person who becomes reachable still moves the key.
                   WriteWith(w, c, Zero(&TeamStripCell::reachability_word),
                             Zero(&TeamStripCell::state_phrase));
                 }),
            Each(&Team::filtered, KeyFiltered), Each(&Team::by_workspace, KeyView),
            Each(&Team::not_taken, internal::WriteSteadyNotTaken),
            Each(&Team::teammate_plans, internal::WriteSteadyPlans),
            Each(&Team::sent, internal::WriteSteadySent));
}

}  // namespace

Result<std::string> TeamSteadyKey(const TeamTopic* page) {
  // No page gives an empty key and no error. A real page cannot be mistaken for it, as its key
  // holds at least the braces of an object.
  if (page == nullptr) return std::string();
  // The page runs to megabytes and is keyed on every team pass: its JSON is
  // hashed as it is written, a piece at a time, never held.
  constexpr size_t kChunk = 64 * 1024;
  std::string out;
  // This makes 80 KiB in all, so a piece may run 16 KiB past the chunk size before the string has
  // to grow.
  out.reserve(kChunk + kChunk / 4);
  Sha256Hasher hash;
  // The sink is passed to the writer by address and refers to the hasher, so both are declared
  // before the writer and outlive it. Each piece is taken into the hash during the call, which
  // leaves the buffer free to be used again.
  const json::Sink hashed = [&hash](std::string_view piece) -> kesh::Status {
    hash.Update(piece);
    return Ok();
  };
  json::Writer w(out, {}, &hashed, kChunk);
  // The page's own time is blanked first of all, as it would give each pass a new key. For the
  // service, whether it can be reached and since when still count; only its sentence does not.
  WriteWith(w, *page, Zero(&TeamTopic::at),
            Each(&TeamTopic::service,
                 [](json::Writer& w, const TeamServ& s) {
                   WriteWith(w, s, Zero(&TeamServ::sentence));
                 }),
            Each(&TeamTopic::teams, KeyTeam));
  // The text after the last full chunk is still in the buffer, so it has to be handed over before
  // the hash is closed; without this a change near the end of the page could go unseen. A failed
  // write also ends the call here, before a key is made from half a page.
  KESH_TRY(w.Flush());
  const Sha256Digest digest = hash.Final();
  // The key stays an object: the plans of the waiting-on-you rows (which
  // the scopes follow through the key's digest) as they are, and the hash.
  std::string key;
  json::Writer k(key);
  k.BeginObject();
  k.Key("teams");
  k.BeginArray();
  // Teams and rows keep their order and number, even where there is nothing to show. A page with
  // one team and one waiting row without a plan gives
  // {"teams":[{"waiting_on_you":[{"plan":null}]}],"sha256":"..."}.
  for (const Team& t : page->teams) {
    k.BeginObject();
    k.Key("waiting_on_you");
    k.BeginArray();
    for (const TeamWaiting& r : t.waiting_on_you) {
      k.BeginObject();
      k.Key("plan");
      if (r.plan) {
        json::Write(k, *r.plan);
      } else {
        k.Null();
      }
      k.EndObject();
    }
    k.EndArray();
    k.EndObject();
  }
  k.EndArray();
  k.Key("sha256");
  // The digest is 32 bytes, so the hash adds 64 characters however large the page is.
  k.String(HexEncode(digest));
  k.EndObject();
  // This writer has no sink and needs no flush; an error met on the way is held in its status,
  // which is read before the key is given out.
  KESH_TRY(k.status());
  return key;
}

Result<std::string> TeamTopic::SteadyKey() const { return TeamSteadyKey(this); }

// Gives one entry for each plan step that waits, over all teams, sorted by key. Rows without a
// plan are passed over. Say the rows come as step 2 in repository A, step 1, then step 2 again in
// repository B, all of one plan row: the result is step 1, then step 2 with A.
std::vector<PlanStepWaiting> PlanStepsWaitingOnYou(const TeamTopic& page) {
  std::vector<PlanStepWaiting> out;
  for (const Team& t : page.teams) {
    for (const TeamWaiting& w : t.waiting_on_you) {
      if (!w.plan) continue;
      std::string key = w.plan->row;
      // The zero byte keeps the two parts apart: without it row "a1" with step "2" and row "a"
      // with step "12" would both read "a12". It is added as a single character because appending
      // the literal "\0" would add nothing.
      key.push_back('\0');
      key += w.plan->step;
      out.push_back(PlanStepWaiting{std::move(key), w.plan->repository});
    }
  }
  // Stable, so the first row of a key is the one kept.
  std::stable_sort(out.begin(), out.end(),
                   [](const PlanStepWaiting& a, const PlanStepWaiting& b) { return a.key < b.key; });
  // unique drops only equal neighbours, so it relies on the sort just before it, and it keeps the
  // first of each run.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const PlanStepWaiting& a, const PlanStepWaiting& b) { return a.key == b.key; }),
            out.end());
  return out;
}

}  // namespace kesh::wire

KESH_WIRE_CODEC_BY_TABLE(TeamMe);
KESH_WIRE_CODEC_BY_TABLE(TeamServ);
KESH_WIRE_CODEC_BY_TABLE(TeamInvite);
KESH_WIRE_CODEC_BY_TABLE(TeamCandidate);
KESH_WIRE_CODEC_BY_TABLE(TeamCandidates);
KESH_WIRE_CODEC_BY_TABLE(TeamLogin);
KESH_WIRE_CODEC_BY_TABLE(TeamRepo);
KESH_WIRE_CODEC_BY_TABLE(TeamFrozen);
KESH_WIRE_CODEC_BY_TABLE(TeamRef);
KESH_WIRE_CODEC_BY_TABLE(TeamRootTask);
KESH_WIRE_CODEC_BY_TABLE(TeamLastTask);
KESH_WIRE_CODEC_BY_TABLE(TeamAgent);
KESH_WIRE_CODEC_BY_TABLE(TeamQuestion);
KESH_WIRE_CODEC_BY_TABLE(TeamCompleted);
KESH_WIRE_CODEC_BY_TABLE(TeamDeliverable);
KESH_WIRE_CODEC_BY_TABLE(TeamOverview);
KESH_WIRE_CODEC_BY_TABLE(TeamMac);
KESH_WIRE_CODEC_BY_TABLE(TeamPerson);
KESH_WIRE_CODEC_BY_TABLE(TeamOverlapSide);
KESH_WIRE_CODEC_BY_TABLE(TeamOverlapYours);
KESH_WIRE_CODEC_BY_TABLE(TeamOverlap);
KESH_WIRE_CODEC_BY_TABLE(TeamWaitingPlan);
KESH_WIRE_CODEC_BY_TABLE(TeamWaiting);
KESH_WIRE_CODEC_BY_TABLE(TeamTouches);
KESH_WIRE_CODEC_BY_TABLE(TeamLanded);
KESH_WIRE_CODEC_BY_TABLE(TeamMotionQuestion);
KESH_WIRE_CODEC_BY_TABLE(TeamMotion);
KESH_WIRE_CODEC_BY_TABLE(TeamIdle);
KESH_WIRE_CODEC_BY_TABLE(TeamConflictSide);
KESH_WIRE_CODEC_BY_TABLE(TeamQueuedConflict);
KESH_WIRE_CODEC_BY_TABLE(TeamStripCell);
KESH_WIRE_CODEC_BY_TABLE(TeamFilteredOverview);

// The reference is good for as long as the box keeps its value; for an empty box it points to one
// shared default that lives until the program ends. Callers can read the result without a test for
// an empty box.
const kesh::wire::TeamFilteredOverview& kesh::wire::TeamFiltered::Overview() const {
  static const TeamFilteredOverview kNone;
  return overview ? *overview : kNone;
}

// An empty box is written as a default overview: text and tier_label are present, age_s and
// scope_label are left out by the table. KeyFiltered follows the same rule, and the two have to
// stay in step.
void kesh::json::Codec<kesh::SharedBox<kesh::wire::TeamFilteredOverview>>::Encode(
    Writer& w, const SharedBox<::kesh::wire::TeamFilteredOverview>& v) {
  Codec<::kesh::wire::TeamFilteredOverview>::Encode(w, v ? *v : ::kesh::wire::TeamFilteredOverview{});
}

::kesh::Status kesh::json::Codec<kesh::SharedBox<kesh::wire::TeamFilteredOverview>>::Decode(
    DecodeState& st, const Value& v, SharedBox<::kesh::wire::TeamFilteredOverview>& out) {
  ::kesh::wire::TeamFilteredOverview o = out ? *out : ::kesh::wire::TeamFilteredOverview{};
  // Decoding works on a copy that starts from what the box held before. If it fails, the call
  // returns here and the box is left as it was.
  KESH_TRY(Codec<::kesh::wire::TeamFilteredOverview>::Decode(st, v, o));
  // The box is filled even when the overview read is all defaults, so a value written from an
  // empty box comes back as a full one; IsZero below treats the two alike.
  out = std::move(o);
  return ::kesh::Ok();
}

// Empty and holding only defaults count as the same, which fits Encode, where both give the same
// JSON.
bool kesh::json::Codec<kesh::SharedBox<kesh::wire::TeamFilteredOverview>>::IsZero(
    const SharedBox<::kesh::wire::TeamFilteredOverview>& v) {
  return !v || *v == ::kesh::wire::TeamFilteredOverview{};
}
KESH_WIRE_CODEC_BY_TABLE(TeamFiltered);
KESH_WIRE_CODEC_BY_TABLE(TeamWorkspaceView);
KESH_WIRE_CODEC_BY_TABLE(Team);
KESH_WIRE_CODEC_BY_TABLE(TeamTopic);
