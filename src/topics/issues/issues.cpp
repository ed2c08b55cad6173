/*
 * Declares one pass that hands issue polling to issuesync::PollIssues; the pass captures the
 * engine by reference, so the engine must outlive it.
 */
#include "topics/issues/issues.h"

#include <cstdlib>

#include "engine/engine.h"
#include "issuesync/pass.h"

namespace kesh::topics::issues {

namespace {

constexpr Duration kIssuesEveryDefault = 20 * kSecond;

}  // namespace

engine::Feature Declare() {
  engine::Feature f;
  f.name = "issues";
  f.passes = [](engine::Engine& e) {
    const config::Config cfg = e.Config();
    passes::Pass p;
    p.name = "issues";
    // Fixed when the list is built; a zero or negative interval gives 20 seconds.
    p.period = cfg.OutputsInterval > Duration::zero() ? cfg.OutputsInterval : kIssuesEveryDefault;
    p.flight = passes::Flight::kSingle;
    p.body = [&e](const passes::Run& run) {
      // Read afresh on each run, unlike the period.
      const config::Config c = e.Config();
      const char* forge = std::getenv("KESH_FORGE");
      issuesync::PassSettings s{c.IssuePerPass, c.IssuePollInterval, forge ? forge : ""};
      (void)issuesync::PollIssues(e.Mirror().Host(), e.Life(), run.now, s);
      return passes::Outcome{};
    };
    passes::PassList list;
    list.push_back(std::move(p));
    return list;
  };
  return f;
}

}  // namespace kesh::topics::issues
