#include "topics/team/team.h"

namespace kesh::topics::team {

engine::Feature Declare() {
  engine::Feature f;
  f.name = "team";
  f.units = {{.topics = {"team"}}};
  f.edges = {{{"team"}, {"scopes"}, {"#team_plans_waiting"}}};
  f.marks = {
      {{"out.forge"}, {{"team", ""}}},
  };
  return f;
}

}  // namespace kesh::topics::team
