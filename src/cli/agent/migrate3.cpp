/*
 * Turns mission records into goal records, or prints what it would do. RunMigrate3 collects
 * repositories and agent names from the registry's sessions, claims from the outputs store, and
 * goals that earlier runs made. Each repository's remits are chosen before its missions are
 * classified, because a new goal's parent depends on them. The resulting rows are printed in both
 * modes, and Apply acts on those same rows when asked. The runs are tied together by a marker line
 * stored in each goal, which lets a later run recognise a converted mission and at most retire it.
 */
#include "cli/agent/migrate3.h"

#include <memory>

#include <fmt/format.h>

#include "base/context.h"
#include "base/text/outside_text.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/utf8.h"
#include "config/config.h"
#include "cli/common/open_short.h"
#include "cli/common/termout.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "repos/canonical_repo.h"
#include "repos/scratch.h"
#include "repos/worktrees.h"

namespace kesh::cli {

namespace {

// Written into every goal made here and searched for by later runs. If this text changed, goals
// from earlier runs would no longer be recognised and their missions would be converted again.
constexpr std::string_view kFromMission = "[kesh-migrate3: from mission ";
constexpr std::string_view kRetiredLine = "[kesh-migrate3: retired — this work continues as goal ";

// The two tests are not opposites. A status outside all four words is neither live nor closed: a
// remit with it goes among the retired ones, while a converted mission with it still gets a retire
// row.
bool LiveStatus(std::string_view status) { return status == "open" || status == "in_progress"; }
bool ClosedStatus(std::string_view status) { return status == "completed" || status == "closed"; }

// Padded with blanks to n characters, as a terminal counts them.
std::string PadRunes(std::string s, size_t n) {
  // Counts characters, not bytes, so the three-byte "…" fills one place. Text already n characters
  // or longer comes back whole; nothing is cut here.
  const size_t have = RuneCount(s);
  if (have < n) s.append(n - have, ' ');
  return s;
}

// The limit is in bytes and the padding in characters. A title of 42 bytes stays whole; one of 43
// keeps at most 41 bytes and gains "…", then is padded so that the next column lines up.
std::string TitleCell(const std::string& title) {
  if (title.size() <= 42) return PadRunes(title, 42);
  return PadRunes(std::string(CutAtBytes(title, 41)) + "…", 42);
}

// The callback captures repo by value because the returned store can call it after the caller's
// string has gone.
missions::GitStore missionsPkgStore(const std::string& repo) {
  return missions::NewGitStore(repo, [repo] { return outputs::WorktreesOf(repo); });
}

// Tries the path as given and then its canonical form, which is worked out at most once when it is
// not empty. The result points into the vector, so it holds only while the vector is neither
// changed nor destroyed.
const missions::GitStore* storeHolding(const std::vector<missions::GitStore>& stores,
                                       const std::string& checkout) {
  std::string canonical;
  for (const missions::GitStore& s : stores) {
    if (s.repo() == checkout) return &s;
    if (canonical.empty()) canonical = outputs::CanonicalRepo(checkout);
    if (s.repo() == canonical) return &s;
  }
  return nullptr;
}

// Closes the record first and then appends the line naming the goal. If the update fails, the
// function returns at once and no line claims a retirement that did not happen.
Status retireSource(const Context& ctx, const missions::GitStore& store, const std::string& id,
                    const std::string& goal) {
  missions::Patch p;
  p.Status = "closed";
  KESH_TRY(store.Update(ctx, id, p));
  return store.Append(ctx, id, std::string(kRetiredLine) + goal + "]");
}

void PrintHelp() {
  Put(stdout,
      "kesh migrate3 [--apply]\n"
      "  Turn the retired mission records into goal records. Dry by default.\n"
      "  Guesses no parents and deletes nothing.\n");
}

// Applies the rows: goals first, then the sources already converted.
void Apply(const Context& ctx, const std::vector<migrationRow>& rows,
           const std::vector<missions::GitStore>& stores) {
  int changes = 0, failed = 0;
  // Ids and error words come from the repositories' records.
  const auto say = [&](const std::string& line) { Put(stdout, VisibleControls(line) + "\n"); };
  // Each row stands alone: a failure is printed and counted, and the loop goes on to the next row.
  for (const migrationRow& r : rows) {
    if (r.Action != "goal") continue;
    const missions::Mission& m = r.Mission;
    const missions::GitStore* store = storeHolding(stores, m.Repo);
    if (store == nullptr) {
      say(fmt::format("  ! {}: no store for {} — skipped", m.ID, m.Repo));
      ++failed;
      continue;
    }
    // The marker goes in with the goal at its creation, not afterwards. If the source then cannot
    // be retired, the next run still finds the goal and makes a retire row instead of a second
    // goal. An empty Parent is passed on as it is.
    missions::GoalDraft d{r.Parent, m.Title, outcomeOf(m), m.Creator,
                          {std::string(kFromMission) + m.ID + "]"}};
    Result<missions::Goal> g = store->CreateGoal(ctx, d);
    if (!g) {
      say(fmt::format("  ! {}: {}", m.ID, g.error().text()));
      ++failed;
      continue;
    }
    // Work that was already finished should not come back as an open goal, so a completed or
    // closed mission asks for the status "reached".
    if (ClosedStatus(m.Status)) {
      missions::GoalPatch reached;
      reached.Status = "reached";
      (void)store->UpdateGoal(ctx, g->ID, reached);
    }
    // The goal is not taken back when this fails. The row counts as failed, and a later run
    // finishes the job through the second loop.
    if (Status st = retireSource(ctx, *store, m.ID, g->ID); !st) {
      say(fmt::format("  ! {} → {} but the source could not be retired: {}", m.ID, g->ID,
                      st.error().text()));
      ++failed;
      continue;
    }
    say(fmt::format("  {} → {} (source retired)", m.ID, g->ID));
    ++changes;
  }
  // In a retire row Parent holds the id of the existing goal, not of a remit, so it can be passed
  // straight on as the goal to name.
  for (const migrationRow& r : rows) {
    if (r.Action != "retire") continue;
    const missions::GitStore* store = storeHolding(stores, r.Mission.Repo);
    if (store == nullptr) continue;
    if (Status st = retireSource(ctx, *store, r.Mission.ID, r.Parent); !st) {
      say(fmt::format("  ! retiring {}: {}", r.Mission.ID, st.error().text()));
      ++failed;
      continue;
    }
    say(fmt::format("  {} retired — its goal {} already exists", r.Mission.ID, r.Parent));
    ++changes;
  }
  Put(stdout, fmt::format("\n{} change(s), {} failed. NOTHING was deleted: every original record is "
                          "still\non disk, RETIRED rather than removed, naming the goal its work "
                          "continues as.\n",
                          changes, failed));
}

}  // namespace

std::string outcomeOf(const missions::Mission& m) {
  for (const std::string& raw : Split(m.Description, "\n")) {
    const std::string_view line = TrimSpace(raw);
    // The prefix is matched on a lowercased copy but the text is taken from the original line, so
    // its capitals survive; 10 is the length of "done when:". The first match ends the search even
    // when nothing follows it, and classify then treats the mission as having no outcome.
    if (HasPrefix(ToLower(line), "done when:")) return std::string(TrimSpace(line.substr(10)));
  }
  return "";
}

void chooseRemits(const std::vector<missions::Mission>& list, Remits& live, Remits& retired) {
  std::map<std::string, const missions::Mission*> taken;
  for (const missions::Mission& m : list) {
    const std::string agent = missions::StandingAgent(missions::MarkerText(m));
    if (agent.empty()) continue;
    // The map holds pointers into list, which must stay unchanged until the ids are copied out at
    // the end. The first remit seen for an agent is kept until a better one appears.
    auto [it, fresh] = taken.emplace(agent, &m);
    if (fresh) continue;
    const missions::Mission& held = *it->second;
    const bool later_live = LiveStatus(m.Status), held_live = LiveStatus(held.Status);
    // With remits open since 2024, in progress since 2023 and closed since 2020, the 2023 one
    // wins: age counts only between live remits. Between two that are not live, the earlier in the
    // list stays.
    if ((later_live && !held_live) || (later_live && held_live && m.CreatedAt < held.CreatedAt))
      it->second = &m;
  }
  // An agent ends up in exactly one of the two maps, so an entry in retired means that it has no
  // live remit in this list.
  for (const auto& [agent, m] : taken) (LiveStatus(m->Status) ? live : retired)[agent] = m->ID;
}

migrationRow classify(const Remits& live, const Remits& retired, const Claimants& claimants,
                      const missions::Mission& m) {
  migrationRow r{m, "", "", ""};
  // This test comes first so that a remit stays a mission even if its description also states an
  // outcome.
  if (!missions::StandingAgent(missions::MarkerText(m)).empty()) {
    r.Action = "mission";
    r.Why = "a remit — it was already the ongoing work";
    return r;
  }
  if (outcomeOf(m).empty()) {
    r.Action = "left";
    r.Why = "no stated outcome — nothing could ever say it was reached";
    return r;
  }
  r.Action = "goal";
  auto c = claimants.find(m.ID);
  // Counts distinct agent names, not claims: two sessions of one agent still give 1 and leave the
  // parent clear.
  const size_t n = c == claimants.end() ? 0 : c->second.size();
  if (n == 1) {
    const std::string& agent = *c->second.begin();
    if (auto l = live.find(agent); l != live.end()) {
      r.Parent = l->second;
    } else if (auto old = retired.find(agent); old != retired.end()) {
      r.Why = agent + "'s remit (" + old->second + ") is retired — a live goal does not go under it";
    } else {
      r.Why = agent + " has no remit in this repository";
    }
  } else if (n == 0) {
    r.Why = "no agent claimed it, so no remit follows from it";
  } else {
    r.Why = "claimed by " +
            Join(std::vector<std::string>(c->second.begin(), c->second.end()), " and ") +
            " — not Kesh's pick to make";
  }
  return r;
}

std::string migrationText(const std::vector<migrationRow>& rows) {
  // Any action other than the three named ones counts as left, so the four counts always add up to
  // the number of rows.
  size_t goals = 0, retire = 0, stay = 0, left = 0;
  for (const migrationRow& r : rows) {
    if (r.Action == "goal") {
      ++goals;
    } else if (r.Action == "retire") {
      ++retire;
    } else if (r.Action == "mission") {
      ++stay;
    } else {
      ++left;
    }
  }
  std::string text = fmt::format(
      "MIGRATION 3 · {} record(s) · {} → goal · {} source(s) to retire · {} stay missions · {} left "
      "as they are\n\n",
      rows.size(), goals, retire, stay, left);
  for (const migrationRow& r : rows) {
    // The records' words are written with their control characters visible.
    const std::string id = PadRunes(VisibleControls(r.Mission.ID), 12);
    const std::string title = TitleCell(VisibleControls(r.Mission.Title));
    const std::string why = VisibleControls(r.Why);
    if (r.Action == "goal") {
      text += fmt::format("  goal     {} {} → {}\n", id, title,
                          r.Parent.empty() ? "MISSION UNKNOWN — " + why : VisibleControls(r.Parent));
    } else {
      // The words are padded to seven characters, and with the two blanks after them they line up
      // with "goal" and its five blanks.
      const std::string_view word = r.Action == "retire"    ? "retire "
                                    : r.Action == "mission" ? "mission"
                                                            : "left   ";
      text += fmt::format("  {}  {} {}   {}\n", word, id, title, why);
    }
  }
  return text;
}

// Arguments are read in order, and the first help word or unknown one ends the run before anything
// is loaded. Bad arguments give 2 and an unreadable store gives 1; rows that fail in Apply are
// reported in its summary and leave the result at 0.
int RunMigrate3(const std::vector<std::string>& args) {
  bool apply = false;
  for (const std::string& a : args) {
    if (a == "--apply") {
      apply = true;
    } else if (a == "-h" || a == "help" || a == "--help") {
      PrintHelp();
      return 0;
    } else {
      Put(stderr, "kesh migrate3: unknown argument " + Quote(a) + "\n");
      return 2;
    }
  }
  const config::Config cfg = config::Load();
  std::shared_ptr<const registry::State> reg = registry::Registry::ReadSnapshotOf(cfg.StateDir);
  // Having no snapshot is treated as having no sessions, so the run goes on and lists zero
  // records.
  if (!reg) reg = std::make_shared<const registry::State>();
  std::set<std::string> repos;
  std::map<std::string, std::string> agent_of;  // session id -> agent name
  for (const auto& [id, s] : reg->Sessions) {
    if (!s) continue;
    // The set merges sessions whose folders share a canonical repository. Without that, the
    // repository would get two stores and its missions would be listed twice.
    if (!s->Cwd.empty() && !outputs::IsScratch(s->Cwd)) repos.insert(outputs::CanonicalRepo(s->Cwd));
    if (s->AgentID.empty()) continue;
    if (const registry::Agent* a = reg->FindAgent(s->AgentID); a != nullptr && !a->Name.empty())
      agent_of[id] = a->Name;
  }
  repos.erase("");

  Result<std::unique_ptr<outputs::Store>> store = openShort(cfg.StateDir, {"claims"});
  if (!store) {
    Put(stderr, "kesh migrate3: " + store.error().text() + "\n");
    return 1;
  }
  // The snapshot shares ownership of the state, so the claims stay usable after the store is
  // closed.
  std::shared_ptr<const outputs::State> snap = (*store)->Snapshot();
  // Without the claims every claimed mission would be filed as nobody's.
  const std::string unread = (*store)->ReadFailed();
  (void)(*store)->Close();
  if (!unread.empty()) {
    Put(stderr, "kesh migrate3: " + unread + "\n");
    return 1;
  }
  Claimants claimants;
  if (snap && snap->Claims) {
    for (const auto& [key, claim] : *snap->Claims) {
      // A claim whose session has no known agent name adds nothing, so a mission claimed only that
      // way counts as unclaimed.
      if (!claim || claim->Cart.empty()) continue;
      auto a = agent_of.find(claim->Session);
      if (a != agent_of.end()) claimants[claim->Cart].insert(a->second);
    }
  }

  const Context ctx = Context::Background();
  std::vector<missions::GitStore> stores;
  // Filled from all repositories before the first row is built, and keyed by mission id alone.
  std::map<std::string, std::string> converted;  // mission id -> its goal
  for (const std::string& repo : repos) {
    stores.push_back(missionsPkgStore(repo));
    for (const missions::Goal& g : stores.back().ListGoals(ctx)) {
      for (const std::string& line : g.Lines) {
        const std::string_view t = TrimSpace(line);
        if (!HasPrefix(t, kFromMission)) continue;
        // "[kesh-migrate3: from mission b-3]" loses its prefix and closing bracket, leaving b-3 as
        // the key.
        converted[std::string(TrimSuffix(t.substr(kFromMission.size()), "]"))] = g.ID;
      }
    }
  }
  std::vector<migrationRow> rows;
  for (const missions::GitStore& s : stores) {
    const std::vector<missions::Mission> list = s.List(ctx);
    // Fresh maps for each repository keep an agent's remit in one from becoming the parent of a
    // goal in another.
    Remits live, retired;
    chooseRemits(list, live, retired);
    for (const missions::Mission& m : list) {
      migrationRow r = classify(live, retired, claimants, m);
      // An earlier conversion overrides whatever classify decided. Parent changes from a remit to
      // the goal, and the source's status decides whether retiring it is still to be done.
      if (auto g = converted.find(m.ID); g != converted.end()) {
        r.Parent = g->second;
        if (ClosedStatus(m.Status)) {
          r.Action = "left";
          r.Why = "already migrated to " + g->second + " and already retired";
        } else {
          r.Action = "retire";
          r.Why = "already migrated to " + g->second + "; retiring the record it came from";
        }
      }
      rows.push_back(std::move(r));
    }
  }
  Put(stdout, FitLines(migrationText(rows), OutputColumns()));
  if (!apply) {
    Put(stdout, "\nDRY RUN — nothing written. `kesh migrate3 --apply` to do it.\n");
    return 0;
  }
  Put(stdout, "\n");
  Apply(ctx, rows, stores);
  return 0;
}

}  // namespace kesh::cli
