/*
 * Turns one set of inputs into the team topic the app shows. Topic copies the inputs, has
 * buildTeam make a page for each membership, then derives the service line from the selected page
 * and adds invitations, picker and sign-in. buildTeam works in numbered steps whose order matters:
 * the board and the last sent summary come first, then overlaps, people, plans and workspace
 * views, each using what the earlier ones left in the page. The copied inputs carry one piece of
 * shared state, this_mac, which buildTeam sets for its team and Topic clears again.
 */
#include "topics/team/page/topic.h"

#include <algorithm>
#include <map>
#include <memory>
#include <set>
#include <utility>

#include "base/strings.h"
#include "team/board.h"
#include "team/login.h"
#include "team/mode.h"
#include "topics/team/page/finish.h"
#include "team/pulled/merge.h"
#include "team/pulled/order.h"
#include "topics/team/page/person.h"
#include "topics/team/page/plans.h"
#include "topics/team/page/rows.h"
#include "topics/team/page/stable_order.h"
#include "topics/team/page/strip.h"
#include "topics/team/page/workspace_views.h"
#include "team/puller.h"
#include "team/sender.h"
#include "team/words.h"

namespace kesh::team {
namespace {

// The page keeps at most this many untaken issues.
constexpr size_t kNotTakenShown = 30;

// The form in which remotes are compared, so "github.com/Acme/App" and "github.com/acme/app" count
// as one repository.
std::string lowerTrim(std::string_view s) { return ToLower(TrimSpace(s)); }

Duration secondsOf(int64_t s) { return std::chrono::seconds(s); }

}  // namespace

std::string localRefusal(const TopicInputs& in, const State& st) {
  if (in.boards == nullptr) return "";
  const std::vector<Membership>& teams = st.Teams();
  const Membership* m = nullptr;
  for (const Membership& t : teams) {
    // An empty selection accepts the first team. A selected id that is not among the teams matches
    // nothing, and the function returns an empty string instead of falling back to the first.
    if (st.selected.empty() || t.id == st.selected) {
      m = &t;
      break;
    }
  }
  if (m == nullptr) return "";
  auto [c, has] = in.boards->Board(m->id);
  return has ? c.local : "";
}

wire::TeamCandidates picker(const TopicInputs& in, const CandidateSet& set) {
  wire::TeamCandidates out;
  out.asked_at = set.asked_at;
  std::set<std::string> offered;
  for (const Candidate& c : set.repos) {
    // Just the comparison form is lower-cased; the row keeps the spelling the candidate came with.
    offered.insert(lowerTrim(c.remote));
    out.repos.push_back(wire::TeamCandidate{.remote = c.remote, .on_this_machine = seenHere(in, c.remote),
                                            .access = c.access, .app_installed = c.app_installed,
                                            .sentence = ""});
  }
  std::vector<std::string> extra;
  if (in.here) {
    for (const auto& [remote, here] : *in.here) {
      if (remote.empty() || offered.contains(lowerTrim(remote))) continue;
      extra.push_back(remote);
    }
  }
  // The stable sort below keeps this order among entries that candidateOrder holds equal, so the
  // result does not depend on how in.here is iterated.
  std::sort(extra.begin(), extra.end());
  for (const std::string& r : extra) {
    out.repos.push_back(wire::TeamCandidate{.remote = r, .on_this_machine = true, .access = "",
                                            .app_installed = false, .sentence = InstallAppOn(r)});
  }
  std::stable_sort(out.repos.begin(), out.repos.end(), candidateOrder);
  return out;
}

wire::TeamOverlap wireOverlap(const Overlap& o) {
  wire::TeamOverlap w;
  w.with = o.with;
  w.kind = o.kind;
  w.strength = o.strength;
  w.source = o.source;
  w.sentence = o.sentence;
  w.evidence = o.evidence;
  w.detail = o.detail;
  w.also = o.also;
  w.yours = wire::TeamOverlapYours{
      .side = {.agent = o.yours.agent, .task = o.yours.task, .path = o.yours.path}, .phrase = o.yours.phrase};
  w.theirs = wire::TeamOverlapSide{.agent = o.theirs.agent, .task = o.theirs.task, .path = o.theirs.path};
  // The link comes from the overlap itself, not from its reference, and is therefore left out when
  // there is no reference.
  if (o.ref) w.ref = wire::TeamRef{.kind = o.ref->kind, .repo = o.ref->repo, .id = o.ref->id, .url = o.url};
  return w;
}

wire::Team buildTeam(TopicInputs& in, const State& st, const Membership& m, std::string_view mode,
                     std::string_view lead) {
  const Time now = in.now;
  // 1.
  wire::Team t;
  t.id = m.id;
  t.name = m.name;
  t.role = m.role;
  // 2.
  Cached cached;
  bool has_entry = false;
  if (in.boards != nullptr) std::tie(cached, has_entry) = in.boards->Board(m.id);
  std::shared_ptr<const Board> merged = cached.merged;
  // An entry can hold a board without its merged form, which is then made here. The shared pointer
  // merged must live to the end of the function, because board below is a bare pointer into it and
  // the label callback uses that pointer too.
  if (cached.board && !merged) merged = std::make_shared<const Board>(mergeBoard(*cached.board));
  // The board is read where it is held, its rows never copied out.
  const Board* board = cached.board && merged ? merged.get() : nullptr;
  // 3.
  const bool dated = has_entry && !IsZero(cached.at);
  // Without an entry, or with a zero time, the age is zero and dated is false; dated also guards
  // last_board_at and the frozen record, so a zero time is not shown as a real one.
  const Duration board_age = dated ? now - cached.at : Duration::zero();
  // 4.
  std::map<std::string, std::string> visibility;
  if (board != nullptr) {
    t.members_total = board->MembersTotal();
    for (const BoardRepo& r : board->repos) visibility[r.remote] = r.visibility;
  }
  for (const std::string& r : m.repos) {
    // Looked up by the exact remote. A repository the board does not list, or any repository
    // before a board has arrived, gets an empty visibility.
    auto it = visibility.find(r);
    t.repos.push_back(wire::TeamRepo{.remote = r, .on_this_machine = seenHere(in, r),
                                     .visibility = it == visibility.end() ? "" : it->second});
  }
  // 5.
  Summary mine;
  if (in.sent != nullptr) {
    Sender::lastSend last = in.sent->LastSent(m.id);
    // When nothing has been sent, mine stays an empty Summary and the later steps run on it
    // unchanged. The panel below is read either way.
    if (last.found) {
      mine = std::move(last.summary);
      t.last_sent_at = last.at;
    }
    t.sent = in.sent->LastPanel(m.id);
  }
  if (const std::string note = plansNote(m.id, in.plan_copies_old, in.plan_copies_refused); !note.empty()) {
    for (wire::TeamSentBlock& b : t.sent.blocks) {
      // The note goes on the block named "plans"; a panel without that block does not show it.
      if (b.name == "plans") b.note = note;
    }
  }
  if (dated) t.last_board_at = cached.at;
  // 6.
  const bool solo = mode == kModeSolo;
  const bool frozen = solo || cached.frozen;
  // A page can be frozen without a date, for example in solo mode before any board. It then has no
  // frozen record, yet step 15 still leaves out the summary line and footer.
  if (frozen && dated) {
    t.frozen = wire::TeamFrozen{.at = cached.at,
                                .sentence = FrozenSentence(m.name, cached.at, LocalOffset(cached.at), now, solo)};
  }
  // 7.
  std::vector<Overlap> overlaps;
  if (board != nullptr) {
    overlaps = Overlaps(OverlapInputs{.mine = mine, .people = board->people, .me = st.login, .now = now,
                                      .mo = in.mo, .lead = std::string(lead)});
  }
  int64_t counted = 0;
  std::map<std::string, std::string> overlap_of;
  for (const Overlap& o : overlaps) {
    // Every overlap goes on the page, but the number in the summary line and footer takes just
    // those that Counted accepts.
    if (Counted(o)) ++counted;
    t.overlaps.push_back(wireOverlap(o));
    // Both sides must name a task, as the phrase is shown on the teammate's task row and quotes
    // yours. If two overlaps share a key, the later one replaces the earlier.
    if (!o.theirs.task.empty() && !o.yours.task.empty()) {
      overlap_of[rowKey(o.with, o.theirs.machine, o.theirs.task)] = TaskOverlapPhrase(o.yours.task);
    }
  }
  // 8.
  // The machines' labels, made at the first row that shows one.
  std::optional<std::map<std::string, std::string>> labels;
  // Captures labels by reference and returns a pointer into it, so labels has to outlive the calls
  // to buildPerson. Later calls reuse the map made by the first.
  const auto labels_of = [&labels, board]() -> const std::map<std::string, std::string>* {
    if (!labels) labels = macNames(board);
    return &*labels;
  };
  const std::map<std::string, MirroredIssue> issues = issuesByKey(m.id, in.issues);
  std::vector<std::string> suspended;
  if (board != nullptr) {
    personContext c{.now = now, .m = &m, .me_login = st.login, .overlap_of = &overlap_of, .macs = nullptr,
                    .macs_of = labels_of,
                    .issues = &issues, .ref = boardInstant(*board), .fetched = cached.at};
    t.people.reserve(board->people.size());
    for (const BoardPerson& p : board->people) {
      wire::TeamPerson row = buildPerson(c, p);
      // Read before the move on the next line takes row's contents. The names stay in board order,
      // since the sort comes later, and feed both the summary line and the footer's count.
      if (row.presence == "suspended") suspended.push_back(row.name);
      t.people.push_back(std::move(row));
    }
    // Sorted before the plans, the page lanes and the strip are built, because those steps receive
    // the people in this order.
    stableSortInPlace(t.people, signedInFirst);
    t.not_taken = notTakenRows(now, board->not_taken, issues, &m);
  }
  // 9.
  in.this_mac = thisMacOn(board, st.login, in.machine_id, mine);
  // 10.
  static const std::vector<gonePlan> kNoGone;
  // Needs in.this_mac from step 9, with no match passed on as an empty set. The section is moved
  // out below, while plans.links stays in place for steps 11 and 12.
  teammatePlansOut plans = teammatePlans(in, st, m, cached.board.get(), has_entry ? cached.gone : kNoGone,
                                         in.this_mac.value_or(MachineSet{}), t.people, false);
  t.teammate_plans = std::move(plans.section);
  // 11.
  teamPage(in, t, mine, overlaps, st.login, plans.links, frozen, cached.at);
  // 12.
  t.by_workspace = WorkspaceViews(in, m, t, mine, overlaps, st.login, plans.links, frozen, cached.at);
  for (auto& [key, view] : t.by_workspace) {
    Membership scoped = m;
    // The plans are built again for each view with a membership narrowed to its repositories. An
    // empty people list is passed, so the team's own rows stay out of this pass.
    scoped.repos = view.repositories;
    std::vector<wire::TeamPerson> no_people;
    view.teammate_plans = teammatePlans(in, st, scoped, cached.board.get(), has_entry ? cached.gone : kNoGone,
                                        in.this_mac.value_or(MachineSet{}), no_people, true)
                              .section;
  }
  // 13.
  if (t.not_taken.size() > kNotTakenShown) t.not_taken.resize(kNotTakenShown);
  // 14.
  t.status = TeamStatus(m.name, mode, !frozen, dated, board_age, cached.at, LocalOffset(cached.at));
  // 15.
  if (!frozen) {
    int64_t reporting = 0;
    for (const wire::TeamPerson& p : t.people) {
      // Online and away both count as reporting, the same test Topic applies for the service line.
      if (p.presence == "online" || p.presence == "away") ++reporting;
    }
    const int64_t roster = (board != nullptr && !board->people.empty()) ? board->MembersTotal()
                                                                        : static_cast<int64_t>(t.people.size());
    t.summary_line = SummaryLine(m.name, roster, reporting, counted, suspended);
    t.footer = Footer(m.name, counted, static_cast<int64_t>(suspended.size()), board_age);
  }
  // 16.
  if (!cached.local.empty()) {
    // A local refusal wins over the entry's other sentence, and either one replaces the status
    // worked out in step 14.
    t.status = cached.local;
  } else if (!cached.sentence.empty()) {
    t.status = cached.sentence;
  }
  return t;
}

wire::TeamTopic Topic(const TopicInputs& given) {
  // buildTeam writes this_mac, so it gets this copy and the caller's inputs stay as they were.
  TopicInputs in = given;
  static const State kEmpty;
  const State& st = in.state != nullptr ? *in.state : kEmpty;
  // 1.
  const std::string mode(st.TopicMode());
  // 2.
  wire::TeamTopic out;
  out.at = in.now;
  out.mode = mode;
  out.me = wire::TeamMe{.login = in.me.login, .name = in.me.name, .provenance = in.me.provenance};
  out.selected = st.selected;
  // 3.
  const std::vector<Membership>& teams = st.Teams();
  for (const Membership& m : teams) {
    out.teams.push_back(buildTeam(in, st, m, mode, teams.size() > 1 ? std::string_view(m.name) : ""));
    // The ids belong to the team just built; left in place, they would be visible to the early
    // steps of the next team.
    in.this_mac.reset();
  }
  // 4.
  out.overlaps_note = in.mo.note;
  // 5.
  const wire::Team* sel = nullptr;
  for (const wire::Team& t : out.teams) {
    // The same rule as in localRefusal, so the service line's counts and its refusal speak of the
    // same team.
    if (st.selected.empty() || t.id == st.selected) {
      sel = &t;
      break;
    }
  }
  // Counts people who are online or away, one for each however many machines they have.
  int64_t machines = 0;
  std::optional<int64_t> freshest;
  if (sel != nullptr) {
    for (const wire::TeamPerson& p : sel->people) {
      if (p.presence != "online" && p.presence != "away") continue;
      ++machines;
      // Keeps the smallest age: 40 s and then 15 s give 15 s. With nobody reporting it stays unset
      // and is passed on as 0 s.
      freshest = freshest ? std::min(*freshest, p.age_s) : p.age_s;
    }
  }
  // 6.
  out.service.host = st.Host();
  out.service.reachable = in.reachable;
  out.service.since = in.reachable_since;
  out.service.sentence = ServiceSentence(mode, in.reachable, machines, secondsOf(freshest.value_or(0)),
                                         in.reachable_since, LocalOffset(in.reachable_since), st.login,
                                         localRefusal(in, st));
  // 7.
  for (const Invitation& i : in.invites) {
    out.invites.push_back(wire::TeamInvite{.team = i.team, .from = i.from, .repos = i.repos, .access = i.access,
                                           .sentence = i.sentence, .code = i.code});
  }
  // 8.
  if (in.candidates) out.candidates = picker(in, *in.candidates);
  // 9.
  if (in.login != nullptr) {
    // Read once, so that the state, code and sentence on the page come from the same reading. An
    // empty or "idle" state leaves out.login unset.
    const LoginState ls = in.login->Read();
    if (!ls.state.empty() && ls.state != "idle") {
      out.login = wire::TeamLogin{.state = ls.state, .user_code = ls.user_code,
                                  .verification_uri = ls.verification_uri, .sentence = ls.sentence};
    }
  }
  return out;
}

}  // namespace kesh::team
