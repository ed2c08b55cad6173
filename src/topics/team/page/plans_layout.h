#pragma once
// What the app shows of the teammates' plans section once every person's
// group holds its ordered rows: hides, each person's list, whether the team
// is large enough to list only plans in motion, the count line, the person
// picker, the folding of people after the tenth, the "Most recent" list and
// the hidden-rows and only-my-repositories controls.
//
// Lives for one build of the section, on the thread that builds it; not
// safe for concurrent use (the repository test remembers its answers).

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/time.h"
#include "topics/team/page/plans.h"
#include "team/topic_inputs.h"
#include "team/state.h"
#include "wire/team_sections.h"

namespace kesh::team {

// Whether a repository id is this person's.
using repoTest = std::function<bool(std::string_view)>;

// On this machine, else among the team repositories the owner's "ws:"
// workspaces hold.
repoTest mineRepos(const Membership& m, const TopicInputs& in);

struct planLayout {
  const planReader& r;
  const State& st;
  const Membership& m;
  const std::map<std::string, Time>& changed;  // row id to its ChangedAt
  repoTest mine;

  // Lays the section out; gives every row by id.
  rowsByID apply(wire::TeammatePlans& section);

 private:
  bool me(const wire::TeamPlanGroup& g) const { return g.login == st.login; }
  bool passes(const wire::TeamPlanRow& row);
  void markHides();
  void groupLists();
  void countLine();
  void picker();
  void foldPeople();
  void recent();
  void filterLines();

 public:
  // Working state of one apply (public only so the record stays an
  // aggregate).
  wire::TeammatePlans* out_ = nullptr;
  std::vector<std::string> hidden_;
  bool offered_ = false;
  bool filter_on_ = false;
  bool large_ = false;
  int64_t teammates_ = 0;
  int64_t people_ = 0;
  int64_t shown_people_ = 0;
  int64_t plans_ = 0;
  rowsByID by_row_;
};

}  // namespace kesh::team
