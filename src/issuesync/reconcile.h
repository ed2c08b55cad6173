#pragma once
// The issue pass's step that applies to linked tasks what people did to
// their issues on GitHub: a close ends the task or folds it into the task of
// the issue it duplicates, a deleted or moved issue ends it, a reopen after
// the end files a new task, edited words rewrite the task's, a changed agent
// label moves the task to another declared agent or leaves it offered to
// nobody, and a stale in-progress label on untaken work is queued for
// removal. The session that held the work is told in its live session.
//
// One reconcile lives for one repository within one pass, on the pass's own
// thread; every failure is logged and leaves the change for the next pass.

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "issuesync/pickup.h"
#include "work/mirror/issue_mirror.h"

namespace kesh::issuesync {

class Host;
class MirrorSteps;

struct reconcile {
  Host& e;
  work::IssueMirror& st;
  work::MirrorRepo repo;
  int64_t budget = 0;
  Time now;
  const std::vector<work::MirrorRepo>& rows;
  declaredMemo* declared = nullptr;

  struct closed {
    bool ended = false;
    bool leave = false;
    bool wrote = false;
  };
  struct labelled {
    bool wrote = false;
    bool leave = false;
  };

  // Decides and applies one change; true when it wrote.
  bool pair(const Context& ctx, work::IssueChange c);
  closed close(const Context& ctx, work::IssueChange c);
  [[nodiscard]] Status reopen(const Context& ctx, work::IssueChange c);
  labelled labels(const Context& ctx, work::IssueChange c);
  bool refresh(const Context& ctx, work::IssueChange c);
  [[nodiscard]] Status recordLabels(const Context& ctx, work::IssueChange c, const std::vector<std::string>& labels);
  void tellEnded(const Context& ctx, work::IssueChange c, const std::string& words);
  void tell(const std::string& task, const std::string& session, const std::string& words);
  // Whether the task is neither ended nor a draft; false when unreadable.
  bool open(const Context& ctx, const std::string& task);
  // The agents declared where the task's repository is judged; nothing
  // when no switch judges it.
  std::optional<std::set<std::string>> declaredFor(const std::string& repository);
  void giveBack(const Error& err);

 private:
  bool readIssue(const Context& ctx, work::IssueChange c);
  bool seen(const Context& ctx, work::IssueChange c);
  closed endClosed(const Context& ctx, const work::IssueChange& c, const work::IssueStateChange& ch);
  void log(const std::string& line);
};

// (whether anything was written, the budget left)
std::pair<bool, int64_t> reconcileIssuesLeft(Host& host, const Context& ctx, work::IssueMirror& store,
                                             const std::vector<work::MirrorRepo>& rows, int64_t budget, Time now);

// What the holder is told of its task's close, deletion or move.
std::string closedMessage(std::string_view task, const work::IssueStateChange& c);
// The copy was read no later than this mirror's own last label write.
bool labelsOlderThanKesh(const work::IssueChange& c);
// labels without any "agent:" label (any case), then the agent labels.
std::vector<std::string> withAgentLabels(const std::vector<std::string>& labels,
                                         const std::vector<std::string>& agentLabels);

}  // namespace kesh::issuesync
