#include "outputs/horizon.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>

#include "base/strings.h"
#include "outputs/state/references.h"
#include "outputs/state/state_ops.h"
#include "outputs/titles.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::outputs {
namespace {

using kesh::testing::Git;
using kesh::testing::TempDir;
using kesh::testing::WriteFile;

const Time kHorizonT0 = FromCivil(2026, 3, 2, 10, 0);

class UTCRows {
 public:
  UTCRows() : old_(RowsZone()) {
    RowsZone() = [] { return TimeZone::UTC(); };
  }
  ~UTCRows() { RowsZone() = old_; }

 private:
  ZoneFn old_;
};

std::shared_ptr<Announced> HorizonAnn(std::string kind, std::string cwd, std::string ref,
                               std::string session, Time at) {
  auto a = std::make_shared<Announced>();
  a->Kind = std::move(kind);
  a->Cwd = std::move(cwd);
  a->Ref = std::move(ref);
  a->Session = std::move(session);
  a->At = at;
  a->Source = "announce";
  a->ID = ID(Resolve(a->Cwd, a->Ref)) + "#" + std::to_string(UnixNano(at));
  return a;
}

std::shared_ptr<Detected> HorizonDet(std::string kind, std::string cwd, std::string ref,
                              std::string session, Time at, std::string call) {
  auto d = std::make_shared<Detected>();
  d->Kind = std::move(kind);
  d->Cwd = std::move(cwd);
  d->Ref = std::move(ref);
  d->Session = std::move(session);
  d->At = at;
  d->ToolCallID = std::move(call);
  d->Tool = "Write";
  d->Seq = 3;
  d->ID = ID(Resolve(d->Cwd, d->Ref));
  return d;
}

void PutAnn(State& s, const std::shared_ptr<Announced>& a) { (*s.Announced)[a->ID] = a; }
void PutDet(State& s, const std::shared_ptr<Detected>& d) {
  (*s.Detected)[d->ID + d->ToolCallID] = d;
}
void PutDiscovery(State& s, const std::string& url, PRDiscovery d) {
  if (!s.PRDiscoveries) s.PRDiscoveries.emplace();
  (*s.PRDiscoveries)[url] = std::make_shared<const PRDiscovery>(std::move(d));
}

const wire::Output* RowOf(const std::vector<wire::Output>& rows, std::string_view id) {
  for (const auto& r : rows) {
    if (r.id == id) return &r;
  }
  return nullptr;
}

// A dozen records over files in a temp folder and one real repository
// whose last commit carries a session trailer.
class HorizonFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    repo = tmp.Sub("repo");
    kesh::testing::InitRepo(repo);
    Git(repo, {"remote", "add", "origin", "https://github.com/octo/app.git"});
    Git(repo, {"commit", "-q", "--allow-empty", "-m", "work\n\nKesh-Session: nat-5"});
    Git(repo, {"worktree", "add", "-q", "-b", "side", tmp.Sub("side")});
    WriteFile(tmp.Sub("side/extra/found.md"), "# Found elsewhere\n");
    WriteFile(repo + "/notes/report.md", "# Weekly report\n");
    WriteFile(repo + "/plan/draft.md", "draft\n");
    for (int i = 1; i <= 3; ++i) {
      WriteFile(repo + "/audit" + std::to_string(i) + ".md", "x\n");
    }
    s = NewState();
    in.Now = kHorizonT0 + 3 * kHour;
    in.UseGit = true;
    in.Agent = {{"s6", "agt_rep"}};
    in.AgentName = [](const std::string& id) { return id == "agt_rep" ? "Reporter" : ""; };
    in.InPlace = [](const std::string& repo_id) { return repo_id == "remote:github.com/octo/app"; };
    in.DeclaredAgentsByRepository["remote:github.com/octo/app"]["builder"] = {"agt_builder"};
    in.DeclaredAgentsByRepository["remote:github.com/octo/app"]["pair"] = {"agt_x", "agt_y"};
    in.Handoffs = NoHandoffs();
    NoteOwnerLogin(s, "me");

    // One file announced and detected in one session.
    PutAnn(s, HorizonAnn("report", repo, "notes/report.md", "s1", kHorizonT0 + 30 * kMinute));
    PutDet(s, HorizonDet("file", repo, repo + "/notes/report.md", "s1", kHorizonT0 + 20 * kMinute, "call-1"));
    // Two announcements of one file against a later detection.
    auto early = HorizonAnn("document", repo, "plan/draft.md", "s3", kHorizonT0);
    early->Audience = "ann";
    auto late = HorizonAnn("document", repo, "plan/draft.md", "s3", kHorizonT0 + kHour);
    late->Audience = "bo";
    PutAnn(s, early);
    PutAnn(s, late);
    PutDet(s, HorizonDet("file", repo, repo + "/plan/draft.md", "s2", kHorizonT0 + 90 * kMinute, "call-2"));
    // Found only in the other worktree.
    PutAnn(s, HorizonAnn("report", repo, "extra/found.md", "s1", kHorizonT0 + 40 * kMinute));
    // Announced, never seen.
    PutAnn(s, HorizonAnn("report", repo, "ghost.md", "s4", kHorizonT0 + 50 * kMinute));
    // An announced pull request the forge reports merged.
    auto pr = HorizonAnn("pull_request", repo, "https://github.com/octo/app/pull/42", "s5",
                  kHorizonT0 + 60 * kMinute);
    pr->NativeSession = "nat-5";
    PutAnn(s, pr);
    auto merged = std::make_shared<PRState>();
    merged->URL = pr->Ref;
    merged->State = "merged";
    (*s.PRs)[pr->Ref] = merged;
    PutDiscovery(s, pr->Ref, PRDiscovery{.RepositoryID = "remote:github.com/octo/app"});
    // Forge-found pull requests.
    PRDiscovery builder{.RepositoryID = "remote:github.com/octo/app",
                        .HeadRepositoryID = "remote:github.com/octo/app",
                        .Head = "builder/fix",
                        .Author = "me",
                        .Title = "Fix the build",
                        .CreatedAt = kHorizonT0 - kHour,
                        .FirstSeenAt = kHorizonT0};
    PutDiscovery(s, "https://github.com/octo/app/pull/50", builder);
    PRDiscovery fork = builder;
    fork.HeadRepositoryID = "remote:github.com/fork/app";
    PutDiscovery(s, "https://github.com/octo/app/pull/51", fork);
    PRDiscovery pair = builder;
    pair.Head = "pair/fix";
    PutDiscovery(s, "https://github.com/octo/app/pull/54", pair);
    PRDiscovery outside = builder;
    outside.RepositoryID = outside.HeadRepositoryID = "remote:github.com/other/x";
    PutDiscovery(s, "https://github.com/other/x/pull/52", outside);
    PRDiscovery theirs = builder;
    theirs.Author = "someone";
    PutDiscovery(s, "https://github.com/octo/app/pull/53", theirs);
    // Three look-alike reports of one agent, two alike.
    const char* titles[] = {"Audit 2026-03-01T02:00Z — all clear",
                            "Audit 2026-03-02T02:00Z — one leak",
                            "Audit 2026-03-02T09:00Z — all clear"};
    for (int i = 0; i < 3; ++i) {
      auto a = HorizonAnn("report", repo, repo + "/audit" + std::to_string(i + 1) + ".md", "s6",
                   kHorizonT0 + (70 + i) * kMinute);
      a->Title = titles[i];
      PutAnn(s, a);
    }
    // An announced commit and its own detection.
    PutAnn(s, HorizonAnn("commit", repo, "abc1234", "s1", kHorizonT0 + 80 * kMinute));
    PutDet(s, HorizonDet("commit", repo, "abc1234", "s1", kHorizonT0 + 79 * kMinute, "call-3"));
    // A relayed approval of the first file.
    if (!s.Verdicts) s.Verdicts.emplace();
    (*s.Verdicts)[ID(repo + "/notes/report.md")] = std::make_shared<const Verdict>(
        Verdict{.Verdict = "approved", .By = "", .ReportedBy = "agt_rev", .At = kHorizonT0 + kHour});
  }

  TempDir tmp;
  UTCRows zone;
  std::string repo;
  State s;
  Inputs in;
};

TEST_F(HorizonFixture, GoldenRows) {
  auto out = BuildOverHorizon(s, in);
  struct Want {
    std::string id, state, cls;
    std::optional<bool> in_review;
    std::string pending_because, whose, producer, bound_by;
    int64_t family = 0;
  } want[] = {
      {ID(repo + "/notes/report.md"), "announced_and_detected", "review", false, "", "yours",
       "ad-hoc session s1", ""},
      {ID(repo + "/plan/draft.md"), "announced_and_detected", "review", true,
       "produced and not reviewed yet", "yours", "ad-hoc session s2", ""},
      {ID(repo + "/extra/found.md"), "announced_on_disk", "review", true,
       "produced and not reviewed yet", "yours", "ad-hoc session s1", ""},
      {ID(repo + "/ghost.md"), "announced_only", "review", false,
       "the agent says this exists and Kesh cannot see it", "yours", "ad-hoc session s4", ""},
      {ID("https://github.com/octo/app/pull/42"), "announced_and_detected", "routine",
       std::nullopt, "", "yours", "ad-hoc session s5", "commit_trailer"},
      {ID("https://github.com/octo/app/pull/50"), "detected_only", "routine", std::nullopt, "",
       "yours", "agt_builder", "unbound"},
      {ID("https://github.com/octo/app/pull/51"), "detected_only", "routine", std::nullopt, "",
       "yours", "", "unbound"},
      {ID(repo + "/audit1.md"), "announced_on_disk", "review", false, "produced and not reviewed yet",
       "yours", "Reporter", "", 3},
      {ID(repo + "/audit2.md"), "announced_on_disk", "review", true, "produced and not reviewed yet",
       "yours", "Reporter", "", 3},
      {ID(repo + "/abc1234"), "announced_and_detected", "review", true, "", "yours",
       "ad-hoc session s1", ""},
  };
  for (const auto& w : want) {
    SCOPED_TRACE(w.id + " " + w.state);
    const wire::Output* r = RowOf(out.rows, w.id);
    ASSERT_NE(r, nullptr);
    EXPECT_EQ(r->state, w.state);
    EXPECT_EQ(r->class_, w.cls) << r->class_because;
    EXPECT_EQ(r->in_review, w.in_review) << r->not_in_review_because;
    EXPECT_EQ(r->pending_because, w.pending_because);
    EXPECT_EQ(r->pending, !w.pending_because.empty());
    EXPECT_EQ(r->whose, w.whose);
    EXPECT_EQ(r->producer ? r->producer->name : "", w.producer);
    EXPECT_EQ(r->pr_bound_by, w.bound_by);
    EXPECT_EQ(r->family ? r->family->count : 0, w.family);
  }
  // The same id once only: the commit met its detection, the second
  // announcement of the draft merged into the first.
  std::set<std::string> ids;
  for (const auto& r : out.rows) EXPECT_TRUE(ids.insert(r.id).second) << r.id;
  // Hidden outside the places, another author's, and the merged one's
  // discovery give no rows; two agents on a prefix match none.
  EXPECT_EQ(RowOf(out.rows, ID("https://github.com/other/x/pull/52")), nullptr);
  EXPECT_EQ(RowOf(out.rows, ID("https://github.com/octo/app/pull/53")), nullptr);
  EXPECT_EQ(out.rows.size(), 12u);

  const auto* first = RowOf(out.rows, ID(repo + "/notes/report.md"));
  EXPECT_EQ(first->created_at, kHorizonT0 + 20 * kMinute);
  EXPECT_EQ(first->evidence->tool_call_id, "call-1");
  EXPECT_EQ(first->title, "Weekly report");
  ASSERT_TRUE(first->verdict);
  EXPECT_EQ(first->verdict->because, "agt_rev says the owner approved this — relayed, not observed");
  EXPECT_TRUE(first->reviewed);
  EXPECT_EQ(first->reviewed_at, kHorizonT0 + kHour);

  const auto* draft = RowOf(out.rows, ID(repo + "/plan/draft.md"));
  EXPECT_EQ(draft->created_at, kHorizonT0 + kHour);
  EXPECT_EQ(draft->audience, "bo, ann");
  EXPECT_EQ(draft->evidence->tool_call_id, "call-2");

  EXPECT_EQ(RowOf(out.rows, ID(repo + "/extra/found.md"))->resolved_path,
            tmp.Sub("side/extra/found.md"));

  const auto* pr = RowOf(out.rows, ID("https://github.com/octo/app/pull/42"));
  EXPECT_TRUE(pr->detected);
  ASSERT_TRUE(pr->version);
  EXPECT_EQ(pr->version->kind, "pr_merged");
  EXPECT_EQ(pr->version->value, "42");

  const auto* builder = RowOf(out.rows, ID("https://github.com/octo/app/pull/50"));
  EXPECT_EQ(builder->agent_by, "branch_prefix");
  EXPECT_EQ(builder->evidence->detail, "Found on the forge; agent matched by branch prefix.");
  for (auto url : {"https://github.com/octo/app/pull/51", "https://github.com/octo/app/pull/54"}) {
    const auto* none = RowOf(out.rows, ID(url));
    ASSERT_NE(none, nullptr) << url;
    EXPECT_FALSE(none->agent);
    EXPECT_EQ(none->evidence->detail,
              "Found on the forge; no creating session was observed. No unique declared agent "
              "matched the same-repository branch prefix.");
  }
  EXPECT_EQ(out.topic.counts.total, 12);
  EXPECT_EQ(out.topic.counts.announced_only, 1);
  EXPECT_EQ(out.pending.at("s6").items, 3);
}

TEST_F(HorizonFixture, ReceiptsCountUpToThreeHundredSeconds) {
  Time at = kHorizonT0 + 50 * kMinute;
  struct Case {
    Duration away;
    std::string call;
  } cases[] = {{300 * kSecond, "receipt"}, {301 * kSecond, ""}, {-300 * kSecond, "receipt"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.away.count());
    in.Receipts = {AnnounceCall{"s4", "", "receipt", "mcp__kesh__announce", 9, at + c.away},
                   AnnounceCall{"other", "", "elsewhere", "x", 1, at}};
    auto out = BuildOverHorizon(s, in);
    const auto* ghost = RowOf(out.rows, ID(repo + "/ghost.md"));
    ASSERT_NE(ghost, nullptr);
    EXPECT_EQ(ghost->evidence->tool_call_id, c.call);
    if (c.call.empty()) {
      EXPECT_EQ(ghost->evidence->detail,
                "announced through `kesh announce`. Kesh saw neither the deliverable nor the "
                "announce call in any session's tool calls");
    } else {
      EXPECT_TRUE(ghost->evidence->detail.starts_with("this is the announce call itself."));
    }
  }
}

// The nearest receipt of the row's session in reach, the first listed on
// equal distance, among many in no order.
TEST_F(HorizonFixture, TheNearestReceiptWinsAndTheFirstListedBreaksATie) {
  Time at = kHorizonT0 + 50 * kMinute;  // the ghost announcement of s4
  struct Case {
    const char* what;
    std::vector<AnnounceCall> receipts;
    std::string want;
  };
  auto call = [&](const char* session, const char* id, Duration away) {
    return AnnounceCall{session, "", id, "mcp__kesh__announce", 1, at + away};
  };
  std::vector<AnnounceCall> many;
  for (int i = 0; i < 200; ++i) {
    int away = (i * 7919) % 1201 - 600;  // -600 s .. 600 s, scattered
    many.push_back(call(i % 3 == 0 ? "s4" : "other", "", away * kSecond));
    many.back().ToolCallID = "m" + std::to_string(i);
  }
  std::string nearest;
  Duration best{};
  for (const auto& r : many) {
    Duration d = r.At > at ? r.At - at : at - r.At;
    if (r.Session != "s4" || d > 300 * kSecond) continue;
    if (nearest.empty() || d < best) {
      nearest = r.ToolCallID;
      best = d;
    }
  }
  const Case cases[] = {
      {"a tie, the later listed first",
       {call("s4", "late", 100 * kSecond), call("s4", "early", -100 * kSecond)}, "late"},
      {"a tie, the earlier listed first",
       {call("s4", "early", -100 * kSecond), call("s4", "late", 100 * kSecond)}, "early"},
      {"another session's is nearer",
       {call("other", "theirs", kSecond), call("s4", "mine", 200 * kSecond)}, "mine"},
      {"many", many, nearest},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    in.Receipts = c.receipts;
    auto out = BuildOverHorizon(s, in);
    const auto* ghost = RowOf(out.rows, ID(repo + "/ghost.md"));
    ASSERT_NE(ghost, nullptr);
    EXPECT_EQ(ghost->evidence->tool_call_id, c.want);
  }
}

TEST(Bound, FourShelvesKeepTheirOwnQuotas) {
  auto rows = [](int prs, int verified, int unverified, int working, int other) {
    std::vector<wire::Output> out;
    auto add = [&](int n, std::string kind, std::string cls, std::string state) {
      for (int i = 0; i < n; ++i) {
        wire::Output r;
        r.id = kind + cls + state + std::to_string(i);
        r.kind = kind;
        r.class_ = cls;
        r.state = state;
        out.push_back(r);
      }
    };
    add(prs, "pull_request", "review", "detected_only");
    add(verified, "report", "review", "announced_on_disk");
    add(unverified, "report", "review", "announced_only");
    add(working, "file", "working", "detected_only");
    add(other, "file", "routine", "detected_only");
    return out;
  };
  auto count = [](const std::vector<wire::Output>& rows, std::string_view state,
                  std::string_view cls) {
    int n = 0;
    for (const auto& r : rows) n += r.state == state && r.class_ == cls && r.kind != "pull_request";
    return n;
  };
  struct Case {
    int unverified_in, verified_in;
    int64_t review_cap, working_cap;
    int verified_out, unverified_out;
    int working_out;
  } cases[] = {
      {1, 10, 4, 0, 3, 1, 5},
      {6, 10, 4, 0, 2, 2, 5},
      {0, 10, 4, 0, 4, 0, 5},
      {6, 10, 0, 0, 10, 6, 5},
      {1, 10, 4, 2, 3, 1, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.unverified_in << "/" << c.verified_in << " caps "
                                    << c.review_cap << "," << c.working_cap);
    auto got = Bound(rows(0, c.verified_in, c.unverified_in, 5, 0), c.review_cap, c.working_cap);
    EXPECT_EQ(count(got, "announced_on_disk", "review"), c.verified_out);
    EXPECT_EQ(count(got, "announced_only", "review"), c.unverified_out);
    EXPECT_EQ(count(got, "detected_only", "working"), c.working_out);
  }
  EXPECT_TRUE(wire::OutputOrderRuleFor(0, 0).find("no cap") != std::string::npos);
}

TEST(Horizon, WorkingRowsCannotTakeThePullRequestsPlaces) {
  UTCRows zone;
  State s = NewState();
  Time t = kHorizonT0;
  for (int i = 0; i < 120; ++i) {
    auto d = HorizonDet("file", "/w", "/w/docs/n" + std::to_string(i) + ".md", "s", t + i * kSecond,
                 "c" + std::to_string(i));
    PutDet(s, d);
  }
  for (int i = 1; i <= 3; ++i) {
    std::string url = "https://github.com/o/r/pull/" + std::to_string(i);
    PutDet(s, HorizonDet("pull_request", "/w", url, "s", t - i * kHour, "p" + std::to_string(i)));
    auto open = std::make_shared<PRState>();
    open->URL = url;
    open->State = "open";
    (*s.PRs)[url] = open;
  }
  Inputs in;
  in.Now = t + 3 * kHour;
  in.Caps = {100, 50};
  auto out = BuildOverHorizon(s, in);
  EXPECT_EQ(out.topic.counts.total, 123);
  EXPECT_EQ(out.topic.rows, 53);
  EXPECT_EQ(out.topic.counts.needs_review, 3);
  EXPECT_EQ(out.topic.counts.working, 50);
  EXPECT_EQ(out.topic.outputs[0].ref, "/w/docs/n119.md");  // the newest kept
  EXPECT_EQ(out.topic.window, 100);
  EXPECT_EQ(out.topic.fresh_window_hours, 4);
  // The open pull requests are pending for their session.
  EXPECT_EQ(out.pending.at("s").items, 3);
}

// Rows come newest first; equal times go by id, and one id at one time
// keeps the announcement's row before a detection's and that before the
// forge's. The merged row of two announcements takes the later one's time.
TEST(Horizon, RowsComeNewestFirstWithTiesInTheirOrder) {
  UTCRows zone;
  State s = NewState();
  const Time t = kHorizonT0;
  const std::string shared = "/w/docs/shared.md";
  // Announced once and detected in two sessions at the same moment: one
  // detection is claimed, the other keeps a row of the same id and time.
  PutAnn(s, HorizonAnn("report", "/w", shared, "s1", t));
  PutDet(s, HorizonDet("file", "/w", shared, "s1", t, "c1"));
  PutDet(s, HorizonDet("file", "/w", shared, "s2", t, "c2"));
  // Two announcements of one file: the row sits at the later one's time.
  PutAnn(s, HorizonAnn("report", "/w", "/w/docs/twice.md", "s1", t - 2 * kHour));
  PutAnn(s, HorizonAnn("report", "/w", "/w/docs/twice.md", "s1", t + kHour));
  // Three detections at one time, ordered by their ids.
  for (const char* name : {"a", "b", "c"}) {
    PutDet(s, HorizonDet("file", "/w", "/w/src/" + std::string(name) + ".go", "s3", t - kHour,
                         std::string("t") + name));
  }
  // Found on the forge at the shared moment.
  PutDiscovery(s, "https://github.com/o/r/pull/7", PRDiscovery{.CreatedAt = t});
  Inputs in;
  in.Now = t + 3 * kHour;
  auto out = BuildOverHorizon(s, in);

  const std::string pr = ID("https://github.com/o/r/pull/7");
  std::vector<std::string> want = {ID("/w/docs/twice.md")};
  // The shared moment: its two ids in text order, the announced row of
  // the shared one before its unclaimed detection's.
  if (ID(shared) < pr) {
    want.insert(want.end(), {ID(shared), ID(shared), pr});
  } else {
    want.insert(want.end(), {pr, ID(shared), ID(shared)});
  }
  std::vector<std::string> by_id = {ID("/w/src/a.go"), ID("/w/src/b.go"), ID("/w/src/c.go")};
  std::sort(by_id.begin(), by_id.end());
  want.insert(want.end(), by_id.begin(), by_id.end());
  std::vector<std::string> ids;
  std::vector<const wire::Output*> shared_rows;
  for (const auto& r : out.rows) {
    ids.push_back(r.id);
    if (r.id == ID(shared)) shared_rows.push_back(&r);
  }
  EXPECT_EQ(ids, want);
  ASSERT_EQ(shared_rows.size(), 2u);
  EXPECT_TRUE(shared_rows[0]->announced);
  EXPECT_EQ(shared_rows[0]->evidence->tool_call_id, "c1");
  EXPECT_FALSE(shared_rows[1]->announced);
  EXPECT_EQ(shared_rows[1]->session, "s2");
  EXPECT_EQ(out.rows[0].created_at, t + kHour);
}

// Status calls are shared within one build only: a file that appears,
// changes or goes between builds is seen by the next one.
TEST(Horizon, EachBuildLooksAtItsFilesAfresh) {
  TempDir tmp;
  UTCRows zone;
  std::string folder = tmp.Sub("w");
  std::string path = folder + "/docs/late.md";
  State s = NewState();
  PutAnn(s, HorizonAnn("report", folder, "docs/late.md", "s1", kHorizonT0));
  Inputs in;
  in.Now = kHorizonT0 + kHour;
  struct Step {
    const char* what;
    std::optional<std::string> text;  // none: remove the file
    std::string state, resolved, title;
  };
  const Step steps[] = {
      {"not written yet", std::nullopt, "announced_only", "", ""},
      {"written", "# First\n", "announced_on_disk", path, "First"},
      {"retitled", "# Second, longer\n", "announced_on_disk", path, "Second, longer"},
      {"removed", std::nullopt, "announced_only", "", ""},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.what);
    if (step.text) {
      WriteFile(path, *step.text);
    } else {
      std::remove(path.c_str());
    }
    auto out = BuildOverHorizon(s, in);
    ASSERT_EQ(out.rows.size(), 1u);
    EXPECT_EQ(out.rows[0].state, step.state);
    EXPECT_EQ(out.rows[0].resolved_path, step.resolved);
    EXPECT_EQ(out.rows[0].title, step.title);
  }
}

// A detection meets the announcement of the file it names however its
// path is spelt, and only that file's.
TEST(Horizon, DetectionSpellingsMeetTheirAnnouncement) {
  TempDir tmp;
  UTCRows zone;
  std::string folder = tmp.Sub("w");
  std::string path = folder + "/docs/r.md";
  WriteFile(path, "# R\n");
  struct Case {
    std::string spelling;
    bool meets;
  };
  const Case cases[] = {
      {path, true},
      {folder + "//docs/r.md", true},
      {folder + "/./docs/r.md", true},
      {folder + "/docs/../docs/r.md", true},
      {path + "/", true},
      {path + " ", true},
      {" " + path, true},
      {path + "x", false},
      {folder + "/docs/r", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.spelling);
    State s = NewState();
    PutAnn(s, HorizonAnn("report", folder, "docs/r.md", "s1", kHorizonT0));
    PutDet(s, HorizonDet("file", folder, c.spelling, "s1", kHorizonT0 - kMinute, "call_1"));
    Inputs in;
    in.Now = kHorizonT0 + kHour;
    auto out = BuildOverHorizon(s, in);
    ASSERT_EQ(out.rows.size(), c.meets ? 1u : 2u);
    const wire::Output* row = RowOf(out.rows, ID(path));
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(row->state, c.meets ? "announced_and_detected" : "announced_on_disk");
    ASSERT_TRUE(row->evidence);
    EXPECT_EQ(row->evidence->tool_call_id, c.meets ? "call_1" : "");
  }
}

// A build states files through their folders held open; every shape of
// path answers as a status call by the whole path would.
TEST(Horizon, FolderHeldStatusAnswersAsThePathWould) {
  TempDir tmp;
  UTCRows zone;
  std::string root = tmp.Sub("w");
  WriteFile(root + "/docs/a.md", "# A\n");
  WriteFile(root + "/plain", "not a folder\n");
  ASSERT_EQ(::symlink((root + "/docs").c_str(), (root + "/linked").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/docs/gone.md").c_str(), (root + "/docs/dangling.md").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/docs/a.md").c_str(), (root + "/docs/b.md").c_str()), 0);
  struct Case {
    const char* ref;
    bool on_disk;
  };
  const Case cases[] = {
      {"docs/a.md", true},
      {"docs/missing.md", false},
      {"nofolder/a.md", false},
      {"plain/a.md", false},          // a file where a folder should be
      {"linked/a.md", true},          // a linked folder
      {"docs/dangling.md", false},    // a link to nothing
      {"docs/b.md", true},            // a link to a file
      {"docs/../docs/a.md", true},    // cleaned on the way in
      {"/", true},                    // the root itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    State s = NewState();
    // Two announcements of refs in the same folder: the second is stated
    // through the folder the first opened.
    PutAnn(s, HorizonAnn("report", root, "docs/a.md", "s1", kHorizonT0));
    PutAnn(s, HorizonAnn("report", root, c.ref, "s2", kHorizonT0 + kMinute));
    Inputs in;
    in.Now = kHorizonT0 + kHour;
    auto out = BuildOverHorizon(s, in);
    // The same ref twice makes one row, the later announcement's.
    const wire::Output* row = nullptr;
    for (const auto& r : out.rows) {
      if (r.session == "s2") row = &r;
    }
    ASSERT_NE(row, nullptr);
    EXPECT_EQ(!row->resolved_path.empty(), c.on_disk) << row->resolved_path;
    EXPECT_EQ(row->state, c.on_disk ? "announced_on_disk" : "announced_only");
  }
}

// A folder that has missed several names is listed once, and a name it
// lacks answers as missing without a status call: every row must read as
// it does when each name is stated, and a file written after one build's
// listing is seen by the next.
TEST(Horizon, ListedFolderAnswersAsStatingEachName) {
  TempDir tmp;
  UTCRows zone;
  std::string root = tmp.Sub("w");
  WriteFile(root + "/docs/a.md", "# A\n");
  WriteFile(root + "/docs/z.md", "# Z\n");
  WriteFile(root + "/docs/sub/in.md", "# In\n");
  ASSERT_EQ(::symlink((root + "/docs/gone.md").c_str(), (root + "/docs/dangling.md").c_str()), 0);
  ASSERT_EQ(::symlink((root + "/docs/a.md").c_str(), (root + "/docs/b.md").c_str()), 0);
  State s = NewState();
  // Oldest first; the newest are stated first, so the misses come before
  // the names the listing must still let through.
  const char* refs[] = {"docs/a.md",    "docs/b.md",  "docs/dangling.md", "docs/sub",
                        "docs/z.md",    "docs/late.md", "docs/M1.md",     "docs/m1.md",
                        "docs/m2.md",   "docs/m3.md", "docs/m4.md",       "docs/m5.md"};
  int n = 0;
  for (const char* ref : refs) {
    PutAnn(s, HorizonAnn("report", root, ref, "s" + std::to_string(n), kHorizonT0 + n * kMinute));
    ++n;
  }
  Inputs in;
  in.Now = kHorizonT0 + kHour;
  auto rows_json = [&] {
    auto out = BuildOverHorizon(s, in);
    std::string all = json::Encode(out.topic).value_or("topic failed");
    for (const auto& r : out.rows) all += "\n" + json::Encode(r).value_or("row failed");
    return all;
  };
  NamesAtFn real = NamesAt();
  int listings = 0;
  NamesAt() = [&](int fd, size_t most, const std::function<void(std::string_view)>& each) {
    ++listings;
    return real(fd, most, each);
  };
  std::string listed = rows_json();
  EXPECT_EQ(listings, 1);
  NamesAt() = [](int, size_t, const std::function<void(std::string_view)>&) { return false; };
  std::string stated = rows_json();
  NamesAt() = real;
  EXPECT_EQ(listed, stated);
  EXPECT_NE(listed.find("\"title\":\"Z\""), std::string::npos);

  WriteFile(root + "/docs/late.md", "# Late\n");
  std::string later = rows_json();
  EXPECT_NE(later.find("\"title\":\"Late\""), std::string::npos);
}

TEST(Horizon, PendingWorkListsEightRefs) {
  std::map<std::string, wire::PendingWork, std::less<>> pending;
  for (int i = 0; i < 10; ++i) {
    wire::Output r;
    r.session = "s";
    r.ref = "r" + std::to_string(i);
    AddPending(pending, r);
  }
  AddPending(pending, wire::Output{});
  ASSERT_EQ(pending.size(), 1u);
  const auto& w = pending.at("s");
  EXPECT_EQ(w.items, 10);
  EXPECT_EQ(w.refs.size(), 8u);
  EXPECT_EQ(w.refs.back(), "r7");
  EXPECT_EQ(w.summary, "10 produced and not dealt with yet");
  EXPECT_EQ(w.source, "outputs");
}

}  // namespace
}  // namespace kesh::outputs
