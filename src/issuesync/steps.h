#pragma once
// The judge of an agent label, which the issue pass's steps ask through
// here so tests can stand in for the repositories' switches and
// declarations. NoMirrorSteps is the real one: pickup's judgedBy and the
// main checkout's declared agents.

#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "issuesync/pickup.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

class MirrorSteps {
 public:
  virtual ~MirrorSteps() = default;
  // Whether some switch here would judge the agent label of a task of
  // repository whose issue lives in issueRepository.
  virtual bool judgedBy(const std::vector<work::MirrorRepo>& rows, std::string_view repository,
                        std::string_view issueRepository) {
    return judgingSwitch(rows, repository, issueRepository).second;
  }
  // The switch that judges the agent labels of such a task, with true; an
  // empty row and false when none does.
  virtual std::pair<work::MirrorRepo, bool> judgingSwitch(const std::vector<work::MirrorRepo>& rows,
                                                          std::string_view repository,
                                                          std::string_view issueRepository) {
    return issuesync::judgedBy(rows, repository, issueRepository);
  }
  // The agent names declared in the switch's main checkout; empty when none
  // could be read.
  virtual std::set<std::string> declaredIn(const work::MirrorRepo& row) { return declaredInCheckout(row); }
};

class NoMirrorSteps final : public MirrorSteps {};

}  // namespace kesh::issuesync
