/*
 * Takes one request from checkout to saved map. The instructions are collected and fingerprinted,
 * and that fingerprint and a single timestamp go onto the facts and the map alike. With a roster,
 * the facts are saved before the runner is asked for aliases and relations; without one, the map
 * is built with no model call. The sources are then collected a second time, and the map is saved
 * if the fingerprint still matches. The reading is derived last, from the saved map.
 */
#include "agentmap/generate.h"

#include <utility>

#include "agentmap/abstract_read.h"
#include "agentmap/author.h"
#include "agentmap/corrections.h"
#include "agentmap/corrections_block.h"
#include "agentmap/fingerprint.h"
#include "agentmap/folder.h"
#include "agentmap/walk.h"
#include "base/clock.h"
#include "buildinfo/buildinfo.h"
#include "runtimes/authoring.h"

namespace kesh::agentmap {

namespace {

constexpr std::string_view kGeneratorSeparator = " \u00b7 ";

std::string commitOfThisBuild() {
  std::string c = buildinfo::Current().commit;
  // The stamp spells a missing commit "unknown"; here that means none.
  return c == "unknown" ? std::string() : c;
}

// The facts of one roster, collection and alias list, stamped for this run.
Facts factsOfRun(const Request& req, const Closure& closure, const std::vector<FactAlias>& aliases,
                 Time now, const std::string& fingerprint) {
  Facts facts = FactsFor(req.Repo.Roster, closure, aliases);
  facts.repository_id = req.Repo.ID;
  facts.collected_at = now;
  facts.input_revision = fingerprint;
  return facts;
}

// Leaves g.map as a default Map, so a failed run does not hand back a partly filled one.
Generated failedWith(std::string fingerprint, Error err) {
  Generated g;
  g.fingerprint = std::move(fingerprint);
  g.status = Fail(std::move(err));
  return g;
}

}  // namespace

std::function<std::string()> buildCommit = commitOfThisBuild;
mapSavers generateSavers;

std::string generatorLine(std::string_view how, bool synthesised,
                          const std::vector<std::string>& built_ins) {
  // An empty std::function would throw when called, so it counts as having no commit. Empty text
  // turns back into the word "unknown" here, for display.
  std::string commit = buildCommit ? buildCommit() : std::string();
  if (commit.empty()) commit = "unknown";
  std::string out(how);
  out += std::string(kGeneratorSeparator) + "kesh " + commit;
  out += std::string(kGeneratorSeparator) + "schema " + std::to_string(kMapSchema);
  if (synthesised) out += std::string(kGeneratorSeparator) + "roster synthesised from .claude/agents";
  for (const std::string& name : built_ins) {
    out += std::string(kGeneratorSeparator) + name + " built into Kesh";
  }
  return out;
}

std::vector<std::string> builtInNames(const Facts& facts) {
  std::vector<std::string> out;
  for (const FactAgent& a : facts.roster)
    if (a.built_in) out.push_back(a.name);
  return out;
}

Map EmptyMap(std::string_view repository_id, int64_t source_count) {
  Map m;
  m.schema = kMapSchema;
  m.repository_id = std::string(repository_id);
  m.source_count = source_count;
  return m;
}

Generated Generate(const Context& ctx, const Request& req) {
  const std::vector<RosterEntry>& roster = req.Repo.Roster;
  // Both collections use these bounds and the same roster; with different ones the fingerprints
  // could differ although no instruction had changed.
  const walkBounds bounds{.maxHop = 1, .maxTotalBytes = kMaxWalkBytes};
  Result<Collected> first = collectTo(req.Repo.Path, roster, bounds);
  if (!first) return failedWith("", std::move(first).error());
  // Refers into first, which therefore has to outlive the uses of closure down to DeriveAbstract.
  const Closure& closure = first->closure;

  const Time now = IsZero(req.Now) ? SystemClock().Now() : req.Now;
  const std::vector<FactAlias> owner = closure.ownerAliases(roster);
  const std::string fingerprint = InputsFrom(closure, roster).Fingerprint();
  Facts facts = factsOfRun(req, closure, owner, now, fingerprint);
  if (req.OnCollected) req.OnCollected(closure.SourcesRead());

  Map map;
  if (roster.empty()) {
    map = EmptyMap(req.Repo.ID, closure.SourcesRead());
    map.generator = generatorLine(kRosterOfZero, false, {});
  } else {
    // Checked after the fingerprint is known and before the first write, so a missing runner
    // leaves the folder as it was.
    if (!req.Runner) return failedWith(fingerprint, Error(Code::kFailedPrecondition, std::string(kNoRunner)));
    if (Status s = generateSavers.facts(req.StateDir, facts); !s) {
      return failedWith(fingerprint, std::move(s).error());
    }
    Result<std::vector<FactAlias>> model =
        AuthorAliases(ctx, req.Runner, req.Choice, facts);
    // A failed alias step does not end the run: its error is dropped and the facts keep the
    // owner's aliases. An empty list is treated the same way, and no aliases.json is written.
    if (model && !model->empty()) {
      // The facts are rebuilt because FactsFor takes the alias list as input. This has to come
      // before the list is moved into stored.
      facts = factsOfRun(req, closure, AliasesUnder(owner, *model), now, fingerprint);
      StoredAliases stored;
      stored.repository_id = req.Repo.ID;
      stored.aliases = std::move(*model);
      if (Status s = generateSavers.aliases(req.StateDir, stored); !s) {
        return failedWith(fingerprint, std::move(s).error());
      }
      if (Status s = generateSavers.facts(req.StateDir, facts); !s) {
        return failedWith(fingerprint, std::move(s).error());
      }
    }
    Result<Map> authored = Author(ctx, req.Runner, req.Choice, req.Repo.ID, roster, closure, facts);
    if (!authored) return failedWith(fingerprint, std::move(authored).error());
    map = std::move(*authored);
    map.generator =
        generatorLine(req.Choice.Name + " (headless)", facts.roster_synthesised, builtInNames(facts));
  }

  Result<Collected> again = collectTo(req.Repo.Path, roster, bounds);
  if (!again) return failedWith(fingerprint, std::move(again).error());
  // Comes before the map is saved, so a superseded run leaves the previous map.json in place. This
  // run's facts.json, and aliases.json if there was one, are already written by then and stay.
  if (InputsFrom(again->closure, roster).Fingerprint() != fingerprint) {
    return failedWith(fingerprint, Error(ErrSuperseded));
  }

  map.map_revision = fingerprint;
  map.generated_at = now;
  map.corrections = appliedFrom(closure, roster);
  if (Status s = generateSavers.map(req.StateDir, map); !s) {
    return failedWith(fingerprint, std::move(s).error());
  }
  // With a roster of zero the runner may be null, so no reading is asked for.
  if (!roster.empty()) {
    StoredAbstract reading = DeriveAbstract(ctx, req.Runner, req.Choice, req.Model, req.StateDir,
                                            req.Repo.ID, facts, map, closure);
    // A map without a fresh reading on disk is still a map.
    (void)generateSavers.abstract(req.StateDir, reading);
  }
  Generated g;
  g.map = std::move(map);
  g.fingerprint = fingerprint;
  return g;
}

Runner ExecRunnerWithModel(std::string model, std::string effort,
                           std::shared_ptr<runtimes::Children> children) {
  return [model = std::move(model), effort = std::move(effort), children = std::move(children)](
             const Context& ctx, const runtimes::Choice& choice,
             std::string_view prompt) -> Result<std::string> {
    auto [claude, codex] = runnerModels(model);
    std::vector<runtimes::AuthoringOpt> opts = {runtimes::WithModel(claude, codex),
                                                runtimes::WithEffort(effort)};
    // WithChildren gets a raw pointer; the shared_ptr held by this lambda keeps the record alive
    // during the call.
    if (children) opts.push_back(runtimes::WithChildren(children.get()));
    runtimes::AuthoringCall call = runtimes::RunAuthoring(ctx, choice, kAgentMapPurpose, prompt, opts);
    // Err converts to true on success, so this branch is the failure.
    if (!call.Err) return Fail(std::move(call.Err).error());
    return std::move(call.Answer.Text);
  };
}

}  // namespace kesh::agentmap
