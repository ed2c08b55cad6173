#pragma once
// The team topic: the desktop app's team page built from one TopicInputs.
// The service line, invitations, the repository picker, a sign-in under
// way, and one page per team (live, or frozen at its board's time).
//
// Pure functions of the inputs; they read the sender and the puller only
// through their locked calls and write nothing. Safe for concurrent use.

#include <string>
#include <string_view>

#include "topics/team/page/overlaps.h"
#include "team/topic_inputs.h"
#include "team/state.h"
#include "wire/topics_team.h"

namespace kesh::team {

// The whole page. Cannot fail: missing pieces give empty values.
wire::TeamTopic Topic(const TopicInputs& in);
// One team's page; lead is the team's name when the person is on more
// than one team, else empty.
wire::Team buildTeam(TopicInputs& in, const State& st, const Membership& m, std::string_view mode,
                     std::string_view lead);
// This machine's own refusal for the selected team (the first when none
// is selected); empty when there is none.
std::string localRefusal(const TopicInputs& in, const State& st);
// The repository picker: offered candidates, then this machine's remotes
// not offered, here first, then by remote lower-cased.
wire::TeamCandidates picker(const TopicInputs& in, const CandidateSet& set);
// An overlap's wire record; the teammate's phrase, both machines and a
// reference's source stay on this machine.
wire::TeamOverlap wireOverlap(const Overlap& o);

}  // namespace kesh::team
