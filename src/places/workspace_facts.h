#pragma once
// The words and small facts shown about repositories on the workspaces and
// onboarding screens: how long ago work was seen and when those words next
// change, where a repository shared by several workspaces lands, the fixed
// sentences with their counts, and the onboarding lead, candidate facts,
// next step and done record. Pure functions, safe for concurrent use.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"
#include "places/helpers.h"
#include "places/rows.h"
#include "places/workspace_setup.h"
#include "wire/topics_workspaces.h"

namespace kesh::places {

// "just now", "<m> min ago", "<h> h ago", "1 day ago", "<d> days ago".
std::string AgoWords(Time t, Time now);
// "not on this Mac", "work " + age, "kept" or "no work yet".
std::string MemberFact(bool not_here, bool kept, Time last, Time now);
// When MemberFact next reads differently by the clock alone; zero for never.
Time FactNextFlip(bool not_here, bool kept, Time last, Time now);
// The soonest such moment over the onboarding candidates; zero for never.
Time CandidatesNextFlip(const wire::Onboard* topic, Time now);

// Workspace position -> repository key -> the keys of the other kept
// workspaces that hold it too, for the workspace the repository lands in.
using Landing = std::map<int, std::map<std::string, std::vector<std::string>, std::less<>>>;
Landing OverlapLanding(const std::vector<WorkspaceDef>& workspaces);

std::string SetupLine(const std::vector<SetupGroup>& groups);
std::string SetupGroupSentence(std::string_view evidence, std::string_view source);
std::string EditLead(size_t kept_workspaces, bool has_unplaced);

// The repos part's lead over the candidates' shown paths; empty for none.
std::string OnboardLead(const std::vector<std::string>& paths);

using PathIDFn = std::function<std::string(const std::string& path)>;

// Sets each candidate's fact and, when path_id gives an id, its team tag.
void OnboardCandidateFacts(std::vector<wire::OnboardCandidate>& candidates, bool asked, Time now,
                           const PathIDFn& path_id, const std::vector<WorkspaceTeamDef>& teams);

// One plan as the plans read gives it.
struct PlanView {
  std::string State;
  std::string Repository;
};
// The plans read for a build; a non-empty note says why they could not be read.
struct PlanRead {
  std::vector<PlanView> Plans;
  std::string Note;
};

// What the onboarding pick knows of one picked path.
struct PickFact {
  int64_t Declared = 0;
  std::string ID;
};

struct SetupNextInputs {
  const wire::OnboardRepos* repos = nullptr;
  const PlanRead* plans = nullptr;  // none: the plans are not known
  std::map<std::string, std::string> pathIDs;  // checkout path -> repository id
  std::vector<std::string> picked;
  std::map<std::string, PickFact> pickFacts;
};

// The step that sets up a selected or picked repository, or none.
std::optional<wire::OnboardNext> OnboardSetupNext(const SetupNextInputs& in);

// None while no workspace is kept.
std::optional<wire::OnboardDone> OnboardDone(const std::vector<WorkspaceDef>& kept,
                                             const wire::Scopes* scopes,
                                             const SetupNextInputs& in);

}  // namespace kesh::places
