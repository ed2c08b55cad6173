#pragma once
// Test support: a GitHub that keeps state, standing in for the issue calls
// the claim path makes (who is signed in, comments, assignees, labels).
// Unlike the queued answers of FakeGH it remembers what every caller wrote,
// so two machines racing for one issue see each other's claims. While it
// lives it replaces those calls; the old ones come back when it dies.
//
// Safe for concurrent use: all state sits under one mutex, and the label
// hook runs with it released. The signed-in login is per thread (Acting),
// so two machines can run side by side in one test.

#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/time.h"
#include "forge/issue_calls.h"

namespace kesh::outputs::ghfake {

struct FakeIssue {
  std::vector<IssueComment> comments;  // oldest first
  std::vector<std::string> assignees;
  std::vector<std::string> labels;
};

class FakeGitHub {
 public:
  FakeGitHub();
  ~FakeGitHub();
  FakeGitHub(const FakeGitHub&) = delete;
  FakeGitHub& operator=(const FakeGitHub&) = delete;

  // While it lives, this thread's calls are signed in as login ("" signs
  // out: the login read fails as gh does then).
  class Acting {
   public:
    explicit Acting(std::string login);
    ~Acting();
    Acting(const Acting&) = delete;
    Acting& operator=(const Acting&) = delete;

   private:
    std::string was_;
  };

  void AddIssue(const std::string& repo, int64_t number);
  // A comment as author, at the fake's clock; its id.
  int64_t Post(const std::string& repo, int64_t number, const std::string& author, const std::string& body);
  void Assign(const std::string& repo, int64_t number, const std::string& login);
  // The creation time of comments from now on.
  void SetNow(Time t);

  // The named call ("ViewerLogin", "CommentIssue", "ListComments",
  // "IssueAssignees", "AddAssignees", "AddLabels", "EditComment",
  // "DeleteComment") fails from now on.
  void Fail(const std::string& call);
  // AddAssignees answers ok and keeps nothing.
  void DropAssignments();
  // The next comment posted is kept but never listed.
  void HideNextComment();
  // Runs at each AddLabels call, before it is applied.
  void OnAddLabels(std::function<void()> hook);

  FakeIssue Issue(const std::string& repo, int64_t number) const;
  // Every call made, by name, in order (a listing counts once per page).
  std::vector<std::string> Calls() const;
  void ClearCalls();

 private:
  using Key = std::pair<std::string, int64_t>;
  Status Failing(const std::string& call);

  mutable std::mutex mu_;
  std::map<Key, FakeIssue> issues_;
  std::set<int64_t> hidden_;
  std::set<std::string> failing_;
  std::vector<std::string> calls_;
  int64_t next_id_ = 1000;
  Time now_;
  bool drop_assign_ = false;
  bool hide_next_ = false;
  std::function<void()> on_labels_;

  ViewerLoginFn viewer_;
  CommentIssueFn comment_;
  ListCommentsFn list_;
  IssueAssigneesFn assignees_;
  LoginsFn add_assignees_;
  LoginsFn add_labels_;
  EditCommentFn edit_;
  DeleteCommentFn delete_;
};

}  // namespace kesh::outputs::ghfake
