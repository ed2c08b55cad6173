#pragma once
// The page-level rows of one team page, derived from its people: what waits
// on this person, what was asked of someone else, agents in motion and idle,
// what landed in the last day, queued conflicts, the strip, the lead
// sentence and one filtered view per person.
//
// Pure; fills the page it is given. Cannot fail.

#include <map>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "topics/team/page/overlaps.h"
#include "team/topic_inputs.h"
#include "team/summary.h"
#include "wire/topics_team.h"

namespace kesh::team {

// A completed row older than this (whole seconds) has left the landed lane.
inline constexpr int64_t kLandedWindowS = 86400;

// Whether a row of this repository lies in the scope; every row does in a
// scope of every repository, a row of no repository in no other.
bool rowInScope(const repoScope& scope, std::string_view repo);

// What a workspace view reads of each person: the rows in its scope, with
// the machine labels of questions and completed rows judged again on those
// rows alone.
struct viewRows {
  const repoScope* scope = nullptr;  // null: every row, its label as it stands
  // Each person's root-task rows in the scope, their labels judged again,
  // in the people's order (none past its end).
  std::span<const std::vector<wire::TeamRootTask>> root_tasks;
};

// Fills the page's waiting-on-you, asked-elsewhere, in-motion, idle and
// landed rows from people (view: null for the whole page), its needs_you
// and asked_elsewhere_label.
void pageLanes(const TopicInputs& in, std::span<const wire::TeamPerson> people, wire::Team& out,
               const std::vector<Overlap>& overlaps, std::string_view me_login,
               const std::map<std::string, wire::TeamWaitingPlan>& plan_links, const viewRows* view);
// The lead sentence over the page's lanes.
std::string pageLead(const wire::Team& page, bool frozen, Time frozen_at);

// out holds its people and not-taken rows; frozen_at is when the page's
// board arrived (zero when none did).
void teamPage(const TopicInputs& in, wire::Team& out, const Summary& mine, const std::vector<Overlap>& overlaps,
              std::string_view me_login, const std::map<std::string, wire::TeamWaitingPlan>& plan_links,
              bool frozen, Time frozen_at);

}  // namespace kesh::team
