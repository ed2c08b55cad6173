/*
 * Works out the onboard topic from one set of gathered inputs, keeping nothing between calls but
 * constant empty defaults. OnboardPicks leads: the candidates made from the folder tallies go into
 * the composed report and into ReposPart, CandidateFacts completes the rows ReposPart made, and
 * Done reads the completed rows together with the picks. The steps depend on this order, as each
 * works on what the earlier ones left in the topic. The result also carries the next time at which
 * the clock alone can change it.
 */
#include "topics/onboard/picks.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/path.h"
#include "onboard/candidates.h"
#include "onboard/canonical.h"
#include "onboard/compose.h"
#include "onboard/opening.h"
#include "onboard/typed_paths.h"
#include "platform/words.h"
#include "registry/model.h"
#include "wire/scalars.h"

namespace kesh::topics::onboard {

namespace ob = kesh::onboard;

// With 0 charters the text names the corrections file alone; 1 puts "a marked block in 1 agent
// charter here" in front of it, and 3 gives the plural "3 agent charters". A negative count reads
// as 0.
std::vector<std::string> OnboardWrites(int64_t charters) {
  constexpr std::string_view kCorrections = "a corrections file if you correct its agent map";
  if (charters <= 0) return {std::string(kCorrections) + ", and nothing else"};
  std::string s = charters == 1 ? std::string("a marked block in 1 agent charter here")
                                : "a marked block in " + std::to_string(charters) +
                                      " agent charters here";
  return {s + " — and " + std::string(kCorrections) + " — and nothing else"};
}

// Gives the zero time when there is no state or no session counts. Of sessions started at 5, 8 and
// 10 where the first is in Ours, the answer is 8.
Time EarliestSession(const registry::State* state) {
  Time out{};
  if (state == nullptr) return out;
  for (const auto& [id, s] : state->Sessions) {
    if (s == nullptr || IsZero(s->StartedAt)) continue;
    // A session may be listed under its native id or its own id; a match on either leaves it out.
    if (state->Ours.contains(s->NativeID) || state->Ours.contains(s->ID)) continue;
    // Zero means none found yet, so the first start is taken without being compared.
    if (IsZero(out) || s->StartedAt < out) out = s->StartedAt;
  }
  return out;
}

// Depends on the registry snapshot alone, which is what allows a caller to keep the result for as
// long as the snapshot stays the same.
SessionFolders SessionFoldersOf(const registry::State* state) {
  return SessionFolders{.tallies = ob::TallyFolders(state), .earliest = EarliestSession(state)};
}

namespace {

// The selection's writable repositories in canonical form, each made once:
// asking the selection candidate by candidate canonicalises every stored
// path again for each of them.
std::vector<std::string> WritableRoots(const ob::Selection& selection, const CanonicalFn& canonical) {
  std::vector<std::string> roots;
  for (const std::string& stored : selection.Writable()) {
    // The roots are compared with candidate paths, so both need the same form: a link left
    // unresolved on one side would hide a match.
    std::string r = canonical ? canonical(stored) : ob::Canonical(stored);
    if (!r.empty()) roots.push_back(std::move(r));
  }
  return roots;
}

// False when there are no roots, so an answer with no writable repository selects no candidate.
bool Inside(const std::string& p, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&p](const std::string& r) { return path::IsWithin(p, r); });
}

}  // namespace

wire::OnboardRepos ReposPart(const std::vector<ob::Candidate>& candidates,
                             const ob::Selection& selection, const std::string& home,
                             const CanonicalFn& canonical) {
  const bool asked = selection.Asked();
  const std::vector<std::string> roots =
      asked ? WritableRoots(selection, canonical) : std::vector<std::string>{};
  wire::OnboardRepos r;
  if (asked) {
    r.asked_at = selection.asked_at;
    r.asked_by = selection.asked_by;
  }
  std::map<std::string, wire::OnboardExcluded> left_out;
  for (const ob::Candidate& c : candidates) {
    // Excluded candidates get no row of their own and are added up by reason: two with the same
    // reason and 3 and 4 sessions become one entry with 7 sessions and 2 paths.
    if (!c.Excluded.empty()) {
      wire::OnboardExcluded& g = left_out[c.Excluded];
      g.reason = c.Excluded;
      g.sessions += c.Sessions;
      ++g.paths;
      continue;
    }
    // Once the owner has answered, only the answer counts: a preselected folder outside the picked
    // roots shows as not selected, and one below a picked root shows as selected. Before that the
    // preselection stands.
    const bool selected = asked ? !c.Path.empty() && Inside(c.Path, roots) : c.Preselected;
    wire::OnboardCandidate o{
        .path = c.Path,
        .display = ob::DisplayPath(c.Path, home),
        .declared = c.Declared,
        .sessions = c.Sessions,
        .last_activity = c.LastActivity,
        .preselected = c.Preselected,
        .selected = selected,
        .charters = c.Charters,
        .why = asked && selected ? "ticked" : c.Declared > 0 ? "declares" : "found",
        .reads = {"the sessions Kesh has watched running here",
                  "the agent charters in this folder, to see which agents it declares",
                  "the folder above each repository, for editor workspace files"},
        .writes = OnboardWrites(c.Charters),
    };
    r.candidates.push_back(std::move(o));
  }
  // The map is sorted by the reason's text, so the entries are picked out in the order
  // ExcludedOrder gives; a reason absent from that list is not shown.
  for (std::string_view reason : ob::ExcludedOrder()) {
    auto it = left_out.find(std::string(reason));
    if (it != left_out.end()) r.excluded.push_back(it->second);
  }
  for (const ob::SeenRepo& s : selection.seen)
    r.seen_since_install.push_back(
        {.path = s.path, .display = ob::DisplayPath(s.path, home), .first_seen = s.first_seen});
  return r;
}

namespace {

// Changes the rows in place, so it must run after ReposPart has added them all; the lead is made
// from their display names in row order.
void CandidateFacts(const PicksInputs& in, bool asked, wire::OnboardRepos& repos) {
  std::vector<std::string> shown;
  shown.reserve(repos.candidates.size());
  for (const wire::OnboardCandidate& c : repos.candidates) shown.push_back(c.display);
  repos.lead = kesh::places::OnboardLead(shown);
  // A path with no known repository gives an empty id, not an error.
  auto path_id = [&in](const std::string& p) {
    auto it = in.pathIDs.find(p);
    return it == in.pathIDs.end() ? std::string() : it->second;
  };
  kesh::places::OnboardCandidateFacts(repos.candidates, asked, in.now, path_id, in.teams);
}

std::optional<wire::OnboardDone> Done(const PicksInputs& in, const wire::OnboardRepos* repos,
                                      const std::vector<std::string>& picked) {
  // There is no done part until at least one workspace is kept.
  if (in.kept.empty()) return std::nullopt;
  kesh::places::SetupNextInputs next{
      .repos = repos, .plans = in.plans.get(), .pathIDs = in.pathIDs, .picked = picked};
  // Only the picks that are no candidate are looked at on disk.
  if (repos && !IsZero(repos->asked_at)) {
    std::set<std::string> offered;
    for (const wire::OnboardCandidate& c : repos->candidates) offered.insert(c.path);
    for (const std::string& p : picked) {
      // With /a and /b picked and /a among the candidates, only /b gets a fact. The strings are
      // compared as they stand, so a pick stored in another form than its candidate's path is
      // looked up as well.
      if (p.empty() || offered.contains(p)) continue;
      const ob::PickedEvidence ev = ob::PickEvidence(p);
      auto it = in.pathIDs.find(p);
      next.pickFacts[p] = kesh::places::PickFact{
          ev.declared, it == in.pathIDs.end() ? std::string() : it->second};
    }
  }
  return kesh::places::OnboardDone(in.kept, in.scopes.get(), next);
}

}  // namespace

std::string StillLooking() {
  return "Kesh is still looking at " + std::string(platform::kWords.this_machine) + ".";
}

// Takes the first suggestion only and works on a copy. Each repository gets the name looked up for
// its id, else the name it came with, else the id itself, so a row is blank only if its id is.
std::optional<wire::WorkspaceSuggestion> NamedSuggestion(
    const std::vector<wire::WorkspaceSuggestion>& suggestions,
    const std::function<std::string(std::string_view id)>& name) {
  if (suggestions.empty()) return std::nullopt;
  wire::WorkspaceSuggestion out = suggestions.front();
  for (wire::WorkspaceRepository& r : out.repositories) {
    std::string known = name ? name(r.id) : std::string();
    if (!known.empty()) {
      r.name = std::move(known);
    } else if (r.name.empty()) {
      r.name = r.id;
    }
  }
  return out;
}

Picks OnboardPicks(const PicksInputs& in) {
  static const ob::Selection kNever;
  // A missing selection reads as one never asked. The default is static, so the reference stays
  // valid through the call.
  const ob::Selection& sel = in.selection ? *in.selection : kNever;
  // Filled only when the caller passed no folders; it has to live as long as the reference below,
  // which may point into it.
  std::optional<SessionFolders> made;
  if (in.folders == nullptr) made = SessionFoldersOf(in.registry.get());
  const SessionFolders& folders = in.folders != nullptr ? *in.folders : *made;
  const std::vector<ob::Candidate> candidates =
      ob::CandidatesOf(folders.tallies, in.cwd, in.canonical ? in.canonical : ob::CandidateCanonical());

  ob::Inputs report{.Now = in.now,
                    .Home = in.home,
                    .Selection = sel,
                    .Candidates = candidates,
                    .Since = folders.earliest};
  // A topic that is not held leaves its part of the report at the default value.
  if (in.agents) report.Agents = *in.agents;
  if (in.spend) report.Spend = *in.spend;
  if (in.flowcharts) report.Charts = in.flowcharts->flowcharts;
  if (in.outputs) report.Outputs = *in.outputs;
  if (in.messages) report.Messages = *in.messages;

  Picks out;
  // Assigns the whole topic, so the parts set below have to come after it or they would be
  // overwritten.
  out.topic = ob::Compose(report);
  out.topic.repos = ReposPart(candidates, sel, in.home, in.canonical);
  out.topic.assets = in.assets;
  // Stays empty until the owner has answered, whatever is preselected.
  if (sel.Asked()) out.picks = sel.Writable();
  CandidateFacts(in, sel.Asked(), *out.topic.repos);
  out.topic.repos->reading = in.reading;
  out.topic.repos->suggestion = in.suggestion;
  out.topic.done = Done(in, out.topic.repos ? &*out.topic.repos : nullptr, out.picks);
  static const wire::Outputs kNoOutputs;
  // The topic is due again at the sooner of two times: when the outputs next change by the clock,
  // and when a candidate's facts do. The second is read from the topic itself, so the rows must be
  // complete by now.
  out.flip = wire::Sooner(ob::NextFlip(in.now, in.outputs ? *in.outputs : kNoOutputs),
                          kesh::places::CandidatesNextFlip(&out.topic, in.now), in.now);
  return out;
}

}  // namespace kesh::topics::onboard
