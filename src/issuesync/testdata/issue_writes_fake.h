/*
 * Swaps eight shared GitHub hooks for lambdas that work on in-memory maps keyed by repository and
 * issue number, and puts the earlier hooks back on destruction. Each lambda takes the mutex, goes
 * through failing, which notes the call and may refuse it, and only then reads or changes state. A
 * test seeds issues with Put, plans refusals with Fail, runs its code and checks the outcome
 * through Issue, Unassigned and Calls. The fake must be alive for as long as that code may call a
 * hook.
 */
#pragma once
// Test support: a GitHub that keeps the state of issues the writes on an
// existing issue touch (state and reason, title and body, labels, the labels
// that exist) and records every call by name. While it lives it replaces
// those calls; comments stay with FakeGitHub. A call can be made to fail,
// once or from now on, with the error given.
//
// Safe for concurrent use: all state sits under one mutex.

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/strings.h"
#include "base/time.h"
#include "forge/issue_calls.h"

namespace kesh::issuesync::testdata {

// The defaults describe an existing open issue, so a record first made by a map lookup reads as
// open and untitled.
struct WrittenIssue {
  bool exists = true;  // false: GitHub answers not found
  std::string state = "open";
  std::string stateReason;
  int64_t duplicateOf = 0;
  std::string title;
  std::string body;
  Time updatedAt;
  std::vector<std::string> labels;
};

class IssueWritesFake {
 public:
  // The initialisers copy the current hooks before the body overwrites them. Fakes that overlap
  // must be destroyed in reverse order, or a restored hook could point into one that is gone.
  IssueWritesFake()
      : edit_(outputs::EditIssue()),
        dup_(outputs::CloseAsDuplicate()),
        read_(outputs::ReadIssue()),
        reword_(outputs::RewordIssue()),
        add_(outputs::AddLabels()),
        remove_(outputs::RemoveLabel()),
        ensure_(outputs::EnsureLabel()),
        unassign_(outputs::RemoveAssignees()) {
    using outputs::Ctx;
    using outputs::Repo;
    outputs::EditIssue() = [this](Ctx, Repo repo, int64_t n, const outputs::IssueEdit& e) -> Status {
      std::lock_guard lock(mu_);
      // Comes before the lookup, so a refused call is recorded yet changes no issue and creates no
      // record.
      KESH_TRY(failing("EditIssue"));
      WrittenIssue& i = issues_[{repo, n}];
      if (!e.State.empty()) i.state = e.State;
      // Copied even when empty: a title-only edit keeps the state but clears an earlier reason.
      i.stateReason = e.StateReason;
      if (e.Title) i.title = *e.Title;
      if (e.Body) i.body = *e.Body;
      return {};
    };
    outputs::CloseAsDuplicate() = [this](Ctx, Repo repo, int64_t n, int64_t of) -> Status {
      std::lock_guard lock(mu_);
      KESH_TRY(failing("CloseAsDuplicate"));
      WrittenIssue& i = issues_[{repo, n}];
      i.state = "closed";
      i.stateReason = "duplicate";
      i.duplicateOf = of;
      return {};
    };
    outputs::ReadIssue() = [this](Ctx, Repo repo, int64_t n) -> Result<outputs::IssueRead> {
      std::lock_guard lock(mu_);
      KESH_TRY(failing("ReadIssue"));
      outputs::IssueRead r;
      auto it = issues_.find({repo, n});
      // Not found is a successful answer with Found left unset, not an error. Using find keeps a
      // read from creating the issue.
      if (it == issues_.end() || !it->second.exists) return r;
      r.Found = true;
      r.Issue.Number = n;
      r.Issue.State = it->second.state;
      r.Issue.Title = it->second.title;
      r.Issue.Body = it->second.body;
      r.Issue.UpdatedAt = it->second.updatedAt;
      return r;
    };
    outputs::RewordIssue() = [this](Ctx, Repo repo, int64_t n, const std::string& title,
                                    const std::string& body) -> Result<Time> {
      std::lock_guard lock(mu_);
      KESH_TRY(failing("RewordIssue"));
      WrittenIssue& i = issues_[{repo, n}];
      i.title = title;
      i.body = body;
      // The same time is stored and returned, so a later ReadIssue reports exactly what the
      // rewording caller was given. EditIssue leaves updatedAt alone.
      i.updatedAt = now_;
      return now_;
    };
    outputs::AddLabels() = [this](Ctx, Repo repo, int64_t n, const std::vector<std::string>& labels) -> Status {
      std::lock_guard lock(mu_);
      KESH_TRY(failing("AddLabels"));
      std::vector<std::string>& have = issues_[{repo, n}].labels;
      for (const std::string& l : labels) {
        // Letter case is ignored and the first spelling stays: adding "bug" to an issue holding
        // "Bug" changes nothing.
        if (!hasFold(have, l)) have.push_back(l);
      }
      return {};
    };
    outputs::RemoveLabel() = [this](Ctx, Repo repo, int64_t n, const std::string& label) -> Status {
      std::lock_guard lock(mu_);
      // The label is part of the recorded name, so Fail("RemoveLabel:bug", err) refuses that label
      // while others still come off. The spelling must match here, although the removal below
      // ignores case.
      KESH_TRY(failing("RemoveLabel:" + label));
      std::vector<std::string>& have = issues_[{repo, n}].labels;
      std::erase_if(have, [&](const std::string& l) { return EqualFold(l, label); });
      return {};
    };
    outputs::EnsureLabel() = [this](Ctx, Repo repo, const std::string& label, const std::string&,
                                    const std::string&) -> Status {
      std::lock_guard lock(mu_);
      KESH_TRY(failing("EnsureLabel"));
      made_.insert(repo + "|" + label);
      return {};
    };
    outputs::RemoveAssignees() = [this](Ctx, Repo repo, int64_t n, const std::vector<std::string>& logins) -> Status {
      std::lock_guard lock(mu_);
      KESH_TRY(failing("RemoveAssignees"));
      for (const std::string& l : logins) unassigned_[{repo, n}].push_back(l);
      return {};
    };
  }
  ~IssueWritesFake() {
    outputs::EditIssue() = edit_;
    outputs::CloseAsDuplicate() = dup_;
    outputs::ReadIssue() = read_;
    outputs::RewordIssue() = reword_;
    outputs::AddLabels() = add_;
    outputs::RemoveLabel() = remove_;
    outputs::EnsureLabel() = ensure_;
    outputs::RemoveAssignees() = unassign_;
  }
  // The installed lambdas capture this, and a copy's destructor would restore the hooks a second
  // time.
  IssueWritesFake(const IssueWritesFake&) = delete;
  IssueWritesFake& operator=(const IssueWritesFake&) = delete;

  void Put(const std::string& repo, int64_t n, WrittenIssue i) {
    std::lock_guard lock(mu_);
    issues_[{repo, n}] = std::move(i);
  }
  WrittenIssue Issue(const std::string& repo, int64_t n) {
    std::lock_guard lock(mu_);
    // Asking for an unknown issue stores a default one, which ReadIssue then finds.
    return issues_[{repo, n}];
  }
  std::vector<std::string> Unassigned(const std::string& repo, int64_t n) {
    std::lock_guard lock(mu_);
    return unassigned_[{repo, n}];
  }
  // The update time of rewrites from now on.
  void SetNow(Time t) {
    std::lock_guard lock(mu_);
    now_ = t;
  }
  // The call ("RemoveLabel:<label>" for one label) fails times times (-1:
  // from now on) with err.
  void Fail(const std::string& call, Error err, int times = -1) {
    std::lock_guard lock(mu_);
    // Replaces an earlier plan for the same call, including its remaining count.
    fail_.insert_or_assign(call, std::pair<Error, int>{std::move(err), times});
  }
  std::vector<std::string> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }
  void ClearCalls() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  using Key = std::pair<std::string, int64_t>;
  static bool hasFold(const std::vector<std::string>& list, const std::string& s) {
    for (const std::string& x : list) {
      if (EqualFold(x, s)) return true;
    }
    return false;
  }
  // Caller holds mu_.
  Status failing(const std::string& call) {
    calls_.push_back(call);
    auto it = fail_.find(call);
    if (it == fail_.end() || it->second.second == 0) return {};
    // With times 2 the count goes 2, 1, 0: two calls fail and the third succeeds. A negative count
    // is never lowered, so it fails for good.
    if (it->second.second > 0) --it->second.second;
    // Qualified because the member Fail hides the namespace function.
    return ::kesh::Fail(it->second.first);
  }

  // Not recursive: failing runs with it held and must not lock it again.
  std::mutex mu_;
  std::map<Key, WrittenIssue> issues_;
  std::map<Key, std::vector<std::string>> unassigned_;
  std::set<std::string> made_;
  std::map<std::string, std::pair<Error, int>> fail_;
  std::vector<std::string> calls_;
  Time now_;

  outputs::EditIssueFn edit_;
  outputs::CloseAsDuplicateFn dup_;
  outputs::ReadIssueFn read_;
  outputs::RewordIssueFn reword_;
  outputs::LoginsFn add_;
  outputs::RemoveLabelFn remove_;
  outputs::EnsureLabelFn ensure_;
  outputs::LoginsFn unassign_;
};

}  // namespace kesh::issuesync::testdata
