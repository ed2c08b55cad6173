#include "teamsvc/routes.h"

namespace kesh::teamsvc {

// The operations of sign-in, teams, invitations, member actions, check-ins
// and plan copies add their rows here as they are built.
const RouteTable& BuiltRoutes() {
  static const RouteTable table;
  return table;
}

}  // namespace kesh::teamsvc
