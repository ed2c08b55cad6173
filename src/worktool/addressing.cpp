/*
 * Turns repository ids, an agent's lane and the caller's index into either a placement or a
 * sentence an agent can read. Filing runs from resolveCallerDraftRepository to
 * resolveDraftRepository and, when nothing names a repository, on to missingRepositorySentence. A
 * reroute goes through reroutePlacement, whose result then answers LaneDeclared. whereWorkWaits
 * builds one line per entry of waiting work with elsewhereSentence and, when nothing is offered,
 * puts a line on who and where the caller is in front. Agent names are trimmed and lower-cased
 * before they are looked up, and ids are compared with work::SameRepository.
 */
#include "worktool/addressing.h"

#include <map>

#include "base/strconv.h"
#include "base/strings.h"
#include "builtins/builtins.h"
#include "work/core/records.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"
#include "worktool/texts.h"

namespace kesh::worktool {

namespace {

// Shared by the two refusals that show how an origin is written, so both give the same form.
constexpr std::string_view kAddressingExampleOrigin = "`github.com/Owner/name`";

// Gives the form the index maps are searched by: " Fenlow " becomes "fenlow". The map lookup is
// exact, so a name that skips this step would look undeclared.
std::string addressingLane(std::string_view name) { return ToLower(TrimSpace(name)); }

// The result refers into the map, so it is valid only while the index lives. A lane that is absent
// and a lane with an empty list look the same to the callers.
const std::vector<std::string>& addressingListOf(const std::map<std::string, std::vector<std::string>>& m,
                                                 const std::string& lane) {
  // Static, because the function returns a reference: a local empty vector would be gone by the
  // time the caller read it.
  static const std::vector<std::string> kNone;
  auto it = m.find(lane);
  return it == m.end() ? kNone : it->second;
}

// A plain == would miss ids that differ in spelling but name one repository, such as
// "REMOTE:github.com/acme/alpha" and "remote:github.com/acme/alpha".
bool addressingHoldsSame(const std::vector<std::string>& ids, std::string_view id) {
  for (const std::string& i : ids)
    if (work::SameRepository(i, id)) return true;
  return false;
}

std::vector<std::string> addressingShortNames(const std::vector<std::string>& ids, const ShortNameFunc& short_name) {
  std::vector<std::string> out;
  out.reserve(ids.size());
  // Calling an empty std::function throws, so without a shortener the full id is used. Order and
  // duplicates are kept.
  for (const std::string& id : ids) out.push_back(short_name ? short_name(id) : id);
  return out;
}

}  // namespace

std::string joinWords(const std::vector<std::string>& words) {
  if (words.empty()) return "";
  if (words.size() == 1) return words[0];
  std::string out;
  // Stops one short of the end, since the last word is joined with "and" instead of a comma: for
  // a, b, c the loop builds "a, b" and the return adds " and c". The two early returns leave at
  // least two words here.
  for (size_t i = 0; i + 1 < words.size(); ++i) out += (i == 0 ? "" : ", ") + words[i];
  return out + " and " + words.back();
}

std::string missingRepositorySentence(std::string_view assignment, const workbridge::RepositoryIndex& index) {
  const std::string name = addressingLane(assignment);
  const std::vector<std::string>& declaring = addressingListOf(index.Declaring, name);
  const std::vector<std::string>& here = addressingListOf(index.HereSkillKept, name);
  // With no lane to point at, the sentence can only ask for an origin. Otherwise it lists the
  // candidate repositories, so the caller can pick one of them.
  if (declaring.empty() && here.empty())
    return "Kesh could not work out which repository this work is in: this session's own repository is not "
           "recorded, and none was given. Say which with `repository` — the origin (" +
           std::string(kAddressingExampleOrigin) + ") is enough.";
  std::string where;
  if (!declaring.empty()) {
    where = name + " is declared in " + joinWords(declaring);
    // The kept skill is an addition when there are declarations, and the whole clause when there
    // are none, as in "mirel's skill is kept in …".
    if (!here.empty()) where += ", and its skill is kept in " + joinWords(here);
  } else {
    where = name + "'s skill is kept in " + joinWords(here);
  }
  return "Kesh could not work out which repository this work is in, and an agent is a name IN a repository — " +
         where + ", so say which with `repository`.";
}

Result<std::string> resolveDraftRepository(std::string_view words, std::string_view assignment,
                                           std::string_view caller_repository,
                                           const workbridge::RepositoryIndex& index) {
  const std::string asked(TrimSpace(words));
  if (!asked.empty()) {
    work::Resolved r = work::ResolveRepository(asked, index.Known);
    // Ambiguity is tested before the id, so several matches end in a refusal that lists them
    // instead of one being picked. With acme/alpha and other/alpha known, "alpha" is refused while
    // the full id of either resolves.
    if (!r.ambiguous.empty())
      return std::unexpected(MakeRefusal(Quote(asked) + " names more than one repository this machine knows of — " +
                                         Join(r.ambiguous, ", ") +
                                         ". Say which with its full id; Kesh will not pick one for you."));
    if (!r.id.empty()) return r.id;
    std::string known;
    // Left out for an empty index, which would otherwise end the refusal with "Kesh knows of: ."
    // and no names.
    if (!index.Known.empty()) known = " Kesh knows of: " + Join(index.Known, ", ") + ".";
    return std::unexpected(MakeRefusal(
        Quote(asked) + " is not a repository Kesh can place. Write it as the origin (" +
        std::string(kAddressingExampleOrigin) +
        "), as `Owner/name` when only one known repository ends that way, or leave `repository` out to file in "
        "the repository this session is working in." +
        known));
  }
  // Reached only with blank words. Words that fail to resolve have already been refused, so a
  // mistyped name does not fall back to the caller's own repository. The caller's id is returned
  // as it was given, untrimmed.
  if (!TrimSpace(caller_repository).empty()) return std::string(caller_repository);
  return std::unexpected(MakeRefusal(missingRepositorySentence(assignment, index)));
}

Result<std::string> resolveCallerDraftRepository(std::string_view words, std::string_view assignment,
                                                const WorkCaller& caller, std::string_view what) {
  // Has to come before the general resolver, which would report the repository as not recorded
  // although the folder merely could not be placed. Naming a repository, or having one on the
  // caller, skips this refusal.
  if (TrimSpace(words).empty() && TrimSpace(caller.Repository).empty() && caller.RepositoryUnplaced)
    return std::unexpected(MakeRefusal(
        "Kesh could not tell which repository " + caller.Cwd + ", where this session works, belongs to (" +
        *caller.RepositoryUnplaced + "), so it cannot tell where " + std::string(what) +
        " belongs — nothing was written; try again once git can read that folder, or say which with `repository`."));
  return resolveDraftRepository(words, assignment, caller.Repository, caller.repositories());
}

// Checks run from the strictest down: no destination or declaration helps a lane that is not a
// built-in, and a skill kept at the destination suffices without any declaration.
bool reroutePlaced::LaneDeclared() const {
  if (builtins::Of(Name) == nullptr) return false;
  if (HereAtDest) return true;
  if (Declaring.empty()) return false;
  // With no destination to compare against, being declared somewhere is enough.
  if (Dest.empty()) return true;
  return addressingHoldsSame(Declaring, Dest);
}

std::pair<reroutePlaced, std::string> reroutePlacement(const Context& ctx, work::Store& store,
                                                       const WorkCaller& caller, std::string_view task,
                                                       std::string_view target, std::string_view dest) {
  reroutePlaced p;
  p.Name = addressingLane(target);
  // A blank target means the caller's own lane.
  if (p.Name.empty()) p.Name = addressingLane(caller.Agent);
  const workbridge::RepositoryIndex& index = caller.repositories();
  p.Declaring = addressingListOf(index.Declaring, p.Name);
  const std::vector<std::string>& here = addressingListOf(index.HereSkillKept, p.Name);
  p.Dest = std::string(dest);
  // A lane that neither map knows cannot be judged, so it passes without a refusal and without a
  // store read. Dest then stays as given, possibly empty.
  if (p.Declaring.empty() && here.empty()) return {std::move(p), ""};
  const std::string id(TrimSpace(task));
  if (p.Dest.empty()) {
    work::TaskDetail detail;
    // A failed read comes back as the refusal text, with Dest still empty.
    if (Status got = store.Get(ctx, id, detail); !got) return {std::move(p), workErrorText(got.error())};
    p.Dest = detail.Task.Repository;
  }
  // Must be set before the check below, which it can waive, and LaneDeclared reads it later.
  p.HereAtDest = !p.Dest.empty() && addressingHoldsSame(here, p.Dest);
  // Refuses only on a proven mismatch. A lane with a kept skill but no declarations passes, and so
  // does a task that records no repository, because there is nothing to compare. LaneDeclared can
  // still be false for such a placement.
  if (!p.Declaring.empty() && !p.Dest.empty() && !p.HereAtDest && !addressingHoldsSame(p.Declaring, p.Dest)) {
    const std::string declared = joinWords(p.Declaring);
    std::string refusal = p.Name + " is not declared in " + p.Dest + ", where " + (id.empty() ? "the task" : id) +
                          " would land — an agent is a name IN a repository, and " + p.Name + " is declared in " +
                          declared + ". Say which with `repository`, or reroute it to an agent that is declared in " +
                          p.Dest + ". Nothing was moved.";
    return {std::move(p), std::move(refusal)};
  }
  return {std::move(p), ""};
}

std::string callerIdentitySentence(std::string_view agent, const std::vector<std::string>& homes,
                                   const ShortNameFunc& short_name) {
  const std::string name = addressingLane(agent);
  if (homes.empty()) return name + ", declared nowhere";
  return name + " of " + joinWords(addressingShortNames(homes, short_name));
}

std::string standingSentence(std::string_view repository, const std::vector<std::string>& workspaces,
                             const ShortNameFunc& short_name) {
  if (TrimSpace(repository).empty()) return "no repository Kesh can place";
  std::string out = short_name ? short_name(repository) : std::string(repository);
  if (!workspaces.empty()) out += ", in " + joinWords(workspaces);
  return out;
}

// The cases are tried in order and the first match gives the line, so moving one changes the
// answer for entries that fit several. The agent's name is printed as passed; whereWorkWaits
// lower-cases it first.
std::string elsewhereSentence(std::string_view agent, const work::ElsewhereWork& entry,
                              const std::vector<std::string>& homes, const ShortNameFunc& short_name,
                              const std::vector<std::string>& lane_repositories,
                              const std::vector<std::string>& fence, const std::vector<std::string>& workspaces) {
  const bool one = entry.Ready == 1;
  const std::string count = workCount(entry.Ready, "task");
  const std::string name(agent);
  const std::string verb = one ? "is" : "are";
  if (TrimSpace(entry.Repository).empty())
    return count + " for " + name + (one ? " has" : " have") + " no repository recorded, and " + verb +
           " not offered here either.";
  const std::string where = short_name ? short_name(entry.Repository) : entry.Repository;
  if (addressingHoldsSame(homes, entry.Repository))
    return count + " for " + name + " " + verb + " waiting in " + where + " — open a session there to take " +
           (one ? "it" : "them") + ".";
  // Comes before the reach check: a repository held by the caller's workspaces may also be missing
  // from lane_repositories, and "outside this session's reach" would hide the real reason, that
  // the agent's homes lie outside those workspaces.
  if (!homes.empty() && !workspaces.empty() && work::InFence(fence, entry.Repository)) {
    const std::string spaces = joinWords(workspaces);
    return count + " for " + name + " " + verb + " waiting in " + where + ", which " + spaces + " holds. " +
           (one ? "It is" : "They are") + " not offered here because " +
           callerIdentitySentence(name, homes, short_name) + " is declared outside " + spaces +
           ", and standing in " + where + " would give the same answer.";
  }
  if (!addressingHoldsSame(lane_repositories, entry.Repository))
    return count + " for " + name + " " + verb + " waiting in " + where + ", which is outside this session's reach.";
  // What remains is in the lane's repositories but not among the homes, so the work is left to the
  // agent of the same name there.
  return count + " for " + name + " in " + where + " " + (one ? "belongs" : "belong") + " to " + where + "'s " +
         name + ".";
}

std::pair<work::Offers, std::string> whereWorkWaits(const WorkCaller& caller, work::Offers offers) {
  if (offers.Elsewhere.empty()) return {std::move(offers), ""};
  const workbridge::RepositoryIndex& index = caller.repositories();
  std::vector<std::string> known = index.Known;
  // Repositories of waiting work join the known ids before short names are worked out. Without
  // them, two that end alike could both be shortened to "alpha". Blank ids are skipped, and an id
  // already in the list is not added twice.
  for (const work::ElsewhereWork& e : offers.Elsewhere)
    if (!TrimSpace(e.Repository).empty() && !addressingHoldsSame(known, e.Repository)) known.push_back(e.Repository);
  const work::KnownNames names = work::KnownNamesOf(known);
  // Holds names by reference, so it must not outlive this call. It is only handed to the sentence
  // builders below.
  const ShortNameFunc short_name = [&names](std::string_view id) {
    return work::ShortRepositoryNameAmong(id, names);
  };
  std::vector<std::string> lines;
  // Read once, before offers is moved into the result, and it decides both the opening line and
  // where the text goes.
  const bool nothing = offers.Offers.empty();
  if (nothing)
    lines.push_back("Nothing is offered here. You are " +
                    callerIdentitySentence(caller.Agent, caller.Homes, short_name) + ", and you are standing in " +
                    standingSentence(caller.Repository, caller.Workspaces, short_name) + ".");
  const std::vector<std::string> lanes = index.LaneRepositories(caller.Agent);
  const std::string name = addressingLane(caller.Agent);
  for (const work::ElsewhereWork& e : offers.Elsewhere)
    lines.push_back(
        elsewhereSentence(name, e, caller.Homes, short_name, lanes, caller.Fence, caller.Workspaces));
  const std::string joined = Join(lines, "\n");
  if (nothing) {
    // With nothing offered the text replaces the reason and the tail is empty. Otherwise the
    // reason is untouched and the text goes out as the tail, so it appears in one place only.
    offers.Reason = joined;
    return {std::move(offers), ""};
  }
  // The leading newline lets the tail be appended straight after the offers text.
  return {std::move(offers), "\n" + joined};
}

}  // namespace kesh::worktool
