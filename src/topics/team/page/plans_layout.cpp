/*
 * Decides what of the sorted section is listed, folded or counted, in passes over the same groups
 * that hand results on through the record's fields. Hides come first, because they settle who
 * counts as a teammate with plans and so whether the team is large. The lists follow from that and
 * from the repository filter, and the count line, picker and folds read the lists. Rows themselves
 * stay in their groups; what changes is their hidden flag, their lines and the id lists beside
 * them.
 */
#include "topics/team/page/plans_layout.h"

#include <set>

#include "team/pulled/order.h"
#include "team/words.h"
#include "work/core/repository.h"

namespace kesh::team {

// The tester is held by a shared pointer so that copies of the returned function share one set of
// remembered answers. It is given the address of in.here, so in should outlive the function.
repoTest mineRepos(const Membership& m, const TopicInputs& in) {
  std::vector<std::string> ids;
  for (const WorkspaceScope& w : in.workspaces) {
    if (!w.key.starts_with("ws:")) continue;
    ids.insert(ids.end(), w.repositories.begin(), w.repositories.end());
  }
  auto test = std::make_shared<MineRepos>(in.here ? &*in.here : nullptr, scopeFor(m, ids).first.keys);
  return [test](std::string_view repo) { return (*test)(repo); };
}

// A row marked "seal" gets through even from a repository that is not this person's, so the filter
// cannot conceal something waiting on them.
bool planLayout::passes(const wire::TeamPlanRow& row) {
  return !filter_on_ || row.mark == "seal" || mine(row.plan.repository);
}

// The order matters: markHides sets filter_on_ and large_, which groupLists needs, and groupLists
// fills by_row_ and the totals for the steps after it. The row map is moved out and the totals are
// not reset, so a record serves one apply.
rowsByID planLayout::apply(wire::TeammatePlans& section) {
  out_ = &section;
  markHides();
  groupLists();
  countLine();
  picker();
  foldPeople();
  recent();
  filterLines();
  return std::move(by_row_);
}

void planLayout::markHides() {
  std::map<std::string, const HiddenPlan*> hides;
  for (const HiddenPlan& h : st.hidden_plans) hides.emplace(h.row, &h);
  for (wire::TeamPlanGroup& g : out_->groups) {
    for (wire::TeamPlanRow& row : g.rows) {
      if (const auto it = hides.find(row.row); it != hides.end()) {
        // A wait on the reader beats the hide, and the row says why it is back. A hide with
        // back_at set has lapsed and leaves the row as it was.
        if (row.mark == "seal") {
          row.back_line = "hidden · back because it waits on you";
        } else if (!it->second->back_at) {
          row.hidden = true;
          hidden_.push_back(row.row);
        }
      }
      // One visible row outside this person's repositories is enough to offer the filter; hidden
      // rows do not count.
      if (!row.hidden && !mine(row.plan.repository)) offered_ = true;
    }
  }
  filter_on_ = offered_ && st.plans_mine;
  // Counts people other than the reader with at least one visible row, before the filter, so
  // switching the filter cannot turn a large team into a small one. Three teammates are not large,
  // four are.
  for (const wire::TeamPlanGroup& g : out_->groups) {
    if (me(g)) continue;
    for (const wire::TeamPlanRow& row : g.rows) {
      if (!row.hidden) {
        ++teammates_;
        break;
      }
    }
  }
  large_ = teammates_ > 3;
}

void planLayout::groupLists() {
  for (wire::TeamPlanGroup& g : out_->groups) {
    g.plans.clear();
    bool eligible_any = false;
    for (const wire::TeamPlanRow& row : g.rows) {
      // Copied after markHides, so the copies carry the hidden flag and back line.
      by_row_[row.row] = row;
      // In a large team only plans in motion are eligible. Three people with one plan in motion
      // and one done list 6 plans; a fourth with two in motion makes the team large, and the total
      // becomes 3 + 2 = 5.
      const bool eligible = !row.hidden && (!large_ || row.plan.state == "in_motion");
      if (!eligible) continue;
      eligible_any = true;
      if (passes(row)) g.plans.push_back(row.row);
    }
    const int64_t listed = static_cast<int64_t>(g.plans.size());
    if (!me(g)) {
      // people_ counts before the filter and shown_people_ after it, which gives "0 of 1 person"
      // when the sole teammate's plan is filtered out. The reader is in neither, though their
      // plans do add to plans_.
      if (eligible_any) ++people_;
      if (listed > 0) ++shown_people_;
    }
    plans_ += listed;
    if (large_) {
      g.line = PlanGroupActiveLine(g.name, listed);
    } else {
      g.line = g.name;
      if (listed != 0) g.line += " · " + plural(listed, "plan");
    }
    auto [shown, more] = personFold(g.plans, by_row_, 3, r.nameOf(g.login), me(g),
                                    [](int64_t n, std::string_view name, bool mine) {
                                      return PlansMoreFrom(n, name, mine);
                                    });
    g.shown = std::move(shown);
    g.more = std::move(more);
  }
}

void planLayout::countLine() {
  out_->count = plans_;
  if (filter_on_) {
    out_->count_line = PlansCountLineOf(shown_people_, people_, plans_);
  } else if (people_ > 0) {
    out_->count_line = PlansCountLine(people_, plans_);
  }
  if (large_) {
    out_->by_person_label = "Active, by person";
  } else if (teammates_ >= 2) {
    out_->by_person_label = "By person";
  }
}

void planLayout::picker() {
  if (teammates_ < 2) return;
  out_->picker = wire::TeamPlansPicker{.label = "Person",
                                       .everyone = "Everyone",
                                       .find = "Find a person",
                                       .back = "‹ everyone"};
  for (wire::TeamPlanGroup& g : out_->groups) {
    if (me(g)) continue;
    int64_t active = 0;
    // Every id in g.plans was stored in by_row_ by groupLists, so at() finds it here and in
    // foldPeople.
    for (const std::string& id : g.plans)
      if (by_row_.at(id).plan.state == "in_motion") ++active;
    if (active == 0) continue;
    g.picker_line = PlansActive(active);
    g.picked_line =
        PlansCountLineOf(1, shown_people_, static_cast<int64_t>(g.plans.size()));
  }
}

void planLayout::foldPeople() {
  int64_t nth = 0, people = 0, rows = 0, seal = 0;
  for (wire::TeamPlanGroup& g : out_->groups) {
    // The reader and people with an empty list take no place among the ten, so with twelve listed
    // teammates the last two in group order fold.
    if (me(g) || g.plans.empty()) continue;
    if (++nth <= 10) continue;
    g.folded = true;
    ++people;
    rows += static_cast<int64_t>(g.plans.size());
    for (const std::string& id : g.plans)
      if (by_row_.at(id).mark == "seal") ++seal;
  }
  if (people == 0) return;
  out_->more_people = wire::PlanFold{.count = people,
                                     .sentence = PlansMorePeople(people, large_),
                                     .detail = PlansMorePeopleDetail(rows, seal),
                                     .fold = std::string(PlansPeopleFold())};
}

void planLayout::recent() {
  if (!large_) return;
  std::vector<RecentKey> rows;
  for (const wire::TeamPlanGroup& g : out_->groups) {
    for (const wire::TeamPlanRow& row : g.rows) {
      // Works from the rows and not from g.plans, so finished plans can appear here although a
      // large team's lists leave them out.
      if (row.hidden || !passes(row)) continue;
      const auto c = changed.find(row.row);
      rows.push_back({.seal = row.mark == "seal",
                      .changed = c == changed.end() ? Time{} : c->second,
                      .row = row.row});
    }
  }
  wire::TeamPlansRecent rec{.label = "Most recent", .rows = {}};
  for (const RecentKey& k : mostRecent(std::move(rows))) rec.rows.push_back(k.row);
  out_->recent = std::move(rec);
}

void planLayout::filterLines() {
  if (!hidden_.empty()) {
    const int64_t n = static_cast<int64_t>(hidden_.size());
    out_->hidden = wire::TeamPlansHidden{.count = n,
                                         .sentence = PlansHidden(n),
                                         .show = "show",
                                         .hide_again = "hide again",
                                         .rows = hidden_};
  }
  // The hidden-rows control above does not depend on the filter being offered.
  if (!offered_) return;
  wire::TeamPlansFilter f{.label = "Only plans in my repositories",
                          .on = filter_on_,
                          .show_all = "Show all"};
  if (filter_on_) {
    if (shown_people_ > 0) {
      std::vector<std::string> names;
      for (const std::string& repo : m.repos)
        if (mine(repo)) names.push_back(work::ShortRepositoryName(repo, m.repos));
      // Whoever is shown was also eligible, so the difference cannot be negative.
      f.end_line = PlansFilterEndLine(names, people_ - shown_people_);
    } else {
      f.empty_line = "None of your teammates' plans are in your repositories.";
    }
  }
  out_->filter = std::move(f);
}

}  // namespace kesh::team
