/*
 * Completes a team page and words some of its notes: rows get repository tags, idle rows are
 * counted overall and per login, and overlaps between two ready tasks become queued conflicts.
 * Both queuedConflicts overloads give conflictsOver a way to reach a person's rows; it indexes the
 * pairs the overlaps name, fills them from the rows, then walks the overlaps in order to build the
 * result. The index holds string views and row pointers into its inputs, so those must stay
 * unchanged during the call.
 */
#include "topics/team/page/finish.h"

#include <algorithm>
#include <cstddef>
#include <functional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>

#include "forge/pr_address.h"
#include "outputs/state/references.h"
#include "platform/words.h"
#include "team/internal/words_internal.h"
#include "team/words.h"
#include "work/core/repository.h"

namespace kesh::team {

namespace {

// Works for any row type with string repo and tag fields; a row without a repo gets an empty tag,
// which also clears an earlier one.
template <class Rows>
void tagAll(Rows& rows, const work::KnownNames& known) {
  for (auto& row : rows) {
    row.tag = row.repo.empty() ? std::string() : work::ShortRepositoryNameAmong(row.repo, known);
  }
}

// A teammate's row an overlap names, found under (login, task id).
struct wantedRow {
  std::string_view login;
  std::string_view task;
  const wire::TeamRootTask* row = nullptr;
  bool operator==(const wantedRow& o) const { return login == o.login && task == o.task; }
  // row takes no part in comparing, so sorting and dropping repeats go by the (login, task) pair;
  // both happen before any row is set.
  bool operator<(const wantedRow& o) const {
    return login != o.login ? login < o.login : task < o.task;
  }
};

const std::string& summaryOr(const std::string& summary, const std::string& title) {
  return summary.empty() ? title : summary;
}

}  // namespace

void tagRows(wire::Team& page, const std::vector<std::string>& remotes) {
  // One remote leaves nothing to tell apart, so the rows' tag fields stay as they were.
  if (remotes.size() < 2) return;
  const work::KnownNames known = work::KnownNamesOf(remotes);
  tagAll(page.waiting_on_you, known);
  tagAll(page.landed, known);
  tagAll(page.in_motion, known);
  tagAll(page.asked_elsewhere, known);
  tagAll(page.idle, known);
  tagAll(page.not_taken, known);
}

std::string IdleFoldLabel(int64_t n) {
  if (n <= 0) return "";
  return std::to_string(n) + " idle";
}

void idleFolds(wire::Team& page) {
  page.idle_fold = IdleFoldLabel(static_cast<int64_t>(page.idle.size()));
  std::unordered_map<std::string_view, int64_t> per_login;
  per_login.reserve(page.idle.size());
  for (const wire::TeamIdle& row : page.idle) ++per_login[row.login];
  for (wire::TeamPerson& p : page.people) {
    const auto it = per_login.find(p.login);
    p.idle_fold = IdleFoldLabel(it == per_login.end() ? 0 : it->second);
  }
}

namespace {

// rowsOf(i) is the root-task rows of people[i].
template <class RowsOf>
std::vector<wire::TeamQueuedConflict> conflictsOver(std::span<const wire::TeamPerson> people, RowsOf rowsOfPerson,
                                                    const std::vector<Overlap>& overlaps, Time now,
                                                    const Summary& mine) {
  std::vector<wire::TeamQueuedConflict> out;
  if (overlaps.empty()) return out;
  // The index holds only the (login, task) pairs the overlaps name, in one
  // run per login, looked up once per person: every row is read at most
  // once, and a page of many rows and few overlaps never indexes the rows it
  // does not need. Runs are laid out by counting, not by sorting the pairs.
  struct loginRun {
    size_t first = 0;
    size_t last = 0;
    size_t open = 0;
  };
  std::unordered_map<std::string_view, loginRun> by_login;
  by_login.reserve(overlaps.size());
  // last has three uses in turn: the count here, the write position while wanted is filled, then
  // the run's end. Overlaps with ana, bo and ana count ana 2 and bo 1; if ana is visited first,
  // ana gets slots [0, 2) and bo [2, 3). The map's order does not matter, since a run needs only
  // its own slots.
  for (const Overlap& o : overlaps) ++by_login[o.with].last;
  size_t at = 0;
  for (auto& [login, run] : by_login) {
    run.first = at;
    at += run.last;
    run.last = run.first;
  }
  std::vector<wantedRow> wanted(overlaps.size());
  for (const Overlap& o : overlaps) {
    loginRun& run = by_login[o.with];
    wanted[run.last++] = {o.with, o.theirs.task};
  }
  // A run's tasks sorted and each named once; the run's end moves in over
  // the repeats it drops.
  for (auto& [login, run] : by_login) {
    const auto first = wanted.begin() + static_cast<std::ptrdiff_t>(run.first);
    auto last = wanted.begin() + static_cast<std::ptrdiff_t>(run.last);
    if (run.last - run.first > 1) {
      std::sort(first, last);
      last = std::unique(first, last);
    }
    run.last = run.first + static_cast<size_t>(last - first);
    // Pairs still without a row. If both of ana's overlaps name T-1, the run shrinks to [0, 1) and
    // open is 1. With the repeat kept, open would never reach 0 and all of ana's rows would be
    // read.
    run.open = run.last - run.first;
  }
  const auto rowsOf = [&](const loginRun& run) {
    return std::span(wanted).subspan(run.first, run.last - run.first);
  };
  // The pair among one login's run for a task.
  const auto pair = [](std::span<wantedRow> rows, std::string_view task) -> wantedRow* {
    // Short runs are scanned, longer ones searched by halves. Comparing the task alone is enough
    // because a run holds a single login, so sorting by (login, task) left it in task order.
    if (rows.size() <= 8) {
      for (wantedRow& r : rows)
        if (r.task == task) return &r;
      return nullptr;
    }
    const auto by_task = [](const wantedRow& r, std::string_view t) { return r.task < t; };
    const auto w = std::lower_bound(rows.begin(), rows.end(), task, by_task);
    return w != rows.end() && w->task == task ? &*w : nullptr;
  };
  for (size_t i = 0; i < people.size(); ++i) {
    const auto it = by_login.find(people[i].login);
    if (it == by_login.end()) continue;
    loginRun& run = it->second;
    const std::span<wantedRow> rows = rowsOf(run);
    // Bound by reference to the caller's vector, not a copy: the row pointers stored below are
    // read after this loop ends.
    const std::vector<wire::TeamRootTask>& tasks = rowsOfPerson(i);
    // The first row under a (login, task) pair stands, as in page order; a
    // login's rows are read only until every pair of it is found.
    for (auto t = tasks.begin(); run.open > 0 && t != tasks.end(); ++t) {
      if (wantedRow* w = pair(rows, t->id); w != nullptr && w->row == nullptr) {
        w->row = &*t;
        --run.open;
      }
    }
  }
  std::unordered_map<std::string_view, const SummaryTask*> yours;
  yours.reserve(mine.root_tasks.size());
  for (const SummaryTask& t : mine.root_tasks) yours.try_emplace(t.id, &t);

  out.reserve(overlaps.size());
  for (const Overlap& o : overlaps) {
    const auto run = by_login.find(o.with);
    const wantedRow* their =
        run == by_login.end() ? nullptr : pair(rowsOf(run->second), o.theirs.task);
    // An overlap counts only if a row was found and both sides are ready; their state comes from
    // the page row, yours from mine.
    if (their == nullptr || their->row == nullptr || their->row->state != "ready") continue;
    const auto own = yours.find(o.yours.task);
    if (own == yours.end() || own->second->state != "ready") continue;
    // The teammate's path is preferred, yours fills in when it is empty, and an overlap with
    // neither yields no conflict.
    const std::string& path = o.theirs.path.empty() ? o.yours.path : o.theirs.path;
    if (path.empty()) continue;

    const SummaryTask& y = *own->second;
    const wire::TeamRootTask& t = *their->row;
    wire::TeamQueuedConflict c;
    c.yours.task = y.id;
    c.yours.summary = summaryOr(y.summary, y.title);
    c.yours.age_s = ageSeconds(now, y.since);
    c.yours.meta = ConflictSideMeta(y.id, "yours", y.state, internal::Seconds(c.yours.age_s));
    c.theirs.task = t.id;
    c.theirs.login = o.with;
    c.theirs.summary = summaryOr(t.summary, t.title);
    c.theirs.age_s = t.age_s;
    c.theirs.meta = ConflictSideMeta(t.id, o.with, t.state, internal::Seconds(t.age_s));
    c.path = path;
    out.push_back(std::move(c));
  }
  return out;
}

}  // namespace

std::vector<wire::TeamQueuedConflict> queuedConflicts(const wire::Team& page,
                                                      const std::vector<Overlap>& overlaps,
                                                      Time now, const Summary& mine) {
  const std::span<const wire::TeamPerson> people(page.people);
  return conflictsOver(
      people, [&](size_t i) -> const std::vector<wire::TeamRootTask>& { return people[i].root_tasks; }, overlaps,
      now, mine);
}

std::vector<wire::TeamQueuedConflict> queuedConflicts(std::span<const wire::TeamPerson> people,
                                                      std::span<const std::vector<wire::TeamRootTask>> rows,
                                                      const std::vector<Overlap>& overlaps, Time now,
                                                      const Summary& mine) {
  // Static because the lambda returns a reference that must stay valid after it returns; people
  // past the end of rows read as having no tasks.
  static const std::vector<wire::TeamRootTask> kNoRows;
  return conflictsOver(
      people,
      [&](size_t i) -> const std::vector<wire::TeamRootTask>& { return i < rows.size() ? rows[i] : kNoRows; },
      overlaps, now, mine);
}

MergedPR mergedHere(const std::vector<std::string>& urls, const PRStates& prs, Time now) {
  for (const std::string& url : urls) {
    // prs is looked up by the normalised address, so its keys must be in that form, while the
    // result keeps url as given. The first merged entry in urls order wins, even if a later one
    // merged more recently.
    const auto it = prs.find(outputs::Normalise(url));
    if (it == prs.end() || it->second.state != "merged") continue;
    MergedPR m;
    m.label = prLabel(url);
    m.url = url;
    m.merged = true;
    const Time at = it->second.at;
    // A zero time, or one not before now, leaves age unset, as there is no elapsed span to show.
    if (!IsZero(at) && at < now) m.age = internal::Elapsed(at, now);
    return m;
  }
  return {};
}

std::string prLabel(std::string_view address) {
  std::string n = outputs::PRNumberOfURL(address);
  if (n.empty()) n = outputs::BarePRNumber(address);
  if (n.empty()) return "";
  return "#" + n;
}

std::string plansNote(std::string_view team_id, const TeamFlags& plan_copies_old,
                      const TeamCounts& plan_copies_refused) {
  const std::string id(team_id);
  // The flag outranks refusals: a team with it true and 3 copies refused gets this note alone. An
  // entry stored as false counts as absent.
  if (const auto old = plan_copies_old.find(id); old != plan_copies_old.end() && old->second) {
    return internal::Cat({"the team service keeps no plan copies yet, so teammates see these rows "
                          "but cannot open the plans; ",
                          platform::kWords.this_machine, " offers them again hourly"});
  }
  const auto refused = plan_copies_refused.find(id);
  return PlansCopiesRefusedNote(refused == plan_copies_refused.end() ? 0 : refused->second);
}

std::string PlansCopiesRefusedNote(int64_t n) {
  if (n <= 0) return "";
  const std::string_view here = platform::kWords.this_machine;
  if (n == 1) {
    return internal::Cat({"the team service refused 1 plan copy, so teammates see its row but "
                          "cannot open it; ",
                          here, " offers it again when it changes, or hourly"});
  }
  return internal::Cat({"the team service refused ", std::to_string(n),
                        " plan copies, so teammates see their rows but cannot open them; ", here,
                        " offers them again when they change, or hourly"});
}

}  // namespace kesh::team
