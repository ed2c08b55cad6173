// The live questions over a 2,000-session sessions topic: with 5 sessions
// showing an AskUserQuestion prompt read from their transcripts, beside the
// same walk with none.

#include <benchmark/benchmark.h>

#include <filesystem>
#include <memory>
#include <string>

#include "registry/model.h"
#include "testing/temp_dir.h"
#include "topics/work/board_questions.h"
#include "txread/safefile.h"

namespace {

using namespace kesh;

// The transcript paths held in reg name files under dir, so the temp folder has to live as long as
// the registry state that points into it.
struct LiveInputs {
  kesh::testing::TempDir dir;
  wire::Sessions ses;
  registry::State reg;
  std::unique_ptr<txread::Roots> roots;
};

std::unique_ptr<LiveInputs> makeLive(int prompts) {
  auto p = std::make_unique<LiveInputs>();
  const Time t0 = FromUnix(1'700'000'000);
  const std::string root = p->dir.Sub("projects");
  std::filesystem::create_directories(root + "/p");
  p->roots = std::make_unique<txread::Roots>(std::vector<std::string>{root});
  for (int i = 0; i < 50; i++) {
    auto a = std::make_shared<registry::Agent>();
    a->ID = "agt_a" + std::to_string(i);
    a->Name = "a" + std::to_string(i);
    p->reg.Agents[a->ID] = a;
  }
  for (int i = 0; i < 2000; i++) {
    wire::Session s;
    s.id = "ses_" + std::to_string(i);
    s.started_at = t0;
    // Even sessions get an agent and odd ones leave the field unset. As i is even here, i % 50 is
    // too, so sessions name a0, a2 up to a48.
    if (i % 2 == 0) s.agent = "a" + std::to_string(i % 50);
    p->ses.sessions.push_back(s);
    auto r = std::make_shared<registry::Session>();
    r->ID = s.id;
    // Every session has a call in flight; a few are prompts.
    r->InFlight["b"] = registry::ToolCall{.ID = "tu_bash" + std::to_string(i), .Tool = "Bash", .StartedAt = t0};
    // Spreads the prompts through the list: with prompts at 5 the hits are i = 7, 407, 807, 1207
    // and 1607, where i / 400 runs from 0 to 4. Five is the most that 2000 sessions can give, so a
    // larger argument adds none.
    if (i % 400 == 7 && i / 400 < prompts) {
      const std::string id = "tu_ask" + std::to_string(i);
      const std::string path = root + "/p/" + s.id + ".jsonl";
      std::string body;
      // The filler puts the prompt on the transcript's last line, after 200 others. Its id is the
      // one stored in InFlight below, tu_ask7 for session 7, so both name the same call.
      for (int k = 0; k < 200; k++) body += R"({"type":"user","message":{"content":"working on it"}})" "\n";
      body += R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":")" + id +
              R"(","name":"AskUserQuestion","input":{"questions":[{"question":"Which?","header":"H","multiSelect":true,"options":[{"label":"A","description":"a"},{"label":"B"}]}]}}]}})"
              "\n";
      kesh::testing::WriteFile(path, body);
      r->TranscriptPath = path;
      r->InFlight["q"] = registry::ToolCall{.ID = id, .Tool = "AskUserQuestion", .StartedAt = t0};
    }
    p->reg.Sessions[r->ID] = r;
  }
  return p;
}

void BM_LiveQuestions(benchmark::State& state) {
  // Built ahead of the timed loop, so creating the sessions and writing the files is not measured.
  auto in = makeLive(static_cast<int>(state.range(0)));
  const Time now = FromUnix(1'700'000'600);
  const txread::Roots& roots = *in->roots;
  size_t n = 0;
  for (auto _ : state) {
    auto qs = topics::work::liveQuestionsOf(
        in->ses, in->reg, [&]() -> const txread::Roots& { return roots; }, now);
    n = qs.size();
    benchmark::DoNotOptimize(qs);
  }
  state.counters["questions"] = static_cast<double>(n);
}
BENCHMARK(BM_LiveQuestions)->Arg(0)->Arg(5)->Unit(benchmark::kMillisecond);

}  // namespace
