// A scan of real Claude Code transcripts stores the owner's words with the
// repository of the folder they were said in.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>

#include "base/clock.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/scan/scan.h"
#include "engine/testing/tree_home.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::engine {
namespace {

using kesh::testing::WriteFile;

// Each test writes a transcript by hand, runs one scan over it and reads the stored rows back
// through a separate registry reader on the same state folder.
class OwnerWordsScanTest : public TreeHomeTest {
 protected:
  // Both seams are set before the engine is returned, so they are in place for the scan. The
  // reference stays good while e_ holds this engine.
  Engine& Make() {
    e_ = Engine::New(Cfg(), EngineOptions{});
    e_->Seams().SetScanWorkers(1);
    ScanSeams s;
    // An empty hook list keeps the result independent of the hooks installed on the machine
    // running the test.
    s.integrations = [] { return std::vector<integrate::HookStatus>{}; };
    e_->Seams().SetScanSeams(std::move(s));
    return *e_;
  }
  // One transcript line in which the owner picks "Left" from two options. The answer is keyed by
  // the question's text, so the two strings must match. Values go into the JSON unescaped, so cwd
  // must hold no quotes or backslashes.
  std::string Answer(const std::string& cwd, Time at) {
    return R"({"type":"user","sessionId":"sess-o","uuid":"ua","cwd":")" + cwd +
           R"(","timestamp":")" + FormatRFC3339(at) +
           R"(","message":{"content":[{"type":"tool_result","tool_use_id":"tu1"}]},)"
           R"("toolUseResult":{"questions":[{"question":"Which way?","header":"Way","multiSelect":false,)"
           R"("options":[{"label":"Left","description":"go left"},{"label":"Right","description":"go right"}]}],)"
           R"("answers":{"Which way?":"Left"}}})";
  }
  // Typed words are a plain string as content, where an answer is a tool_result block. The uuid is
  // a parameter so that a test can tell which statements were stored.
  std::string Typed(const std::string& uuid, const std::string& cwd, Time at,
                    const std::string& words) {
    return R"({"type":"user","sessionId":"sess-o","uuid":")" + uuid + R"(","cwd":")" + cwd +
           R"(","timestamp":")" + FormatRFC3339(at) + R"(","message":{"content":")" + words +
           R"("}})";
  }
  std::unique_ptr<registry::Registry> Reader() {
    return registry::Registry::NewReader(Cfg().StateDir);
  }
};

// The statement from 31 days ago must be left out while the one from a minute ago is stored, and
// both kinds of words must carry the repository's key.
TEST_F(OwnerWordsScanTest, OneScanStoresTheAnswerAndRecentTypedWordsWithTheRepository) {
  kesh::testing::TempDir repos;
  const std::string repo = repos.Sub("kesh");
  kesh::testing::InitRepo(repo);
  // The key expected below comes from this remote, without its scheme and its .git ending.
  kesh::testing::Git(repo, {"remote", "add", "origin", "https://github.com/o/kesh.git"});
  // The transcript's times and the scan share this one instant, so the ages are exact however long
  // the setup takes.
  const Time now = SystemClock().Now();
  const std::string proj = claude_ + "/-w-kesh";
  std::filesystem::create_directories(proj);
  WriteFile(proj + "/sess-o.jsonl",
            Typed("old", repo, now - 31 * 24 * kHour, "an old wish") + "\n" +
                Answer(repo, now - kHour) + "\n" +
                Typed("new", repo, now - kMinute, "ship it today") + "\n");
  Engine& e = Make();
  e.ScanAt(now);

  auto reader = Reader();
  auto answers = reader->OwnerWords().OwnerAnswers(Time{});
  ASSERT_TRUE(answers.has_value()) << answers.error().text();
  // Must stop the test on a wrong count, because front() on an empty list is undefined.
  ASSERT_EQ(answers->size(), 1u);
  const registry::OwnerAnswerRow& a = answers->front();
  EXPECT_EQ(a.RepoKey, "remote:github.com/o/kesh");
  EXPECT_TRUE(a.RepoKnown);
  EXPECT_EQ(a.Labels, std::vector<std::string>{"Left"});
  ASSERT_EQ(a.Offered.size(), 2u);
  EXPECT_EQ(a.Offered[1].Label, "Right");
  auto statements = reader->OwnerWords().OwnerStatements(Time{});
  ASSERT_TRUE(statements.has_value());
  // Comparing the whole map makes an extra statement fail as well as a missing one, and leaves the
  // order of the rows out of it.
  std::map<std::string, std::string> words;
  for (const auto& s : *statements) words[s.UUID] = s.Words + "|" + s.RepoKey;
  EXPECT_EQ(words, (std::map<std::string, std::string>{
                       {"new", "ship it today|remote:github.com/o/kesh"}}));
}

// An empty key alone would not show whether the folder was looked up, so the test also requires
// RepoKnown to be set.
TEST_F(OwnerWordsScanTest, APlainFolderIsSettledAsInNoRepository) {
  kesh::testing::TempDir repos;
  const std::string folder = repos.Sub("plain");
  std::filesystem::create_directories(folder);
  const Time now = SystemClock().Now();
  const std::string proj = claude_ + "/-w-soon";
  std::filesystem::create_directories(proj);
  WriteFile(proj + "/sess-o.jsonl", Answer(folder, now - kHour) + "\n");
  Engine& e = Make();
  e.ScanAt(now);
  {
    auto answers = Reader()->OwnerWords().OwnerAnswers(Time{});
    ASSERT_TRUE(answers.has_value());
    ASSERT_EQ(answers->size(), 1u);
    // A plain folder is settled as in no repository.
    EXPECT_TRUE(answers->front().RepoKnown);
    EXPECT_EQ(answers->front().RepoKey, "");
  }
}

}  // namespace
}  // namespace kesh::engine
