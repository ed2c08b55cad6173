/*
 * Turns on automatic map refresh for each selected repository and authors as many maps as one time
 * budget allows. InstallAgentMaps first passes a row of early exits (opted out, nothing selected,
 * guarded runtimes, a refused runtime, a dry run) that return an empty MapsResult and record
 * nothing. After them each repository goes through policy, then job, then generation, and a
 * failure at one stage moves on to the next repository. The dry run words its cost through
 * MapsDryRunCost, which in turn words the budget through WholeMinutes.
 */
#include "cli/install/install_maps.h"

#include <fmt/format.h>

#include "agentmap/folder.h"
#include "agentmap/generate.h"
#include "agentmap/jobs.h"
#include "agentmap/plural.h"
#include "agentmap/records.h"
#include "agentmap/roster.h"
#include "base/context.h"
#include "base/path.h"
#include "integrate/rulebook_steps.h"
#include "runtimes/choice.h"

namespace kesh::cli {

namespace {

// Printed as the step's heading and handed to stepFailed as its title; a recorded failure line
// starts with just "Agent maps", the words before the parenthesis.
constexpr std::string_view kMapsHeading = "Agent maps (how each repository's agents work together)";

}  // namespace

std::string WholeMinutes(Duration d) {
  // Zero also leaves no remainder, so the first test keeps it from reading "0 minutes". 5m has no
  // remainder and gives "5 minutes"; 90s leaves 30s over and falls through to "1m30s".
  if (d > Duration{} && d % kMinute == Duration{})
    return agentmap::Plural(static_cast<int64_t>(d / kMinute), "minute");
  return FormatDuration(d);
}

std::string MapsDryRunCost(std::string_view runtime, std::string_view model, int maps, Duration budget) {
  if (maps == 0)
    return "no repository here declares an agent, so a real run makes no model run. --no-maps "
           "skips this step.";
  return fmt::format(
      "a real run authors {} with {} on {}, three model steps each, more when an answer is refused "
      "or slow; it starts no new repository after {}. --no-maps skips this step.",
      agentmap::Plural(maps, "map"), runtime, model.empty() ? std::string_view("its default model") : model,
      WholeMinutes(budget));
}

MapsResult InstallAgentMaps(const std::vector<std::string>& writable, const InstallOpts& opts) {
  opts.Print(fmt::format("{}\n", kMapsHeading));
  if (opts.noMaps) {
    opts.PrintWrapped(
        std::string(opts.dryRun
                        ? "would skip: --no-maps. A real run authors no agent map and changes no map setting"
                        : "skipped: --no-maps. No agent map was authored and no map setting was changed") +
        "; a repository an earlier install left on auto-refresh is still mapped by the daemon, and "
        "`kesh integrate install` without --no-maps authors the maps later.");
    return {};
  }
  if (writable.empty()) {
    opts.PrintWrapped("no repository was selected, so there is nothing to map.");
    return {};
  }
  // A supplied mapAuthor passes this guard; without one, the step ends here before pickRuntime is
  // called.
  if (!opts.mapAuthor && integrate::RuntimesGuarded()) {
    opts.PrintWrapped(
        "skipped: KESH_SKIP_RUNTIMES is set and this is not the machine's real home, so no runtime "
        "was resolved and no map was authored.");
    return {};
  }
  std::vector<agentmap::RepoInput> inputs;
  inputs.reserve(writable.size());
  for (const std::string& p : writable) inputs.push_back(agentmap::RepoInputFor(p));
  const runtimechoice::Resolved picked = opts.pickRuntime();
  // A refused runtime is a skip, not a failed step: the code stays 0 and no policy is recorded, so
  // this run does not turn auto-refresh on.
  if (!picked.refusal.empty()) {
    opts.PrintWrapped("skipped: " + opts.AbsentOnceText(picked.refusal) +
                      ". Until an agent's chart is written, `kesh flowchart author <agent>` writes one (the app's "
                      "Agent map can too).");
    return {};
  }
  const runtimes::Choice& choice = picked.choice;
  opts.PrintWrapped("runtime: " + runtimes::Where(choice));
  if (opts.dryRun) {
    // Counts just the repositories with a roster, because an empty map makes no model call. Of two
    // repositories with one empty roster, the cost sentence speaks of "1 map".
    int count = 0;
    for (const agentmap::RepoInput& in : inputs) {
      if (!in.Roster.empty()) {
        opts.Print(fmt::format("  {}: would write a map of {}\n", in.Path,
                               agentmap::Plural(static_cast<int64_t>(in.Roster.size()), "agent")));
        ++count;
      } else {
        opts.Print(fmt::format("  {}: would write an empty map (no declared agents, no model call)\n", in.Path));
      }
      opts.Print(fmt::format("    would write {}\n",
                             path::Join(agentmap::DirFor(opts.stateDir, in.ID), agentmap::kMapFile)));
    }
    // mapModel is named for the claude runtime only; for another one the empty name makes the
    // sentence say "its default model".
    opts.PrintWrapped(MapsDryRunCost(choice.Name, choice.Name == "claude" ? opts.mapModel : "", count,
                                     kMapsBudget));
    return {};
  }
  const agentmap::Runner runner =
      opts.mapAuthor ? opts.mapAuthor : agentmap::ExecRunnerWithModel(opts.mapModel, opts.mapEffort, nullptr);
  // Taken once for the whole step. It is compared before a generation starts and not handed to
  // Generate, so a map begun just inside the budget may finish after it.
  const Time deadline = opts.mapsNow() + kMapsBudget;
  MapsResult result;
  int written = 0, left = 0, failed = 0;
  for (const agentmap::RepoInput& in : inputs) {
    agentmap::Policy policy{.schema = 2,
                            .repository_id = in.ID,
                            .auto_refresh = true,
                            .path = in.Path,
                            .generated_by = "install",
                            .runtime = choice.Name,
                            .updated_at = Now()};
    // The policy comes before the drawLater and deadline checks, so a repository left undone still
    // has auto-refresh recorded for the daemon to act on.
    if (Status s = agentmap::RecordPolicy(opts.stateDir, policy); !s) {
      result.code = opts.stepFailed(kMapsHeading,
                                    fmt::format("{}: could not record the map policy: {}", in.Path,
                                                s.error().text()),
                                    "", "");
      ++failed;
      continue;
    }
    // Auto-refresh is on from here, so the daemon maps what this step leaves.
    result.recorded = true;
    if (opts.drawLater) {
      opts.Print(fmt::format("  {}: left for the daemon, which maps it in the background\n", in.Path));
      ++left;
      continue;
    }
    // Strictly later than the deadline: a reading exactly at the five-minute mark still starts a
    // map.
    if (opts.mapsNow() > deadline) {
      opts.Print(fmt::format("  {}: left for the daemon (this step's {} ran out)\n", in.Path,
                             FormatDuration(kMapsBudget)));
      ++left;
      continue;
    }
    // The job is recorded only once a generation is about to start, so repositories left for the
    // daemon get no job from this step.
    if (Status s = agentmap::BeginGeneration(opts.stateDir, in.ID, Now()); !s) {
      result.code = opts.stepFailed(
          kMapsHeading, fmt::format("{}: could not record the map job: {}", in.Path, s.error().text()), "", "");
      ++failed;
      continue;
    }
    const agentmap::Generated g = agentmap::Generate(
        Context::Background(),
        agentmap::Request{.StateDir = opts.stateDir,
                          .Repo = in,
                          .Choice = choice,
                          .Runner = runner,
                          .Model = opts.mapModel,
                          .Now = Now()});
    // Unlike a policy or job that cannot be saved, a failed generation does not go through
    // stepFailed, so the code is unchanged. The error text is kept with the job and printed on the
    // repository's line.
    if (!g.status) {
      (void)agentmap::RecordFailure(opts.stateDir, in.ID, g.fingerprint, g.status.error().text(), Now());
      opts.Print(fmt::format("  {}: {}\n", in.Path, g.status.error().text()));
      ++failed;
      continue;
    }
    ++written;
    (void)agentmap::EndGeneration(opts.stateDir, in.ID);
    if (g.map.agents.empty()) {
      opts.Print(fmt::format("  {}: no declared agents — an empty map, at no cost\n", in.Path));
    } else {
      opts.Print(fmt::format("  {}: {}, {}\n", in.Path,
                             agentmap::Plural(static_cast<int64_t>(g.map.agents.size()), "agent"),
                             agentmap::Plural(static_cast<int64_t>(g.map.relations.size()), "relation")));
    }
  }
  // Each pass of the loop raises exactly one of the three counters, so together they add up to the
  // number of repositories.
  opts.PrintWrapped(fmt::format(
      "{} written · {} left for the daemon · {} could not be written now. Every repository here keeps "
      "auto-refresh on, so the daemon finishes what this step did not.",
      written, left, failed));
  return result;
}

}  // namespace kesh::cli
