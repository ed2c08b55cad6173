// The owner's answers as they reach a page from real parts: a Claude Code
// transcript in the home folder whose session works in a real git
// checkout, read by the engine's scan into registry.db; a task filed and
// claimed by that session in work.db; a pull request the session opened,
// in outputs.db. The page gets the waiting lines, and a line's model-check
// facts name the task, the pull request and the assistant's purpose.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/state/records.h"
#include "outputs/store.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/testing/work_fixture.h"
#include "work/core/core.h"
#include "work/core/requests.h"
#include "work/store.h"

namespace kesh::topics::scratchpad::answers_store_cases {
namespace {

using kesh::testing::Git;

constexpr char kNative[] = "3f2b6c1d-8e4a-4b7f-9c2d-5a6e7f8091ab";
constexpr char kToolUse[] = "toolu_01CacheQuestions";

class AnswersFromStores : public ::testing::Test {
 protected:
  AnswersFromStores() : home_("HOME", home_dir_.path()) {}

  void SetUp() override {
    now_ = FromUnix(UnixSeconds(Now()));
    clock_ = now_ - 3 * kHour;
    dir_ = std::filesystem::canonical(repos_.path()).string() + "/kesh";
    kesh::testing::InitRepo(dir_);
    Git(dir_, {"remote", "add", "origin", "https://github.com/acme/kesh.git"});
    repo_ = defaultScratchResolve()(dir_);
    ASSERT_FALSE(repo_.empty());

    engine::EngineOptions o = scratchtest::WorkDBOptions(state_.path(), &clock_, &store_);
    config::Config cfg = kesh::testing::StateConfig(state_.path());
    cfg.ClaudeProjects = home_dir_.Sub(".claude/projects");
    // The transcript's records are an hour old: kept, as a daemon keeps
    // sessions, rather than forgotten at once.
    cfg.Retention = 14 * 24 * kHour;
    std::filesystem::create_directories(cfg.ClaudeProjects);
    e_ = engine::Engine::New(cfg, std::move(o));
    ASSERT_TRUE(e_);
    ScratchpadState& st = scratchpadStateOf(*e_);
    st.scratchpadRelease = [](const Context&, const std::string&) -> Result<kesh::outputs::Release> {
      return kesh::outputs::Release{};
    };
    st.scratchpadWorktrees = [](const Context&,
                                const std::string&) -> Result<std::vector<kesh::outputs::WorktreeAge>> {
      return std::vector<kesh::outputs::WorktreeAge>{};
    };

  }

  // The assistant, as the registry knows it under two spellings.
  void Agents() {
    Status put = e_->Reg()->Model().Update([&](registry::State& state) {
      for (const char* name : {"Builder", "builder "}) {
        registry::Agent a;
        a.ID = std::string("agt_") + name;
        a.Name = name;
        a.Purpose = "Builds what the plan asks for. Nothing else.";
        state.Touch(a.ID);
        state.PutAgent(a);
      }
    });
    ASSERT_TRUE(put) << put.error().text();
    std::shared_ptr<const registry::State> st = e_->Reg()->Model().Snapshot();
    ASSERT_TRUE(st);
    ASSERT_EQ(st->Agents.size(), 2u);
  }

  // The registry's id of the transcript's session, once a scan found it.
  std::string SessionOfTranscript() {
    std::shared_ptr<const registry::State> st = e_->Reg()->Model().Snapshot();
    if (!st) return "";
    for (const auto& [id, s] : st->Sessions) {
      if (s && s->NativeID == kNative) return id;
    }
    return "";
  }

  std::string File(const std::string& title) { return scratchtest::FileTask(*store_, repo_, "ses_planner", title); }

  // The transcript: the assistant asks two questions in one call, and the
  // owner's answers come back at answered.
  void Transcript(Time answered, const std::string& first, const std::string& second) {
    const std::string questions =
        R"([{"question":"Should the cache land today?","header":"Cache","multiSelect":false,)"
        R"("options":[{"label":"Now","description":"land it today"},{"label":"Later","description":"after the parser"}]},)"
        R"({"question":"What about the older task?","header":"Older","multiSelect":false,)"
        R"("options":[{"label":"Keep it","description":"it still matters"}]}])";
    const std::string cwd = R"(,"cwd":")" + dir_ + R"(","sessionId":")" + kNative + R"(")";
    const std::string ask = R"({"type":"assistant","uuid":"a1","timestamp":")" + FormatRFC3339(answered - kMinute) +
                            R"(")" + cwd + R"(,"message":{"role":"assistant","content":[{"type":"tool_use","id":")" +
                            kToolUse + R"(","name":"AskUserQuestion","input":{"questions":)" + questions + "}}]}}";
    const std::string reply = R"({"type":"user","uuid":"u1","timestamp":")" + FormatRFC3339(answered) + R"(")" + cwd +
                              R"(,"message":{"role":"user","content":[{"type":"tool_result","tool_use_id":")" +
                              kToolUse + R"("}]},"toolUseResult":{"questions":)" + questions +
                              R"(,"answers":{"Should the cache land today?":")" + first +
                              R"(","What about the older task?":")" + second + R"("}}})";
    const std::string folder = home_dir_.Sub(".claude/projects/-kesh");
    std::filesystem::create_directories(folder);
    kesh::testing::WriteFile(folder + "/" + kNative + ".jsonl", ask + "\n" + reply + "\n");
  }

  scratchpadInputs Gather() {
    const scratchpadShared shared = readScratchpadShared(*e_, now_);
    return gatherScratchpadWith(*e_, Context::Background(), {.ID = repo_, .ShortName = "kesh", .Dir = dir_}, "", now_,
                                shared);
  }

  kesh::testing::TempDir state_;
  kesh::testing::TempDir repos_;
  kesh::testing::TempDir home_dir_;
  kesh::testing::ScopedEnv home_;
  std::string dir_;
  std::string repo_;
  Time now_;
  Time clock_;
  kesh::work::SQLite* store_ = nullptr;
  std::unique_ptr<engine::Engine> e_;
};

TEST_F(AnswersFromStores, AnswersInATranscriptBecomeWaitingLinesWithTheirFacts) {
  (void)Gather();  // the work store opens with the board's first read
  ASSERT_NE(store_, nullptr);
  const std::string cache = File("Cache the prices");
  const std::string older = File("Rewrite the reader");
  ASSERT_FALSE(cache.empty());
  ASSERT_FALSE(older.empty());
  const Time answered = now_ - kHour;
  Transcript(answered, "Later is fine, let's not now", "Cancel " + older + ", we do not need it");
  e_->ScanAt(now_);
  const std::string session = SessionOfTranscript();
  ASSERT_FALSE(session.empty());
  Agents();
  // The session claimed the cache task before the owner answered.
  auto c = store_->Claim(Context::Background(),
                         {.Task = cache, .Repository = repo_, .Session = session, .Agent = "builder",
                          .Capacity = "available"});
  ASSERT_TRUE(c) << c.error().text();
  Result<std::vector<registry::OwnerAnswerRow>> stored = e_->Reg()->OwnerWords().OwnerAnswers(Time{});
  ASSERT_TRUE(stored) << stored.error().text();
  ASSERT_EQ(stored->size(), 2u);
  EXPECT_EQ((*stored)[0].RepoKey, repo_);

  // The session opened a pull request half an hour after the answer.
  auto* out = engine::OutputsDb(e_->Outputs());
  ASSERT_NE(out, nullptr);
  const std::string url = "https://github.com/acme/kesh/pull/7";
  Status wrote = out->Update([&](kesh::outputs::State& st) {
    if (!st.PRs) st.PRs.emplace();
    auto pr = std::make_shared<kesh::outputs::PRState>();
    pr->URL = url;
    pr->State = "open";
    pr->Title = "Cache the prices";
    pr->At = now_ - 5 * kMinute;
    (*st.PRs)[url] = pr;
    st.Mark("prs", url);
    if (!st.Detected) st.Detected.emplace();
    auto d = std::make_shared<kesh::outputs::Detected>();
    d->ID = "out_1";
    d->Kind = "pull_request";
    d->Ref = url;
    d->Session = session;
    d->At = answered + 30 * kMinute;
    (*st.Detected)[d->ID] = d;
    st.Mark("detected", d->ID);
  });
  ASSERT_TRUE(wrote) << wrote.error().text();

  const scratchpadInputs in = Gather();
  ASSERT_FALSE(in.BoardErr) << in.BoardErr->text();
  ASSERT_EQ(in.Answers.size(), 2u);
  std::map<std::string, std::string> states;  // readable
  for (const kesh::work::ScratchpadTask& t : in.Tasks) states[t.ID] = ReplaceAll(t.State, "_", " ");
  ASSERT_TRUE(states.contains(cache) && states.contains(older));

  // Once the conversation has ended: the owner's words in one still going
  // are held back.
  scratchpadInputs ended = in;
  for (scratchSession& s : ended.Sessions) s.Live = false;
  const scratchpadPage page = buildScratchpadReads(ended).first;
  ASSERT_EQ(page.Sections.size(), 1u);
  const scratchpadSection& open = page.Sections[0];
  EXPECT_EQ(open.Kind, "still_open");
  // The first waits for its check; the certain call-off of a task still
  // on the board is always shown.
  const std::string prefix = std::string("answer:") + kNative + "/" + kToolUse + "/";
  ASSERT_EQ(open.Waiting.size(), 1u);
  EXPECT_EQ(open.WaitingNote, "1 waiting for the model's check");
  EXPECT_EQ(open.Waiting[0].ID, prefix + "0");
  EXPECT_EQ(open.Waiting[0].Check.Text, cache + " is still " + states[cache] + ".");
  ASSERT_EQ(open.Items.size(), 1u);
  EXPECT_EQ(open.Items[0].ID, prefix + "1");
  EXPECT_EQ(open.Items[0].Headline,
            "You cancelled " + older + " (Rewrite the reader), but it is still " + states[older] + " on the board.");
  EXPECT_EQ(open.Items[0].Check.Text, older + " is still " + states[older] + " on the board.");
  EXPECT_EQ(page.Asks.size(), 2u);

  // What the model check of the first line will be shown.
  scratchBuild b(in);
  b.index();
  b.answers();
  ASSERT_EQ(b.entries.size(), 2u);
  const relatedwork::ScratchpadCandidate cand = b.candidate(b.entries[0]);
  EXPECT_EQ(cand.From, "answer");
  EXPECT_EQ(cand.Typed, "Later is fine, let's not now");
  EXPECT_EQ(cand.SaidOn.Ref, cache);
  EXPECT_EQ(cand.SaidOn.Title, "Cache the prices");
  EXPECT_FALSE(cand.SaidOn.LastClaim);
  ASSERT_EQ(cand.Offered.size(), 2u);
  EXPECT_EQ(cand.Offered[1].Label, "Later");
  EXPECT_TRUE(cand.HasConversation);
  ASSERT_EQ(cand.Next.PRs.size(), 1u);
  EXPECT_EQ(cand.Next.PRs[0].Ref, "#7");
  EXPECT_EQ(cand.Next.PRs[0].After, 30 * kMinute);
  // The second answer, later in the same call, is not "later" than the first.
  EXPECT_TRUE(cand.Later.empty());
  EXPECT_EQ(b.entries[1].withdraws, older);
  EXPECT_TRUE(b.entries[1].calledOff);
  EXPECT_EQ(in.AgentPurposes, (std::map<std::string, std::string>{{"builder", "Builds what the plan asks for."}}));
}

}  // namespace
}  // namespace kesh::topics::scratchpad::answers_store_cases
