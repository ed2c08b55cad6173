#pragma once
// A team page narrowed to each workspace that holds one of the team's
// repositories: the page rows again over the rows of the page's people in
// the workspace, with each person's root tasks, idle fold and work cell.
//
// Pure; nothing fails.

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "topics/team/page/overlaps.h"
#include "team/topic_inputs.h"
#include "team/state.h"
#include "team/summary.h"
#include "wire/topics_team.h"

namespace kesh::team {

// A person's root-task rows in the scope, each machine label kept only
// where the scope still shows its task from two machines.
std::vector<wire::TeamRootTask> scopedTasks(const wire::TeamPerson& p, const repoScope& scope);

// The views by workspace key; empty when there are no workspaces or the
// whole page has no people. whole holds its full not-taken list.
std::map<std::string, wire::TeamWorkspaceView> WorkspaceViews(
    const TopicInputs& in, const Membership& m, const wire::Team& whole, const Summary& mine,
    const std::vector<Overlap>& overlaps, std::string_view me_login,
    const std::map<std::string, wire::TeamWaitingPlan>& plan_links, bool frozen, Time frozen_at);

}  // namespace kesh::team
