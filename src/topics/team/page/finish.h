#pragma once
// Finishing operations of one team page: what the rows alone do not carry.
// The page builder runs them after the rows are built, in this order:
// mergedHere while the landed rows are made, then idleFolds, then
// queuedConflicts; a workspace view calls tagRows on its own page before it
// cuts the not-taken rows; plansNote once per team for the sent panel.
//
// Pure functions of the page under construction and the values passed; they
// read no file, call no service and keep nothing between calls. The page is
// owned by the one build that calls them.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/time.h"
#include "topics/team/page/overlaps.h"
#include "team/topic_inputs.h"
#include "team/summary.h"
#include "wire/topics_team.h"

namespace kesh::team {

// Sets the Tag of every waiting-on-you, landed, in-motion, asked-elsewhere,
// idle and not-taken row of the page to the short repository name of its
// Repo among the scope's remotes (empty for an empty Repo). A scope of
// fewer than two repositories tags nothing.
void tagRows(wire::Team& page, const std::vector<std::string>& remotes);

// "3 idle"; empty for n <= 0.
std::string IdleFoldLabel(int64_t n);
// The page's idle fold over all its idle rows, and each person's over the
// idle rows of their login.
void idleFolds(wire::Team& page);

// The places where a ready task of this person (from `mine`, the summary
// this machine last sent) and a ready root-task row of a teammate on the
// page touch the same path, at most one per overlap, in the overlaps' order.
std::vector<wire::TeamQueuedConflict> queuedConflicts(const wire::Team& page,
                                                      const std::vector<Overlap>& overlaps,
                                                      Time now, const Summary& mine);
// The same over people whose root-task rows are given beside them: rows[i]
// stands for people[i]'s (none past its end).
std::vector<wire::TeamQueuedConflict> queuedConflicts(std::span<const wire::TeamPerson> people,
                                                      std::span<const std::vector<wire::TeamRootTask>> rows,
                                                      const std::vector<Overlap>& overlaps, Time now,
                                                      const Summary& mine);

// A landed row's pull request as this machine has seen it merged.
struct MergedPR {
  std::string label;  // prLabel of the address as the row gives it
  std::string url;    // the address as the row gives it
  Duration age{};     // since the merge; 0 when unknown or in the future
  bool merged = false;
  friend bool operator==(const MergedPR&, const MergedPR&) = default;
};
// The first of urls whose normalised address `prs` holds as "merged";
// nothing (all empty) when none is.
MergedPR mergedHere(const std::vector<std::string>& urls, const PRStates& prs, Time now);
// "#12" for a pull request's address or a bare "#12" / "12"; empty when
// neither gives a number.
std::string prLabel(std::string_view address);

// The note on the sent panel's plans block when the team service keeps no
// plan copies for the team (plan_copies_old) or refused some within the
// hour (plan_copies_refused); empty otherwise.
std::string plansNote(std::string_view team_id, const TeamFlags& plan_copies_old,
                      const TeamCounts& plan_copies_refused);
// The refusal sentence for n copies; empty for n <= 0.
std::string PlansCopiesRefusedNote(int64_t n);

}  // namespace kesh::team
