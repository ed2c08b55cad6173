/*
 * Joins a fake GitHub, installed through shared hooks, with machines that each own a store and
 * host on disk. A test usually calls Switch, files and perhaps claims a task, picks its outbox row
 * with Row and gives the handler under test a context from Send. The handler's GitHub calls land
 * in OutboxGitHub, where another machine's calls see them, and its messages to sessions land in
 * told. The machines read one clock through a pointer, so moving it moves time for all that share
 * it.
 */
#pragma once
// The outbox handlers' tests' world: machines, each a state folder, a real
// work.db and the mirror's host over it, sharing one fake GitHub that keeps
// issues, labels, comments and assignees, so calls made by two machines in
// turn see each other. The comment, assignee and claim calls are
// FakeGitHub's; the issue, search and label calls are kept here.
//
// Used by one test thread at a time; the fake's own state is locked.

#include <fmt/format.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "forge/gh_resolve.h"
#include "forge/issue_calls.h"
#include "forge/testing/fake_github.h"
#include "issuesync/send_context.h"
#include "issuesync/testdata/host.h"
#include "testing/temp_dir.h"
#include "work/core/repository.h"
#include "work/store.h"
#include "work/testdata/fixtures.h"

namespace kesh::issuesync::testdata {

// The default repository of File, ClaimAs, Row and Send. The issue URLs built below name acme/shop
// whatever repository is passed.
inline const std::string kOutboxRepo = "remote:github.com/acme/shop";

class OutboxGitHub {
 public:
  // The gh member is declared ahead of the saved hooks, so it is fully built before they are
  // copied, and it is destroyed only after the destructor's body has put them back.
  OutboxGitHub()
      : create_(outputs::CreateIssue()),
        page_(outputs::AskIssuePage()),
        ensure_(outputs::EnsureLabel()),
        unassign_(outputs::RemoveAssignees()),
        unlabel_(outputs::RemoveLabel()) {
    outputs::CreateIssue() = [this](outputs::Ctx, outputs::Repo repo,
                                    const outputs::IssueDraft& d) -> Result<outputs::CachedIssue> {
      // Must precede the lock, because Note takes mu_ itself. A refused create returns here, so it
      // uses up no number and stores no issue.
      KESH_TRY(Note("CreateIssue"));
      std::lock_guard lock(mu_);
      outputs::CachedIssue i;
      i.Number = ++numbers_[repo];
      i.NodeID = fmt::format("I_{}", i.Number);
      i.URL = fmt::format("https://github.com/acme/shop/issues/{}", i.Number);
      i.State = "open";
      i.Title = d.Title;
      i.Body = d.Body;
      i.Labels = d.Labels;
      // Creation times follow the per-repository number: issue 3 is dated three seconds after at_.
      // Later issues are therefore strictly newer without the test moving a clock.
      i.CreatedAt = at_ + kSecond * i.Number;
      i.UpdatedAt = i.CreatedAt;
      issues_[repo].push_back(i);
      // Registers the number with the claim fake too, so the calls kept there can work on the same
      // issue.
      gh.AddIssue(repo, i.Number);
      return i;
    };
    outputs::AskIssuePage() = [this](outputs::Ctx, outputs::Repo repo,
                                     const outputs::IssueQuery& q) -> Result<outputs::IssuePage> {
      KESH_TRY(Note("AskIssuePage"));
      std::lock_guard lock(mu_);
      // The query is kept for the test to inspect but does not filter: the answer is one page of
      // all issues in the repository labelled exactly "kesh".
      queries.push_back(q);
      outputs::IssuePage p;
      // A copy, so reversing it leaves the stored list in creation order for Issues.
      std::vector<outputs::CachedIssue> all = issues_[repo];
      std::reverse(all.begin(), all.end());  // newest created first
      for (const outputs::CachedIssue& i : all)
        if (std::find(i.Labels.begin(), i.Labels.end(), "kesh") != i.Labels.end()) p.Issues.push_back(i);
      return p;
    };
    outputs::EnsureLabel() = [this](outputs::Ctx, outputs::Repo repo, const std::string& name,
                                    const std::string& color, const std::string& description) -> Status {
      KESH_TRY(Note("EnsureLabel " + name));
      std::lock_guard lock(mu_);
      labels[repo][name] = color + " " + description;
      return Ok();
    };
    outputs::RemoveAssignees() = [this](outputs::Ctx, outputs::Repo, int64_t n,
                                        const std::vector<std::string>& logins) -> Status {
      // Only recorded, for example as "RemoveAssignees #7 ann,bob"; the stored issues do not
      // change. RemoveLabel below works the same way.
      KESH_TRY(Note(fmt::format("RemoveAssignees #{} {}", n, fmt::join(logins, ","))));
      return Ok();
    };
    outputs::RemoveLabel() = [this](outputs::Ctx, outputs::Repo, int64_t n, const std::string& label) -> Status {
      KESH_TRY(Note(fmt::format("RemoveLabel #{} {}", n, label)));
      return Ok();
    };
  }
  ~OutboxGitHub() {
    outputs::CreateIssue() = create_;
    outputs::AskIssuePage() = page_;
    outputs::EnsureLabel() = ensure_;
    outputs::RemoveAssignees() = unassign_;
    outputs::RemoveLabel() = unlabel_;
  }
  OutboxGitHub(const OutboxGitHub&) = delete;
  OutboxGitHub& operator=(const OutboxGitHub&) = delete;

  // An issue someone else opened, newest so far.
  outputs::CachedIssue Opened(const std::string& repo, const std::string& title, const std::string& body) {
    std::lock_guard lock(mu_);
    outputs::CachedIssue i;
    // Shares the counter with CreateIssue, so after two creates this issue is number 3. It skips
    // Note, so it leaves no call record and cannot be made to fail.
    i.Number = ++numbers_[repo];
    i.URL = fmt::format("https://github.com/acme/shop/issues/{}", i.Number);
    i.State = "open";
    i.Title = title;
    i.Body = body;
    i.Labels = {"kesh"};
    i.CreatedAt = at_ + kSecond * i.Number;
    i.UpdatedAt = i.CreatedAt;
    issues_[repo].push_back(i);
    gh.AddIssue(repo, i.Number);
    return i;
  }
  std::vector<outputs::CachedIssue> Issues(const std::string& repo) {
    std::lock_guard lock(mu_);
    return issues_[repo];
  }
  // The named call fails from now on: "gone" as if gh were missing, else
  // as GitHub failing.
  void Fail(const std::string& call, bool gone = false) {
    std::lock_guard lock(mu_);
    // The key is the bare call name, without issue number or label. Nothing removes an entry; a
    // second Fail only changes the kind of failure.
    failing_[call] = gone;
  }
  // Every call kept here, then every call of the claim fake, in order.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    {
      std::lock_guard lock(mu_);
      out = calls_;
    }
    // The two logs are joined, not merged by time: a call kept by gh comes after those kept here
    // even if it was made first.
    for (const std::string& c : gh.Calls()) out.push_back(c);
    return out;
  }
  void ClearCalls() {
    {
      std::lock_guard lock(mu_);
      calls_.clear();
    }
    gh.ClearCalls();
  }

  outputs::ghfake::FakeGitHub gh;
  // This map and queries are public and read without mu_, so look at them only when no call is
  // running.
  std::map<std::string, std::map<std::string, std::string>> labels;  // repo -> name -> look
  std::vector<outputs::IssueQuery> queries;

 private:
  Status Note(const std::string& call) {
    std::lock_guard lock(mu_);
    calls_.push_back(call);
    // Cuts at the first space, so "RemoveLabel #7 kesh" is looked up as "RemoveLabel" and one Fail
    // covers every issue and label. A name without a space is used whole.
    const std::string name = call.substr(0, call.find(' '));
    auto f = failing_.find(name);
    if (f == failing_.end()) return Ok();
    if (f->second) return ::kesh::Fail(outputs::MakeGHUnrunnable({}, false));
    return ::kesh::Fail(Error("gh: " + name + ": HTTP 502: Bad Gateway"));
  }

  std::mutex mu_;
  std::map<std::string, std::vector<outputs::CachedIssue>> issues_;
  std::map<std::string, int64_t> numbers_;
  std::map<std::string, bool> failing_;
  std::vector<std::string> calls_;
  Time at_ = FromCivil(2026, 6, 1, 0, 0);
  outputs::CreateIssueFn create_;
  outputs::AskIssuePageFn page_;
  outputs::EnsureLabelFn ensure_;
  outputs::LoginsFn unassign_;
  outputs::RemoveLabelFn unlabel_;
};

// What a machine told its sessions.
struct toldSession {
  std::string task;
  std::string session;
  std::string words;
};

// One machine: its state folder, work.db, host and the sessions it told.
class SendMachine {
 public:
  // The folder is made first because work.db is opened inside root. The store keeps the clock
  // pointer, so the pointed-to time must outlive the machine.
  SendMachine(const std::string& root, Time* now) : root_(root), now_(now) {
    std::filesystem::create_directories(root + "/state");
    work::Options o;
    o.Now = [now] { return *now; };
    auto s = work::SQLite::Open(root + "/work.db", std::move(o));
    EXPECT_TRUE(s) << s.error().text();
    if (s) store = std::move(*s);
    host = std::make_unique<TestHost>(store->Capabilities().mirror, root + "/state", root);
  }

  // Call this before Send, which expects to find a mirror row for the repository. A failed ASSERT
  // leaves only this method, and the test itself runs on.
  void Switch(const std::string& repo, const std::string& checkout) {
    auto got = store->Capabilities().mirror->RecordMirrorSwitch(Context::Background(), *now_, {repo, "github", repo, "", checkout});
    ASSERT_TRUE(got) << got.error().text();
  }
  // A task for builder filed by planner in repo; its id.
  std::string File(const std::string& key, const std::string& repo = kOutboxRepo) {
    work::Draft d;
    d.Title = "Tidy the build " + key;
    d.Summary = "Builds will be quicker to read.";
    d.Description = "The log is long.";
    d.Acceptance = "The log fits one screen.";
    // The same agent that ClaimAs claims as.
    d.Assignment = "builder";
    d.Repository = repo;
    d.BySession = "ses_filer";
    d.ByAgent = "planner";
    // The key also ends the title, so use a different one for each task a test wants.
    d.IdempotencyKey = key;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }
  void ClaimAs(const std::string& task, const std::string& session, const std::string& repo = kOutboxRepo) {
    work::ClaimReq r;
    r.Task = task;
    r.Repository = repo;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto got = store->Claim(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
  }
  // The task's due row of op.
  work::OutboxRow Row(const std::string& task, const std::string& op, const std::string& repo = kOutboxRepo) {
    // Asks at the shared clock's present time, and the first row matching both task and op wins. A
    // miss is reported without stopping the test, and the caller gets an empty row.
    auto rows = store->Capabilities().mirror->DueOutbox(Context::Background(), repo, *now_, 100);
    EXPECT_TRUE(rows) << rows.error().text();
    if (rows) {
      for (const work::OutboxRow& r : *rows)
        if (r.Task == task && r.Op == op) return r;
    }
    ADD_FAILURE() << "no due " << op << " row for " << task;
    return {};
  }
  // A send context for repo with a budget of left calls.
  outboxSend Send(int64_t left = 50, const std::string& repo = kOutboxRepo) {
    work::MirrorRepo r;
    auto got = store->Capabilities().mirror->MirrorRepo(Context::Background(), repo);
    EXPECT_TRUE(got && got->has_value());
    if (got && got->has_value()) r = **got;
    std::map<std::string, std::string> checkouts;
    // The map and the set passed below use the same normalised key, so both describe this one
    // repository.
    checkouts[work::RepositoryKey(r.Key)] = r.MainCheckout;
    outboxSend s = newOutboxSend(*host, *store->Capabilities().mirror, r, *now_, left, checkouts, {work::RepositoryKey(r.Key)});
    s.work = store.get();
    // Captures this, and the context also holds a raw store pointer, so it must not outlive the
    // machine. The time argument is dropped.
    s.tell = [this](const std::string& task, const std::string& session, const std::string& words, Time) {
      told.push_back({task, session, words});
    };
    return s;
  }
  std::string Query(const std::string& sql) {
    auto c = store->core().conn();
    EXPECT_TRUE(c);
    if (!c) return "";
    std::vector<std::string> rows = work::testdata::Column(**c, sql);
    return rows.empty() ? "<none>" : rows.front();
  }
  // Runs straight on the store's connection, so a test can set up a state without going through
  // the store's own methods.
  void Exec(const std::string& sql) {
    auto c = store->core().conn();
    ASSERT_TRUE(c);
    auto r = (*c)->Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }

  // Declared before host so that it is destroyed after it: the host keeps a raw pointer to this
  // store's mirror.
  std::unique_ptr<work::SQLite> store;
  std::unique_ptr<TestHost> host;
  std::vector<toldSession> told;

 private:
  std::string root_;
  Time* now_;
};

}  // namespace kesh::issuesync::testdata
