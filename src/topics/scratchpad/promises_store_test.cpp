// Promises and near items as they come from real parts: the owner's
// answers in registry.db, tasks filed by named sessions and agents in
// work.db (one claimed under a lease), pull requests in outputs.db, merged
// and open, detected in the conversation's session. The page drops the
// promise a merged pull request kept and marks the one a task may keep; a
// line's near items say which task is being worked and which pull request
// the conversation opened next.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/state/records.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/testing/engine_fixture.h"
#include "topics/scratchpad/testing/work_fixture.h"
#include "work/core/requests.h"
#include "work/store.h"

namespace kesh::topics::scratchpad::promises_store_cases {
namespace {

using scratchtest::kRepo;
const Time kNow = FromCivil(2024, 3, 7, 8, 5, 0);
const Time kSaid = kNow - 6 * kHour;

class PromisesFromStores : public scratchtest::EngineFixture {
 protected:
  engine::EngineOptions Options() override { return scratchtest::WorkDBOptions(state_.path(), &clock_, &store_); }

  std::string File(const std::string& title, const std::string& summary, const std::string& session,
                   const std::string& agent, Time at) {
    clock_ = at;
    kesh::work::Draft d;
    d.Title = title;
    d.Summary = summary;
    d.Assignment = "builder";
    d.Repository = kRepo;
    d.BySession = session;
    d.ByAgent = agent;
    d.IdempotencyKey = title;
    d.Instruction = "file it";
    auto t = store_->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }

  void Answer(const std::string& tool, const std::string& words) {
    ASSERT_TRUE(Reg().OwnerWords().AddOwnerAnswers({{.SessionID = "native-ses_a", .ToolUseID = tool, .Index = 0, .RepoKey = kRepo,
                                        .RepoKnown = true, .Cwd = dir_, .Agent = "builder", .AnsweredAt = kSaid,
                                        .Question = "Anything else?", .Header = "Next", .FreeText = words}}));
  }

  // A pull request in outputs.db, detected by ses_a at opened.
  void PR(const std::string& n, const std::string& title, const std::string& state, Time changed, Time opened) {
    auto* out = engine::OutputsDb(e_->Outputs());
    ASSERT_NE(out, nullptr);
    const std::string url = "https://github.com/acme/kesh/pull/" + n;
    Status wrote = out->Update([&](kesh::outputs::State& st) {
      if (!st.PRs) st.PRs.emplace();
      auto pr = std::make_shared<kesh::outputs::PRState>();
      pr->URL = url;
      pr->State = state;
      pr->Title = title;
      pr->At = kNow - kMinute;
      pr->ChangedAt = changed;
      (*st.PRs)[url] = pr;
      st.Mark("prs", url);
      if (!st.Detected) st.Detected.emplace();
      auto d = std::make_shared<kesh::outputs::Detected>();
      d->ID = "out_" + n;
      d->Kind = "pull_request";
      d->Ref = url;
      d->Session = "ses_a";
      d->At = opened;
      (*st.Detected)[d->ID] = d;
      st.Mark("detected", d->ID);
    });
    ASSERT_TRUE(wrote) << wrote.error().text();
  }

  scratchpadInputs Gather() {
    const scratchpadShared shared = readScratchpadShared(*e_, kNow);
    return gatherScratchpadWith(*e_, Context::Background(), Repo(), "", kNow, shared);
  }

  Time clock_ = kNow - 2 * 24 * kHour;
  kesh::work::SQLite* store_ = nullptr;
};

TEST_F(PromisesFromStores, AMergedPullRequestKeepsOneAndATaskMayKeepAnother) {
  Session("ses_a", "claude_code", kNow - kMinute);
  Built();
  (void)Gather();  // the work store opens with the board's first read
  ASSERT_NE(store_, nullptr);
  const std::string notes = File("Cache warmup flags", "Flags differ.", "ses_other", "reviewer", kSaid + kHour);
  const std::string worked = File("Login retry backoff", "Backoff grows.", "ses_other", "reviewer", kSaid - kHour);
  clock_ = kNow - kMinute;  // the lease runs past the page's instant
  auto c = store_->Claim(Context::Background(), {.Task = worked, .Repository = kRepo, .Session = "ses_b",
                                                 .Agent = "builder", .Capacity = "available"});
  ASSERT_TRUE(c) << c.error().text();
  PR("9", "Add login retry tests", "merged", kSaid + 2 * kHour, kSaid + 30 * kMinute);
  PR("10", "Document the cache warmup", "open", Time{}, kSaid + 3 * kHour);
  Answer("toolu_1", "I'll add the login retry tests later");
  Answer("toolu_2", "Later we document the cache warmup");
  clock_ = kNow;

  const scratchpadInputs in = Gather();
  ASSERT_FALSE(in.BoardErr) << in.BoardErr->text();
  ASSERT_EQ(in.Tasks.size(), 2u);
  ASSERT_EQ(in.PRs.size(), 2u);
  const scratchpadPage page = buildScratchpadReads(in).first;

  ASSERT_EQ(page.KeptThisWeek.size(), 1u);
  EXPECT_EQ(page.KeptThisWeek[0].ID, "answer:native-ses_a/toolu_1/0");
  EXPECT_EQ(page.KeptThisWeek[0].KeptBy, "#9");
  EXPECT_EQ(page.KeptThisWeek[0].At, kSaid + 2 * kHour);
  ASSERT_EQ(page.Sections.size(), 1u);
  const scratchpadSection& s = page.Sections[0];
  EXPECT_EQ(s.Kind, "promise");
  std::vector<const scratchpadEntry*> lines;
  for (const auto* list : {&s.Items, &s.Waiting}) {
    for (const scratchpadEntry& e : *list) lines.push_back(&e);
  }
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]->ID, "answer:native-ses_a/toolu_2/0");
  EXPECT_EQ(lines[0]->MayBeKeptBy, notes);
  EXPECT_EQ(lines[0]->Check.Text, "May be kept by " + notes + ".");

  // The may-be-kept line's neighbours: the task it matches, the worked
  // task it does not, and the pull request the conversation opened next.
  scratchBuild b(in);
  b.index();
  b.answers();
  ASSERT_EQ(b.entries.size(), 1u);
  scratchpadEntry e = b.entries[0];
  e.Words = "Later we document the cache warmup, and the login retry";
  std::vector<std::string> near;
  for (const relatedwork::ScratchpadNear& n : b.nearFor(e)) {
    near.push_back(n.Ref + " " + n.State + (n.Working ? " working" : "") + (n.OpenedNext ? " next" : ""));
  }
  // Equal scores go by ref as text, so #10 stands before #9.
  EXPECT_EQ(near, (std::vector<std::string>{notes + " open", worked + " open working", "#10 open next",
                                            "#9 merged next"}));
  EXPECT_EQ(b.promisesKept, 1);
}

}  // namespace
}  // namespace kesh::topics::scratchpad::promises_store_cases
