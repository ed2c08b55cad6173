#pragma once
// The outbox sender's tests' world: the issue pass's world (a real work.db,
// the mirror's host over it) with a GitHub that keeps comments and one that
// keeps the issues' states, words and labels; mirrored repositories switched
// on, tasks filed through the store and linked to their issues, and one
// sender step at a time.

#include <fmt/format.h>

#include <string>
#include <utility>
#include <vector>

#include "forge/testing/fake_github.h"
#include "issuesync/sender.h"
#include "issuesync/testdata/gh_world.h"
#include "issuesync/testdata/issue_writes_fake.h"
#include "work/core/records.h"
#include "work/verbs.h"

namespace kesh::issuesync::testdata {

inline std::string SendRepo(const std::string& name) { return "remote:github.com/acme/" + name; }

class SendWorld : public GHWorld {
 public:
  SendWorld() : GHWorld(FromCivil(2026, 6, 3, 9, 0)) {}

  void SetUp() override {
    GHWorld::SetUp();
    host->work = store.get();
    github.SetNow(now - kHour);
    writes.SetNow(now);
  }

  // A repository mirrored to itself with its gate open.
  void On(const std::string& key) {
    Mirror(key);
    Poll(key, {.GateReason = "", .GatedAt = now - kMinute});
  }
  // A task filed in the mirrored repository, its create sent and its link to
  // issue n stored with the words given; GitHub shows those words.
  std::string Linked(const std::string& filing, const std::string& key, int64_t n, const std::string& title = "",
                     const std::string& body = "") {
    const std::string task = FileFor(filing, key);
    Run(fmt::format("UPDATE issue_outbox SET done_at = '{}' WHERE task_id = '{}' AND op = 'create'",
                    work::stamp(now), task));
    lease.reset();
    work::IssueLink link;
    link.Key = key;
    link.Number = n;
    link.URL = fmt::format("https://github.com/acme/x/issues/{}", n);
    link.State = "open";
    link.LinkedAt = now;
    link.WordsTitle = title;
    link.WordsBody = body;
    Status s = store->Capabilities().mirror->LinkIssue(Context::Background(), task, link);
    EXPECT_TRUE(s) << s.error().text();
    github.AddIssue(key, n);
    writes.Put(key, n, {.title = title, .body = body, .updatedAt = now - kHour});
    return task;
  }
  int64_t Queue(const std::string& task, const std::string& key, const std::string& op, const std::string& payload,
                const std::string& idem) {
    lease.reset();
    auto q = store->Capabilities().mirror->EnqueueOutbox(Context::Background(), nullptr,
                                  {.Task = task, .Key = key, .Op = op, .Payload = payload, .IdempotencyKey = idem});
    EXPECT_TRUE(q) << q.error().text();
    return q ? q->ID : 0;
  }
  void Claim(const std::string& task, const std::string& key, const std::string& session = "ses_a") {
    lease.reset();
    work::ClaimReq r;
    r.Task = task;
    r.Repository = key;
    r.Session = session;
    r.Agent = "builder";
    r.Capacity = "available";
    auto got = store->Claim(Context::Background(), r);
    ASSERT_TRUE(got) << got.error().text();
  }
  // One sender step over every switch.
  std::pair<bool, int64_t> Step(int64_t budget) {
    lease.reset();
    auto rows = store->Capabilities().mirror->MirrorRepos(Context::Background(), false);
    EXPECT_TRUE(rows) << rows.error().text();
    if (!rows) return {false, budget};
    return sendOutbox(*host, Context::Background(), *mirror, *rows, budget, now);
  }
  // "op idempotency-key tries state" of each outbox row of the task, by id;
  // state is done, parked or due.
  std::vector<std::string> Rows(const std::string& task) {
    return Strings(fmt::format(
        "SELECT op || ' ' || idempotency_key || ' ' || tries || ' ' || CASE WHEN done_at IS NOT NULL THEN 'done' "
        "WHEN parked_at IS NOT NULL THEN 'parked' ELSE 'due' END FROM issue_outbox WHERE task_id = '{}' ORDER BY id",
        task));
  }
  std::vector<std::string> Strings(const std::string& sql) {
    std::vector<std::string> out;
    auto st = db().Prepare(sql);
    EXPECT_TRUE(st) << sql;
    if (!st) return out;
    while (true) {
      auto row = st->Step();
      EXPECT_TRUE(row);
      if (!row || !*row) break;
      out.push_back(st->Text(0));
    }
    return out;
  }
  std::string LastError(int64_t id) {
    auto got = Strings(fmt::format("SELECT coalesce(last_error, '') FROM issue_outbox WHERE id = {}", id));
    return got.empty() ? "" : got[0];
  }
  // The log lines that begin with prefix.
  std::vector<std::string> LogsOf(const std::string& prefix) {
    std::vector<std::string> out;
    for (const std::string& l : host->logs) {
      if (l.starts_with(prefix)) out.push_back(l);
    }
    return out;
  }

  outputs::ghfake::FakeGitHub github;
  outputs::ghfake::FakeGitHub::Acting acting{"me"};
  IssueWritesFake writes;
};

}  // namespace kesh::issuesync::testdata
