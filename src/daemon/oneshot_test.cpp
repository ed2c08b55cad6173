/*
 * Builds one-shot engines over temporary state folders and checks what a verb would find in them
 * and what they leave behind. Each test passes PrepareWith a config and seams, so messages go to a
 * test sink and the checkout is a chosen folder or none. The first tests look at the engine while
 * it is open: its rulebook folder, the printed lines, the agents its scan declared. The later ones
 * close the engine and then read the registry's tables again, through a new reader or a second
 * engine, so what they see must have been stored.
 */
#include "daemon/oneshot.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/thread.h"
#include "base/time.h"
#include "config/config.h"
#include "engine/engine.h"
#include "registry/store.h"
#include "txindex/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "config/testing/state_config.h"

namespace kesh::daemon {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

config::Config OneshotConfigIn(const std::string& dir) { return kesh::testing::StateConfig(dir); }

TEST(OneShot, BuildsOverATempStateFolderAndClosesWithTheRulebookSentenceOnce) {
  TempDir dir;
  std::vector<std::string> err;
  OneShotSeams seams;
  seams.errf = [&](std::string_view l) { err.emplace_back(l); };
  // An empty root stands for no checkout, so the built-in plugin folder stays empty and one line
  // is printed about it.
  seams.checkout = [] { return std::string(); };
  auto shot = PrepareWith(OneshotConfigIn(dir.Sub("state")), false, Now(), seams);
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->engine().Rulebook().BuiltInPluginDir(), "");
  wire::Snapshot snap = shot->Snapshot(Now());
  EXPECT_TRUE(snap.agents);
  EXPECT_TRUE(snap.sessions);
  shot->Close();
  // The second Close and the destructor after it must both do nothing: the sink still holds one
  // line at the end, the one about the rulebook.
  shot->Close();
  shot.reset();
  ASSERT_EQ(err.size(), 1u) << (err.empty() ? "" : err.back());
  // rfind with position 0 can match only at the start, so this is a prefix test; the rest of the
  // sentence may vary by machine.
  EXPECT_EQ(err[0].rfind("kesh: rulebook not found: no built-in agents declared — no rulebook "
                         "folder: ",
                         0),
            0u)
      << err[0];
}

TEST(OneShot, HandsTheCheckoutsRulebookToTheEngine) {
  TempDir dir;
  const std::string root = dir.Sub("checkout");
  WriteFile(root + "/plugins/.claude-plugin/marketplace.json", "{\"name\":\"kesh\"}");
  WriteFile(root + "/plugins/kesh-protocol/.claude-plugin/plugin.json",
            "{\"name\":\"kesh-protocol\",\"version\":\"1.0.0\"}");
  std::vector<std::string> err;
  OneShotSeams seams;
  seams.errf = [&](std::string_view l) { err.emplace_back(l); };
  seams.checkout = [root] { return root; };
  auto shot = PrepareWith(OneshotConfigIn(dir.Sub("state")), false, Now(), seams);
  EXPECT_EQ(shot->engine().Rulebook().BuiltInPluginDir(), root + "/plugins/kesh-protocol");
  // The message is streamed only when the check fails, so front() is never called on an empty
  // vector.
  EXPECT_TRUE(err.empty()) << err.front();
}

// A fresh state folder, a session known only from its transcript, working
// in a git repository whose own file declares builder: the one verb run
// already finds the declared agent, as a daemon's second scan would.
TEST(OneShot, DeclaresTheAgentsOfFoldersItsOwnScanFound) {
  TempDir dir;
  TempDir repos("/var/tmp");  // /tmp is scratch: no declarations are read there
  // With HOME inside the temporary folder, git and the engine don't pick up the settings of the
  // user running the test.
  kesh::testing::ScopedEnv home("HOME", dir.path());
  const std::string repo = repos.Sub("own");
  WriteFile(repo + "/.kesh/agent.toml", "[[agent]]\nname = \"builder\"\npurpose = \"Builds it\"\n");
  // The identity is given on the command line because commit needs one and the temporary HOME has
  // no git config. The quotes keep the path one shell word.
  const std::string git = "git -C '" + repo + "' -c user.email=t@t -c user.name=t ";
  for (const char* args : {"init -q -b main", "remote add origin https://github.com/acme/own.git",
                                  "add -A", "commit -q -m one"}) {
    ASSERT_EQ(std::system((git + args + " >/dev/null 2>&1").c_str()), 0) << args;
  }
  const std::string at = FormatRFC3339(Now() - kMinute);
  const std::string sid = "11111111-2222-3333-4444-555555555555";
  config::Config cfg = OneshotConfigIn(dir.Sub("state"));
  cfg.ClaudeProjects = dir.Sub("claude/projects");
  cfg.CodexSessions = dir.Sub("codex/sessions");
  cfg.Retention = 14 * 24 * kHour;
  // The cwd field is the only thing that leads the scan to the repository: neither the config nor
  // the seams name it.
  WriteFile(cfg.ClaudeProjects + "/-own/" + sid + ".jsonl",
            R"({"type":"user","sessionId":")" + sid + R"(","cwd":")" + repo + R"(","timestamp":")" + at +
                R"(","uuid":"u1","message":{"role":"user","content":"hello"}})" "\n");
  OneShotSeams seams;
  seams.errf = [](std::string_view) {};
  seams.checkout = [] { return std::string(); };
  auto shot = PrepareWith(cfg, false, Now(), seams);
  std::shared_ptr<const registry::State> st = shot->engine().Reg()->Model().Snapshot();
  ASSERT_EQ(st->Sessions.size(), 1u);
  // Stays false when no agent is named builder; without it the loop's checks would be skipped and
  // the test would pass on an empty list.
  bool declared = false;
  for (const auto& [id, a] : st->Agents) {
    if (a->Name != "builder") continue;
    declared = a->Declared;
    EXPECT_EQ(a->DeclaredIn, repo + "/.kesh/agent.toml");
    EXPECT_EQ(a->Purpose, "Builds it");
  }
  EXPECT_TRUE(declared);
  shot->Close();
}

// One assistant turn with usage, as Claude Code writes it.
std::string AssistantLine(const std::string& sid, const std::string& msg, const std::string& at,
                          int64_t input, int64_t output) {
  // The record's uuid is derived from the message id, so msg_a1 gives msg_a1-u. The closing
  // newline ends the record, which lets a later line be appended to the same file.
  return R"({"type":"assistant","sessionId":")" + sid + R"(","cwd":"/tmp/own","timestamp":")" + at +
         R"(","uuid":")" + msg + R"(-u","message":{"id":")" + msg +
         R"(","role":"assistant","model":"claude-opus-4-1","content":[],"usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"output_tokens":)" + std::to_string(output) +
         R"(,"cache_read_input_tokens":0,"cache_creation_input_tokens":0}}})" "\n";
}

// The index changes a one-shot writes beside its answer are in the
// registry's tables once it has closed, as when they were written first; a
// later run reads a grown file again and drops a removed one from them.
TEST(OneShot, WritesTheIndexBesideTheAnswerDurablyByTheClose) {
  TempDir dir;
  kesh::testing::ScopedEnv home("HOME", dir.path());
  config::Config cfg = OneshotConfigIn(dir.Sub("state"));
  cfg.ClaudeProjects = dir.Sub("claude/projects");
  cfg.CodexSessions = dir.Sub("codex/sessions");
  cfg.Retention = 14 * 24 * kHour;
  const std::string at = FormatRFC3339(Now() - kMinute);
  const std::string a = cfg.ClaudeProjects + "/-own/11111111-2222-3333-4444-555555555555.jsonl";
  const std::string b = cfg.ClaudeProjects + "/-own/66666666-2222-3333-4444-555555555555.jsonl";
  WriteFile(a, AssistantLine("11111111-2222-3333-4444-555555555555", "msg_a1", at, 10, 20));
  WriteFile(b, AssistantLine("66666666-2222-3333-4444-555555555555", "msg_b1", at, 30, 40));
  OneShotSeams seams;
  seams.errf = [](std::string_view) {};
  seams.checkout = [] { return std::string(); };
  seams.flush_index_beside = true;
  // Opens a new reader on each call, so the counts come from the stored tables and not from an
  // engine's memory. A failed read is reported and gives empty counts, since an ASSERT can't
  // return from a lambda that returns a value.
  auto counts = [&] {
    auto reader = registry::Registry::NewReader(cfg.StateDir);
    auto c = reader->TranscriptStats();
    EXPECT_TRUE(c) << c.error().text();
    return c ? *c : registry::TranscriptCounts{};
  };

  auto first = PrepareWith(cfg, false, Now(), seams);
  (void)first->Snapshot(Now());
  // The counts below are settled only after this: Close joins the writer thread, which may still
  // be running when Snapshot returns.
  first->Close();
  first.reset();
  registry::TranscriptCounts c = counts();
  EXPECT_EQ(c.files, 2);
  EXPECT_EQ(c.samples, 2);

  {
    // Append mode keeps the first turn, and the block's end closes the stream, so the new line is
    // in the file before the second scan.
    std::ofstream grow(a, std::ios::app);
    grow << AssistantLine("11111111-2222-3333-4444-555555555555", "msg_a2", at, 5, 6);
  }
  std::filesystem::remove(b);
  auto second = PrepareWith(cfg, false, Now(), seams);
  txindex::StatePtr got = second->engine().Index().Get(a);
  ASSERT_TRUE(got);
  // One sample from the first run plus the appended one; the new turn, 5 in and 6 out, comes
  // second.
  ASSERT_EQ(got->Samples.size(), 2u);
  EXPECT_EQ(got->Samples[1].Input, 5);
  EXPECT_EQ(got->Samples[1].Output, 6);
  EXPECT_FALSE(second->engine().Index().Get(b));
  second->Close();
  second.reset();
  c = counts();
  // From two files with one sample each, a gained one and b left with its own: 2 + 1 - 1 is 2
  // again, so the file count is what shows the removal.
  EXPECT_EQ(c.files, 1);
  EXPECT_EQ(c.samples, 2);
}

// A run over an index that owes no write (a warm one) starts no writer;
// a change made since starts one, and the close leaves it written.
TEST(OneShot, StartsTheIndexWriterOnlyForAnIndexThatOwesAWrite) {
  TempDir dir;
  kesh::testing::ScopedEnv home("HOME", dir.path());
  config::Config cfg = OneshotConfigIn(dir.Sub("state"));
  cfg.ClaudeProjects = dir.Sub("claude/projects");
  cfg.CodexSessions = dir.Sub("codex/sessions");
  const std::string a = cfg.ClaudeProjects + "/-own/11111111-2222-3333-4444-555555555555.jsonl";
  WriteFile(a, AssistantLine("11111111-2222-3333-4444-555555555555", "msg_a1",
                             FormatRFC3339(Now() - kMinute), 10, 20));
  OneShotSeams seams;
  seams.errf = [](std::string_view) {};
  seams.checkout = [] { return std::string(); };
  seams.flush_index_beside = true;
  // Fills the index and stores it, so that the next engine over the same state folder starts warm.
  PrepareWith(cfg, false, Now(), seams)->Close();

  auto shot = PrepareWith(cfg, false, Now(), seams);
  // Only the starts asked on this thread count: the writer's own commit may
  // start the registry's checkpoint thread meanwhile, on the writer's.
  std::atomic<int> started{0};
  const std::thread::id here = std::this_thread::get_id();
  {
    // The counting starter still runs the function on a real thread, so the index change is truly
    // written and can be read back below.
    ScopedThreadStarter counting([&started, here](std::function<void()> fn) {
      if (std::this_thread::get_id() == here) started.fetch_add(1);
      return std::thread(std::move(fn));
    });
    shot->FlushIndexBeside();
    EXPECT_EQ(started.load(), 0);
    // Changes the entry in memory without touching the transcript, which is enough for the index
    // to owe a write.
    shot->engine().Index().Update(a, [](txindex::FileState& s) { s.Offset += 1; });
    shot->FlushIndexBeside();
    EXPECT_EQ(started.load(), 1);
  }
  // Taken before the close, while the engine can still be asked.
  const int64_t offset = shot->engine().Index().Get(a)->Offset;
  shot->Close();
  shot.reset();
  auto reader = registry::Registry::NewReader(cfg.StateDir);
  // The store is handed a bare pointer to the backend, so the backend is declared first and is
  // destroyed after it.
  std::unique_ptr<txindex::Backend> backend = reader->TranscriptIndex();
  auto index = txindex::Store::Open("", backend.get()).store;
  ASSERT_TRUE(index->Get(a));
  EXPECT_EQ(index->Get(a)->Offset, offset);
}

}  // namespace
}  // namespace kesh::daemon
