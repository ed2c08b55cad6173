#include "team/words.h"

#include <string>
#include <vector>

#include "team/internal/words_internal.h"

namespace kesh::team {

std::string groupLine(std::string_view name, int64_t n, std::string_view what) {
  if (n == 0) return std::string(name);
  return internal::Cat({name, " · ", what});
}

std::string PlansActive(int64_t n) { return std::to_string(n) + " active"; }

std::string PlanGroupActiveLine(std::string_view name, int64_t n) {
  return groupLine(name, n, PlansActive(n));
}

std::string PlansCountLine(int64_t people, int64_t plans) {
  return internal::Cat({plural(people, "person"), " · ", plural(plans, "plan")});
}

std::string PlansCountLineOf(int64_t shown, int64_t people, int64_t plans) {
  if (shown == 0) return "0 of " + plural(people, "person");
  return internal::Cat({std::to_string(shown), " of ", PlansCountLine(people, plans)});
}

std::string whose(std::string_view name, bool mine) {
  if (mine) return "your";
  return internal::Cat({name, "'s"});
}

std::string planFromWhom(std::string_view name, bool mine) {
  if (mine) return "of your plans";
  return internal::Cat({"from ", name});
}

std::string PlansMoreFrom(int64_t n, std::string_view name, bool mine) {
  return internal::Cat({std::to_string(n), " more ", planFromWhom(name, mine)});
}

std::string PlansShowRecent(std::string_view name, bool mine, int64_t n) {
  return internal::Cat({"Show ", whose(name, mine), " ", std::to_string(n), " most recent"});
}

std::string PlansMoreOf(int64_t n, std::string_view name, bool mine) {
  return internal::Cat({std::to_string(n), " more of ", whose(name, mine), " plans"});
}

std::string PlansMorePeople(int64_t n, bool active) {
  return internal::Cat({plural(n, "more person"), " with ", active ? "active plans" : "plans"});
}

std::string PlansMorePeopleDetail(int64_t plans, int64_t waiting) {
  std::string out = plural(plans, "plan");
  if (waiting == 0) {
    out += " · none waits on you";
  } else if (waiting == 1) {
    out += " · 1 waits on you";
  } else {
    out += internal::Cat({" · ", std::to_string(waiting), " wait on you"});
  }
  return out;
}

std::string_view PlansPeopleFold() {
  static const std::string kText =
      internal::Cat({"Show the ", std::to_string(kPlansPeopleShown), " most recent people"});
  return kText;
}

std::string PlansHidden(int64_t n) { return std::to_string(n) + " hidden"; }

std::string PlansFilterEndLine(const std::vector<std::string>& repos, int64_t elsewhere) {
  std::string out = internal::Cat(
      {"Only plans in ", repos.empty() ? std::string("your repositories") : commas(repos), "."});
  if (elsewhere == 1) {
    out += " 1 more person has plans elsewhere.";
  } else if (elsewhere >= 2) {
    out += internal::Cat({" ", std::to_string(elsewhere), " more people have plans elsewhere."});
  }
  return out;
}

std::string PlanWaitingLine(std::string_view owner, std::string_view title) {
  return internal::Cat({"in ", owner, "'s plan \u201c", title, "\u201d"});
}

}  // namespace kesh::team
