#pragma once
// The steps of the issue pass that other parts of the mirror fill in: this
// machine's GitHub identity, the reconcile of changes
// made on GitHub, the pickup of agent-labelled issues and the judge of an
// agent label. Until those are built, NoMirrorSteps stands in: it spends
// nothing, changes nothing, and counts every parked task as still judged
// here, so none is offered again on a guess.
// The reconcile of changes made on GitHub is built (reconcile.h); it reaches
// only its judge of agent labels through here.

#include <cstdint>
#include <set>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "work/issue_mirror.h"

namespace kesh::issuesync {

class MirrorSteps {
 public:
  virtual ~MirrorSteps() = default;
  // After a gate was found open.
  virtual void recordIdentity(const Context& ctx, work::IssueMirror& store, Time now) = 0;
  // (changed, budget left)
  virtual bool pickUp(const Context& ctx, work::IssueMirror& store, const std::vector<work::MirrorRepo>& rows,
                      int64_t budget, Time now) = 0;
  // Whether some switch here would judge the agent label of a task of
  // repository whose issue lives in issueRepository.
  virtual bool judgedBy(const std::vector<work::MirrorRepo>& rows, std::string_view repository,
                        std::string_view issueRepository) = 0;
  // The switch that judges the agent labels of such a task, with true; an
  // empty row and false when none does. Until the pickup's rules are here
  // none does, so no label moves or parks a task on a guess.
  virtual std::pair<work::MirrorRepo, bool> judgingSwitch(const std::vector<work::MirrorRepo>&, std::string_view,
                                                          std::string_view) {
    return {{}, false};
  }
  // The agent names declared in the switch's main checkout; empty when none
  // could be read.
  virtual std::set<std::string> declaredIn(const work::MirrorRepo&) { return {}; }
};

class NoMirrorSteps final : public MirrorSteps {
 public:
  void recordIdentity(const Context&, work::IssueMirror&, Time) override {}
  bool pickUp(const Context&, work::IssueMirror&, const std::vector<work::MirrorRepo>&, int64_t, Time) override {
    return false;
  }
  bool judgedBy(const std::vector<work::MirrorRepo>&, std::string_view, std::string_view) override { return true; }
};

}  // namespace kesh::issuesync
