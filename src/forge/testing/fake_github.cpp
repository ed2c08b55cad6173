/*
 * Swaps the eight replaceable issue calls for lambdas that work on one in-memory map of issues,
 * and puts the former ones back on destruction. Each lambda first goes through Failing, which logs
 * the call and may refuse it, and then takes the mutex to read or change the state; the listing
 * does its own logging because it counts pages. The login comes from a thread-local set by Acting,
 * while the issues are shared, so threads with different logins see each other's writes.
 */
#include "forge/testing/fake_github.h"

#include <algorithm>
#include <utility>

#include "base/strings.h"

namespace kesh::outputs::ghfake {

namespace {

// Starts empty on each new thread: a thread that makes no Acting of its own is signed out,
// whatever the thread that started it had set.
thread_local std::string fakeSignedIn;

Error fakeGitHubFailure(const std::string& call) {
  return Error("gh: " + call + ": HTTP 502: Bad Gateway (the fake GitHub was told to fail)");
}

}  // namespace

// Keeps the login it replaces, so nested scopes unwind in turn. An Acting must die on the thread
// that made it, or it would restore the login of another one.
FakeGitHub::Acting::Acting(std::string login) : was_(std::exchange(fakeSignedIn, std::move(login))) {}
FakeGitHub::Acting::~Acting() { fakeSignedIn = was_; }

// The old calls are copied in the initializer list, before the body overwrites them. The lambdas
// hold this, so no call may still be running when the object dies, and two fakes alive at once
// must be destroyed in reverse order.
FakeGitHub::FakeGitHub()
    : viewer_(ViewerLogin()),
      comment_(CommentIssue()),
      list_(ListComments()),
      assignees_(IssueAssignees()),
      add_assignees_(AddAssignees()),
      add_labels_(AddLabels()),
      edit_(EditComment()),
      delete_(DeleteComment()) {
  ViewerLogin() = [this](Ctx) -> Result<std::string> {
    KESH_TRY(Failing("ViewerLogin"));
    if (fakeSignedIn.empty())
      return std::unexpected(Error("gh: ViewerLogin: HTTP 401: You are not logged into any GitHub hosts. To log in, "
                                   "run: gh auth login"));
    return fakeSignedIn;
  };
  CommentIssue() = [this](Ctx, Repo repo, int64_t n, const std::string& body) -> Result<int64_t> {
    KESH_TRY(Failing("CommentIssue"));
    // Locked only after Failing has returned: Failing takes the same mutex, which is not
    // recursive.
    std::lock_guard lock(mu_);
    auto it = issues_.find({repo, n});
    if (it == issues_.end()) return std::unexpected(Error("gh: CommentIssue: HTTP 404: Not Found"));
    const int64_t id = next_id_++;
    it->second.comments.push_back({id, fakeSignedIn, body, now_, now_});
    // The exchange clears the flag, so one comment is hidden per request. The caller still gets
    // its id, and Issue, EditComment and DeleteComment still find it; just the listing leaves it
    // out.
    if (std::exchange(hide_next_, false)) hidden_.insert(id);
    return id;
  };
  // An unknown issue lists as empty here, where the other issue calls answer 404.
  ListComments() = [this](Ctx, Repo repo, int64_t n) {
    CommentList out;
    std::lock_guard lock(mu_);
    auto it = issues_.find({repo, n});
    std::vector<IssueComment> shown;
    if (it != issues_.end())
      for (const IssueComment& c : it->second.comments)
        if (!hidden_.contains(c.ID)) shown.push_back(c);
    // Pages of 100, at most ten, as GitHub hands them out.
    size_t at = 0;
    // The loop body runs at least once, so an empty issue costs one page. 100 comments also take
    // one page, 250 take three, and 1200 stop at ten pages with the first 1000.
    do {
      calls_.push_back("ListComments");
      ++out.pages;
      if (failing_.contains("ListComments")) {
        out.comments.clear();
        out.status = std::unexpected(fakeGitHubFailure("ListComments"));
        return out;
      }
      const size_t end = std::min(shown.size(), at + 100);
      out.comments.insert(out.comments.end(), shown.begin() + static_cast<std::ptrdiff_t>(at),
                          shown.begin() + static_cast<std::ptrdiff_t>(end));
      at = end;
    } while (at < shown.size() && out.pages < 10);
    return out;
  };
  IssueAssignees() = [this](Ctx, Repo repo, int64_t n) -> Result<std::vector<std::string>> {
    KESH_TRY(Failing("IssueAssignees"));
    std::lock_guard lock(mu_);
    auto it = issues_.find({repo, n});
    if (it == issues_.end()) return std::unexpected(Error("gh: IssueAssignees: HTTP 404: Not Found"));
    return it->second.assignees;
  };
  AddAssignees() = [this](Ctx, Repo repo, int64_t n, const std::vector<std::string>& logins) -> Status {
    KESH_TRY(Failing("AddAssignees"));
    std::lock_guard lock(mu_);
    auto it = issues_.find({repo, n});
    if (it == issues_.end()) return std::unexpected(Error("gh: AddAssignees: HTTP 404: Not Found"));
    // Tested after the lookup, so an unknown issue still gives 404 while assignments are being
    // dropped.
    if (drop_assign_) return {};
    for (const std::string& l : logins) {
      std::vector<std::string>& a = it->second.assignees;
      // Logins are compared with EqualFold, so adding "octo" to an issue that has "Octo" changes
      // nothing and the first spelling stays.
      if (std::none_of(a.begin(), a.end(), [&](const std::string& x) { return EqualFold(x, l); })) a.push_back(l);
    }
    return {};
  };
  AddLabels() = [this](Ctx, Repo repo, int64_t n, const std::vector<std::string>& labels) -> Status {
    KESH_TRY(Failing("AddLabels"));
    // Copied under the lock and run without it, because a hook that calls Post or Assign takes the
    // mutex itself. The issue is looked up afterwards, so what the hook changed is seen.
    std::function<void()> hook;
    {
      std::lock_guard lock(mu_);
      hook = on_labels_;
    }
    if (hook) hook();
    std::lock_guard lock(mu_);
    auto it = issues_.find({repo, n});
    if (it == issues_.end()) return std::unexpected(Error("gh: AddLabels: HTTP 404: Not Found"));
    for (const std::string& l : labels) {
      std::vector<std::string>& have = it->second.labels;
      if (std::find(have.begin(), have.end(), l) == have.end()) have.push_back(l);
    }
    return {};
  };
  EditComment() = [this](Ctx, Repo repo, int64_t id, const std::string& body) -> Status {
    KESH_TRY(Failing("EditComment"));
    std::lock_guard lock(mu_);
    for (auto& [key, issue] : issues_) {
      // Ids come from one counter for all repositories, yet a comment is found only under its own;
      // asked for through another, it counts as gone.
      if (key.first != repo) continue;
      for (IssueComment& c : issue.comments)
        if (c.ID == id) {
          c.Body = body;
          c.UpdatedAt = now_;
          return {};
        }
    }
    return std::unexpected(Error(kErrCommentGone));
  };
  DeleteComment() = [this](Ctx, Repo repo, int64_t id) -> Status {
    KESH_TRY(Failing("DeleteComment"));
    std::lock_guard lock(mu_);
    for (auto& [key, issue] : issues_) {
      if (key.first != repo) continue;
      auto& cs = issue.comments;
      auto at = std::find_if(cs.begin(), cs.end(), [id](const IssueComment& c) { return c.ID == id; });
      if (at != cs.end()) {
        cs.erase(at);
        return {};
      }
    }
    return std::unexpected(Error(kErrCommentGone));
  };
}

// Does not take the mutex: by now no other thread may be using the calls.
FakeGitHub::~FakeGitHub() {
  ViewerLogin() = viewer_;
  CommentIssue() = comment_;
  ListComments() = list_;
  IssueAssignees() = assignees_;
  AddAssignees() = add_assignees_;
  AddLabels() = add_labels_;
  EditComment() = edit_;
  DeleteComment() = delete_;
}

// The name is logged before the failure check, so refused calls show up in Calls too.
Status FakeGitHub::Failing(const std::string& call) {
  std::lock_guard lock(mu_);
  calls_.push_back(call);
  if (failing_.contains(call)) return std::unexpected(fakeGitHubFailure(call));
  return {};
}

// Indexing creates an empty issue when there is none and leaves an existing one as it is.
void FakeGitHub::AddIssue(const std::string& repo, int64_t number) {
  std::lock_guard lock(mu_);
  issues_[{repo, number}];
}

// Test set-up, not a call: it creates the issue if needed, is not logged, and neither Fail nor
// HideNextComment affects it.
int64_t FakeGitHub::Post(const std::string& repo, int64_t number, const std::string& author,
                         const std::string& body) {
  std::lock_guard lock(mu_);
  const int64_t id = next_id_++;
  issues_[{repo, number}].comments.push_back({id, author, body, now_, now_});
  return id;
}

void FakeGitHub::Assign(const std::string& repo, int64_t number, const std::string& login) {
  std::lock_guard lock(mu_);
  issues_[{repo, number}].assignees.push_back(login);
}

void FakeGitHub::SetNow(Time t) {
  std::lock_guard lock(mu_);
  now_ = t;
}

// The name must match a call's exactly; a misspelt one is accepted and fails nothing.
void FakeGitHub::Fail(const std::string& call) {
  std::lock_guard lock(mu_);
  failing_.insert(call);
}

void FakeGitHub::DropAssignments() {
  std::lock_guard lock(mu_);
  drop_assign_ = true;
}

void FakeGitHub::HideNextComment() {
  std::lock_guard lock(mu_);
  hide_next_ = true;
}

void FakeGitHub::OnAddLabels(std::function<void()> hook) {
  std::lock_guard lock(mu_);
  on_labels_ = std::move(hook);
}

// Returns a copy, so later calls do not change it. An unknown issue looks the same as an empty
// one.
FakeIssue FakeGitHub::Issue(const std::string& repo, int64_t number) const {
  std::lock_guard lock(mu_);
  auto it = issues_.find({repo, number});
  return it == issues_.end() ? FakeIssue{} : it->second;
}

std::vector<std::string> FakeGitHub::Calls() const {
  std::lock_guard lock(mu_);
  return calls_;
}

// Clears the log alone; issues, failures and hidden comments stay.
void FakeGitHub::ClearCalls() {
  std::lock_guard lock(mu_);
  calls_.clear();
}

}  // namespace kesh::outputs::ghfake
