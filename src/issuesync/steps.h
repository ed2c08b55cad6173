#pragma once
// The steps of the issue pass that other parts of the mirror fill in: the
// outbox sender, the reconcile of changes made on GitHub and the judge of an
// agent label. Until those are built, NoMirrorSteps stands in: it spends
// nothing and changes nothing; its judge is pickup's judgedBy.

#include <cstdint>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "issuesync/pickup.h"
#include "work/issue_mirror.h"

namespace kesh::issuesync {

class MirrorSteps {
 public:
  virtual ~MirrorSteps() = default;
  // (changed, budget left)
  virtual std::pair<bool, int64_t> sendOutbox(const Context& ctx, work::IssueMirror& store,
                                               const std::vector<work::MirrorRepo>& rows, int64_t budget,
                                               Time now) = 0;
  virtual std::pair<bool, int64_t> reconcileIssuesLeft(const Context& ctx, work::IssueMirror& store,
                                                        const std::vector<work::MirrorRepo>& rows, int64_t budget,
                                                        Time now) = 0;
  // Whether some switch here would judge the agent label of a task of
  // repository whose issue lives in issueRepository.
  virtual bool judgedBy(const std::vector<work::MirrorRepo>& rows, std::string_view repository,
                        std::string_view issueRepository) = 0;
};

class NoMirrorSteps final : public MirrorSteps {
 public:
  std::pair<bool, int64_t> sendOutbox(const Context&, work::IssueMirror&, const std::vector<work::MirrorRepo>&,
                                      int64_t budget, Time) override {
    return {false, budget};
  }
  std::pair<bool, int64_t> reconcileIssuesLeft(const Context&, work::IssueMirror&,
                                               const std::vector<work::MirrorRepo>&, int64_t budget,
                                               Time) override {
    return {false, budget};
  }
  bool judgedBy(const std::vector<work::MirrorRepo>& rows, std::string_view repository,
                std::string_view issueRepository) override {
    return issuesync::judgedBy(rows, repository, issueRepository).second;
  }
};

}  // namespace kesh::issuesync
