/*
 * Turns work times, repository counts and workspace definitions into the short sentences and next
 * steps the screens show. The caller passes in the current time and nothing is stored between
 * calls. MemberFact and FactNextFlip are a pair: one picks the words, the other works out when
 * they change, and their limits must be changed together. CandidatesNextFlip and
 * OnboardCandidateFacts likewise share one rule for what counts as kept. Repositories are matched
 * by key, so two spellings of one id count as the same. OnboardDone builds on OnboardSetupNext for
 * its next step.
 */
#include "places/workspace_facts.h"

#include <algorithm>
#include <set>

#include "platform/words.h"
#include "base/strings.h"
#include "places/workspace_builder.h"
#include "wire/scalars.h"
#include "work/core/repository.h"

namespace kesh::places {

namespace {

constexpr Duration kDay = 24 * kHour;

// Work ahead of the clock does not count as dated until its time comes. Work at exactly now does.
bool Dated(Time last, Time now) { return !IsZero(now) && !IsZero(last) && last <= now; }

}  // namespace

// Divisions round down, so 119 minutes read "1 h ago". A time ahead of now gives a negative
// duration and reads "just now"; MemberFact sorts such times out before it calls this.
std::string AgoWords(Time t, Time now) {
  const Duration d = now - t;
  if (d < kMinute) return "just now";
  if (d < kHour) return std::to_string(d / kMinute) + " min ago";
  if (d < kDay) return std::to_string(d / kHour) + " h ago";
  // Covers 24 h up to just under 48 h, so 47 h is still one day and the plural below starts at 2.
  if (d < 2 * kDay) return "1 day ago";
  return std::to_string(d / kDay) + " days ago";
}

// The order of the tests is the rule. Not being here beats everything, and work up to and
// including 24 h old beats "kept". After that a kept repository reads "kept" while another goes on
// showing its age.
std::string MemberFact(bool not_here, bool kept, Time last, Time now) {
  if (not_here) return "not on " + std::string(platform::kWords.this_machine);
  if (Dated(last, now) && (now - last <= kDay || !kept)) return "work " + AgoWords(last, now);
  if (kept) return "kept";
  return "no work yet";
}

// Follows the branches of MemberFact. A zero time as the answer means that the clock alone will
// not change the words.
Time FactNextFlip(bool not_here, bool kept, Time last, Time now) {
  if (not_here || IsZero(now) || IsZero(last)) return Time{};
  // Until then the work is not dated; at that moment the fact turns into "work just now".
  if (last > now) return last;
  const Duration d = now - last;
  if (kept && d > kDay) return Time{};
  const Duration step = d < kHour ? kMinute : d < kDay ? kHour : kDay;
  // The next whole unit after now, counted from last. At 90 s the step is a minute and 90 / 60 is
  // 1, so the change comes at last + 2 min, 30 s from now. The + 1 keeps the answer ahead of now
  // even on an exact multiple.
  Time next = last + step * (d / step + 1);
  // MemberFact still shows work at exactly 24 h, so a kept repository turns to "kept" one
  // nanosecond later. At that age the day step alone would give last + 48 h.
  const Time turns_kept = last + kDay + kNanosecond;
  if (d <= kDay && turns_kept < next) next = turns_kept;
  return next;
}

Time CandidatesNextFlip(const wire::Onboard* topic, Time now) {
  if (!topic || !topic->repos) return Time{};
  const wire::OnboardRepos& r = *topic->repos;
  Time flip{};
  for (const wire::OnboardCandidate& c : r.candidates) {
    // The same rule as in OnboardCandidateFacts. If they differ, the moment given here no longer
    // fits the words shown there.
    const bool kept = c.declared > 0 || (!IsZero(r.asked_at) && c.selected);
    flip = wire::Sooner(flip, FactNextFlip(false, kept, c.last_activity, now), now);
  }
  return flip;
}

Landing OverlapLanding(const std::vector<WorkspaceDef>& workspaces) {
  // Keys borrowed from the ids (held by `all` when made): an id can be a
  // million bytes long, and only shared ones land in the answer.
  work::KeyViews all;
  std::map<std::string_view, std::vector<int>> holders;
  std::vector<std::string_view> order;
  for (size_t i = 0; i < workspaces.size(); ++i) {
    std::set<std::string_view> met;
    for (const std::string& id : workspaces[i].Repositories) {
      const std::string_view key = all.Add(id);
      // Skips ids without a key and a repository listed twice in one workspace, so two holders
      // further down are two different workspaces.
      if (key.empty() || !met.insert(key).second) continue;
      auto [it, fresh] = holders.try_emplace(key);
      if (fresh) order.push_back(key);
      it->second.push_back(static_cast<int>(i));
    }
  }
  Landing out;
  for (std::string_view key : order) {
    const std::vector<int>& hs = holders[key];
    if (hs.size() < 2) continue;
    // The first holder is the default. A single holder whose github mirror targets this very
    // repository takes its place.
    int lands = hs.front();
    int mirroring = 0;
    for (int h : hs) {
      const std::optional<workspaces::Mirror>& m = workspaces[h].Mirror;
      if (m && m->Store == "github" && work::RepositoryKey(m->Target) == key) {
        if (mirroring++ == 0) lands = h;
      }
    }
    // With two or more mirrors on the same repository there is no one place to prefer, so it lands
    // nowhere.
    if (mirroring >= 2) continue;
    // The key is copied into a string because the views end with `all` on return. With ws:a first
    // and ws:b mirroring, out[1] gets the key with "ws:a" in its list.
    std::vector<std::string>& from = out[lands][std::string(key)];
    for (int h : hs) {
      if (h != lands) from.push_back(workspaces[h].Key);
    }
  }
  return out;
}

std::string SetupLine(const std::vector<SetupGroup>& groups) {
  size_t n = 0;
  // Counts repositories and not groups: groups of three and one make 4.
  for (const SetupGroup& g : groups) n += g.Repositories.size();
  if (n == 0) return "";
  if (n == 1) {
    return "Kesh found 1 repository. Deselect it if you do not want it, or add one Kesh missed.";
  }
  return "Kesh found " + std::to_string(n) +
         " repositories and grouped them where it could tell. Deselect what you do not want, "
         "move a repository to another workspace, or add one Kesh missed.";
}

std::string SetupGroupSentence(std::string_view evidence, std::string_view source) {
  std::string_view s = TrimSpace(source);
  // Without a source name the sentence would have a hole in it, and a single repository shares
  // nothing, so neither gets one.
  if (s.empty() || evidence == "single") return "";
  if (evidence == "team") return "your team " + std::string(s) + " shares these";
  if (evidence == "editor_file") return "from " + std::string(s) + ".code-workspace";
  return "";
}

std::string EditLead(size_t kept_workspaces, bool has_unplaced) {
  if (kept_workspaces == 0) return "";
  std::string s = "Your " + CountWord(static_cast<long long>(kept_workspaces), "workspace",
                                      "workspaces");
  if (has_unplaced) s += ", and the repositories with work that are in none";
  return s + ". Nothing changes until you save.";
}

namespace {

// One trailing slash is ignored, so "~/src/b/" gives "~/src". A path with no folder above it, such
// as "/top", is returned as it came.
std::string FolderOf(std::string_view p) {
  std::string_view q = p;
  if (q.ends_with('/')) q.remove_suffix(1);
  const size_t at = q.rfind('/');
  if (at == std::string_view::npos || at == 0) return std::string(p);
  return std::string(q.substr(0, at));
}

}  // namespace

std::string OnboardLead(const std::vector<std::string>& paths) {
  if (paths.empty()) return "";
  std::vector<std::pair<std::string, int64_t>> folders;
  std::map<std::string, size_t, std::less<>> at;
  for (const std::string& p : paths) {
    std::string f = FolderOf(p);
    // The position is taken before the folder is added, so it is the index the new entry gets.
    // try_emplace copies f as its key, which leaves f free to be moved below.
    auto [it, fresh] = at.try_emplace(f, folders.size());
    if (fresh) {
      folders.emplace_back(std::move(f), 1);
    } else {
      ++folders[it->second].second;
    }
  }
  // Largest count first, then by name. The positions held in `at` no longer fit after this sort
  // and must not be used.
  std::stable_sort(folders.begin(), folders.end(), [](const auto& a, const auto& b) {
    if (a.second != b.second) return a.second > b.second;
    return a.first < b.first;
  });
  constexpr std::string_view kAsk = " Select the ones Kesh should show, or add one Kesh missed.";
  const std::string n = std::to_string(paths.size());
  if (folders.size() == 1) return "Kesh found " + n + " in " + folders[0].first + "." + std::string(kAsk);
  std::vector<std::string> parts;
  for (size_t i = 0; i < folders.size() && i < 2; ++i) {
    parts.push_back(std::to_string(folders[i].second) + " in " + folders[i].first);
  }
  // Two folders are named and the others summed: five paths in five folders read "1 in /a, 1 in /b
  // and 3 elsewhere".
  if (folders.size() > 2) {
    int64_t rest = 0;
    for (size_t i = 2; i < folders.size(); ++i) rest += folders[i].second;
    parts.push_back(std::to_string(rest) + " elsewhere");
  }
  // With at least two folders there are two or three parts, so there is a last one to put after
  // "and".
  std::string head;
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    if (i > 0) head += ", ";
    head += parts[i];
  }
  return "Kesh found " + n + ": " + head + " and " + parts.back() + "." + std::string(kAsk);
}

void OnboardCandidateFacts(std::vector<wire::OnboardCandidate>& candidates, bool asked, Time now,
                           const PathIDFn& path_id, const std::vector<WorkspaceTeamDef>& teams) {
  TeamOf team_of;
  // The team table is built at most once, and only when a candidate has a usable id.
  bool teams_made = false;
  for (wire::OnboardCandidate& c : candidates) {
    const bool kept = c.declared > 0 || (asked && c.selected);
    c.fact = MemberFact(false, kept, c.last_activity, now);
    // Without an id the tag stays as it came in. With one it is set, or cleared when no team has
    // the repository.
    if (!path_id) continue;
    const std::string id = path_id(c.path);
    if (work::RepositoryKey(id).empty()) continue;
    if (!teams_made) {
      team_of = TeamsByRepository(teams);
      teams_made = true;
    }
    auto it = team_of.find(work::RepositoryKey(id));
    c.tag = it != team_of.end() && !it->second.empty() ? "team " + it->second : "";
  }
}

namespace {

// A repository that declares nothing needs setup whatever the plans say. For one that does, unread
// plans or a missing id mean no, so no step is offered on a guess; otherwise it needs setup unless
// a plan past draft covers it.
bool NeedsSetup(int64_t declared, const std::string& id, const PlanRead* plans) {
  if (declared <= 0) return true;
  const bool known = plans != nullptr && plans->Note.empty();
  if (!known || work::RepositoryKey(id).empty()) return false;
  return std::none_of(plans->Plans.begin(), plans->Plans.end(), [&id](const PlanView& p) {
    return p.State != "draft" && work::SameRepository(p.Repository, id);
  });
}

wire::OnboardNext Step(const std::string& path, int64_t declared) {
  return wire::OnboardNext{.kind = "setup_repository",
                           .command = declared > 0 ? "kesh run kesh-setup" : "kesh run setup",
                           .path = path,
                           .label = "Set up this repository"};
}

std::string Lookup(const std::map<std::string, std::string>& table, const std::string& key) {
  auto it = table.find(key);
  return it == table.end() ? std::string() : it->second;
}

}  // namespace

std::optional<wire::OnboardNext> OnboardSetupNext(const SetupNextInputs& in) {
  if (!in.repos || IsZero(in.repos->asked_at)) return std::nullopt;
  std::set<std::string> candidate_paths;
  for (const wire::OnboardCandidate& c : in.repos->candidates) {
    // Noted before the selected test, so a candidate that was deselected is not offered again
    // through the picked paths.
    candidate_paths.insert(c.path);
    if (!c.selected || c.path.empty()) continue;
    if (NeedsSetup(c.declared, Lookup(in.pathIDs, c.path), in.plans)) return Step(c.path, c.declared);
  }
  for (const std::string& p : in.picked) {
    if (p.empty() || candidate_paths.contains(p)) continue;
    auto it = in.pickFacts.find(p);
    if (it == in.pickFacts.end()) continue;
    // The id found by the pick goes before the one from the path table. If both are empty,
    // NeedsSetup can only say yes when nothing is declared.
    const std::string id = it->second.ID.empty() ? Lookup(in.pathIDs, p) : it->second.ID;
    if (NeedsSetup(it->second.Declared, id, in.plans)) return Step(p, it->second.Declared);
  }
  return std::nullopt;
}

std::optional<wire::OnboardDone> OnboardDone(const std::vector<WorkspaceDef>& kept,
                                             const wire::Scopes* scopes,
                                             const SetupNextInputs& in) {
  if (kept.empty()) return std::nullopt;
  wire::OnboardDone done;
  const auto repos = static_cast<long long>(HeldByWorkspaces(kept).size());
  done.title = "Kesh is watching " + CountWord(repos, "repository", "repositories") + " in " +
               CountWord(static_cast<long long>(kept.size()), "workspace", "workspaces") + ".";
  done.next = OnboardSetupNext(in);
  std::map<std::string, int64_t, std::less<>> waiting;
  if (scopes) {
    for (const wire::Scope& s : scopes->scopes) {
      // Repository scopes are left out, as the lead counts by workspace. Zero counts are left out
      // too, so a place in the list has at least one question.
      if (s.kind == "workspace" && s.counts.waiting > 0) waiting.emplace(s.key, s.counts.waiting);
    }
  }
  int64_t q = 0;
  std::vector<std::string> places;
  // Goes by the kept workspaces, so a scope for one that is not kept adds nothing, and places come
  // out in kept order.
  for (const WorkspaceDef& w : kept) {
    auto it = waiting.find(w.Key);
    if (it == waiting.end()) continue;
    q += it->second;
    places.push_back(w.Name);
  }
  // A total of 1 can only come from one workspace, so front() is there to read.
  if (q == 1) {
    done.lead = "One question is already waiting on you, in " + places.front() + ".";
  } else if (q > 1 && places.size() == 1) {
    done.lead = std::to_string(q) + " questions are already waiting on you, in " +
                places.front() + ".";
  } else if (q > 1) {
    done.lead = std::to_string(q) + " questions are already waiting on you, in " +
                std::to_string(places.size()) + " workspaces.";
  }
  return done;
}

}  // namespace kesh::places
