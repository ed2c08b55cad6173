/*
 * Gathers the features' declarations into one catalog and answers questions about it: which topics
 * belong to a feature, an input, a group prefix, a verb or a flagged unit. The catalog is built on
 * first use and then shared, so the lookups and the engine options read the same declarations. An
 * unknown name gives an empty list or false, not an error.
 */
#include "daemon/features.h"

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/log.h"
#include "integrate/rulebook_steps.h"
#include "topics/agents/agents.h"
#include "topics/arrival/arrival.h"
#include "topics/definitions/definitions.h"
#include "topics/health/health.h"
#include "topics/messages/messages.h"
#include "topics/onboard/onboard.h"
#include "topics/issues/issues.h"
#include "topics/outputs/outputs.h"
#include "topics/work/work.h"
#include "topics/repository_maps/repository_maps.h"
#include "topics/runtimes/runtimes.h"
#include "topics/scopes/scopes.h"
#include "topics/scratchpad/scratchpad.h"
#include "topics/spend/spend.h"
#include "topics/team/team.h"
#include "topics/watch/watch.h"
#include "topics/workspaces/workspaces.h"

namespace kesh::daemon {

std::vector<engine::Feature> Features() {
  std::vector<engine::Feature> f;
  f.push_back(topics::runtimes::Declare());
  f.push_back(topics::spend::Declare());
  f.push_back(topics::outputs::Declare());
  f.push_back(topics::issues::Declare());
  f.push_back(topics::messages::Declare());
  f.push_back(topics::agents::Declare());
  f.push_back(topics::watch::Declare());
  f.push_back(topics::health::Declare());
  f.push_back(topics::definitions::Declare());
  f.push_back(topics::work::Declare());
  f.push_back(topics::onboard::Declare());
  f.push_back(topics::team::Declare());
  f.push_back(topics::scopes::Declare());
  f.push_back(topics::workspaces::Declare());
  f.push_back(topics::arrival::Declare());
  f.push_back(topics::repository_maps::Declare());
  f.push_back(topics::scratchpad::Declare());
  return f;
}

// The static is initialised once, even when several threads arrive together. A set of declarations
// the catalog refuses is logged and ends the process, so callers never have to handle a missing
// catalog.
std::shared_ptr<const engine::Catalog> FeatureCatalog() {
  static const std::shared_ptr<const engine::Catalog> catalog = [] {
    Result<std::shared_ptr<const engine::Catalog>> c = engine::Catalog::Make(Features());
    if (!c) {
      Log("daemon: " + c.error().text());
      std::abort();
    }
    return *std::move(c);
  }();
  return catalog;
}

std::vector<std::string> TopicsOfFeature(std::string_view feature) {
  std::vector<std::string> out;
  for (const engine::Feature& f : FeatureCatalog()->Features()) {
    if (f.name != feature) continue;
    // Topics are joined in declaration order with no check for repeats.
    for (const engine::UnitDecl& u : f.units) out.insert(out.end(), u.topics.begin(), u.topics.end());
  }
  return out;
}

std::vector<std::string> TopicsOfInput(std::string_view input) {
  const engine::MemoInput* in = FeatureCatalog()->MemoInputOf(input);
  if (in == nullptr) return {};
  return {in->topics.begin(), in->topics.end()};
}

std::vector<std::string> TopicsOfGroups(std::string_view prefix) {
  // The views point into the catalog's own group names, which live as long as the process. The set
  // sorts them, so the result follows group name order and not the order of the marks.
  std::set<std::string_view> groups;
  for (const auto& [group, targets] : FeatureCatalog()->Marks())
    if (group.starts_with(prefix)) groups.insert(group);
  std::vector<std::string> out;
  for (std::string_view group : groups) {
    // The pointer can be followed unchecked because each group came from the catalog's own marks.
    for (const engine::TopicTarget& t : *FeatureCatalog()->TargetsOf(group)) {
      // A topic reached through two groups is listed once, at its first place.
      if (std::find(out.begin(), out.end(), t.topic) == out.end()) out.emplace_back(t.topic);
    }
  }
  return out;
}

// Several features may mark the same verb; their topics are merged, each listed once.
std::vector<std::string> TopicsOfVerb(std::string_view verb) {
  std::vector<std::string> out;
  for (const engine::Feature& f : FeatureCatalog()->Features())
    for (const engine::VerbMarks& v : f.verb_marks)
      if (v.verb == verb)
        for (const std::string& t : v.topics)
          if (std::find(out.begin(), out.end(), t) == out.end()) out.push_back(t);
  return out;
}

bool ClickedVerb(std::string_view verb) {
  for (const engine::Feature& f : FeatureCatalog()->Features())
    for (const engine::VerbMarks& v : f.verb_marks)
      if (v.verb == verb && v.clicked) return true;
  return false;
}

// The caller picks the flag by passing a pointer to a bool member of UnitDecl, so one loop serves
// them all.
std::vector<std::string> TopicsOfUnits(bool engine::UnitDecl::*flag) {
  std::vector<std::string> out;
  for (const engine::Feature& f : FeatureCatalog()->Features())
    for (const engine::UnitDecl& u : f.units)
      if (u.*flag) out.insert(out.end(), u.topics.begin(), u.topics.end());
  return out;
}

engine::EngineOptions WithFeatures(engine::EngineOptions opts) {
  // The catalog replaces whatever the caller set, while a rulebook reader already given is kept,
  // so a caller can supply its own.
  opts.catalog = FeatureCatalog();
  if (!opts.read_rulebook) opts.read_rulebook = integrate::LoadRulebookRecords;
  return opts;
}

}  // namespace kesh::daemon
