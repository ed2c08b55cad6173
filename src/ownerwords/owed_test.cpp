// The owed read: its bounds, the files owing only their options, and what
// a failure leaves owed.
#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/log.h"
#include "claudetx/scanner.h"
#include "ownerwords/intake.h"
#include "registry/store.h"
#include "testing/temp_dir.h"

namespace kesh::ownerwords {
namespace {

// Stamped on the stubbed answers and passed as the scan's time, so the tests do not depend on the
// wall clock.
const Time kOwedNow = FromUnix(1800000000);

// A transcript index of plain entries; each file's read gives one answer.
class OwedTest : public ::testing::Test {
 protected:
  // Starts from the real calls over a registry in the temporary directory and replaces only the
  // repository lookup and the file read. Recording therefore goes through the real registry unless
  // a test replaces that call too.
  void SetUp() override {
    reg_ = registry::Registry::New(tmp_.Sub("state"));
    calls_ = RealCalls(reg_.get());
    calls_.resolveOwnerRepo = [](const std::string&) { return OwnerRepo{.key = "k", .known = true}; };
    calls_.readOwnerWordsFile = [this](const txread::Roots&, const txindex::FileState& st) {
      // Counted by path, so a test can tell a file settled without a read (no entry) from one that
      // was read.
      ++reads_[st.Path];
      claudetx::OwnerWordsRead r;
      // The path serves as the tool use id and, by default, as the session id, so each file yields
      // a distinct answer and 250 files end as 250 stored answers.
      r.Words.Answers.push_back({.SessionID = st.SessionID, .ToolUseID = st.Path, .Cwd = "/w",
                                 .At = kOwedNow, .Question = "Q?"});
      r.Words.Unparsed = 1;
      r.Words.Bytes = st.Size;
      return r;
    };
  }
  // Puts a state in the index only; no file is written. The size is just the number charged
  // against the byte bound, so a 100 MiB transcript costs nothing here.
  void Add(const std::string& path, int64_t meta, int64_t size = 100,
           const std::string& session = "") {
    auto st = std::make_shared<txindex::FileState>();
    st->Path = path;
    st->MetaVersion = meta;
    st->Size = size;
    st->SessionID = session.empty() ? path : session;
    index_[path] = st;
    order_.push_back(path);
  }
  OwedFiles Files() {
    OwedFiles f;
    f.get = [this](const std::string& p) -> txindex::StatePtr {
      auto it = index_.find(p);
      return it == index_.end() ? nullptr : txindex::StatePtr(it->second);
    };
    f.update = [this](const std::string& p, const std::function<void(txindex::FileState&)>& fn) {
      // Changes a copy and swaps the pointer, so a state that get handed out earlier keeps its old
      // values. The path must already be in the index, as at throws otherwise.
      auto next = std::make_shared<txindex::FileState>(*index_.at(p));
      fn(*next);
      index_[p] = next;
    };
    f.owed = [](const txindex::FileState& st) {
      return st.MetaVersion == claudetx::kMetaOwesWords ||
             st.MetaVersion == claudetx::kMetaOwesOptions;
    };
    f.onlyOptions = [](const txindex::FileState& st) {
      return st.MetaVersion == claudetx::kMetaOwesOptions;
    };
    // The bounds of one call: 200 files or 64 MiB. With the default size of 100 bytes, 250 files
    // come to 25,000 bytes, so the file count is what stops the first call.
    f.max_files = 200;
    f.max_bytes = 64 << 20;
    return f;
  }
  // The paths still owed, in order.
  std::vector<std::string> Owed() {
    // Walks order_ and not the map, which would sort by path: the failure test adds words.jsonl
    // before options.jsonl and expects them back in that order.
    std::vector<std::string> out;
    for (const std::string& p : order_)
      if (index_[p]->MetaVersion != txindex::kMetaVersion) out.push_back(p);
    return out;
  }
  // Called after a test has replaced entries of calls_, so that the Intake is built with the
  // replacements.
  Intake Make() { return Intake(calls_, reg_.get(), nullptr); }

  testing::TempDir tmp_;
  std::unique_ptr<registry::Registry> reg_;
  Calls calls_;
  std::map<std::string, std::shared_ptr<txindex::FileState>> index_;
  std::vector<std::string> order_;
  std::map<std::string, int> reads_;
};

TEST_F(OwedTest, TwoHundredFilesAScanThenTheRest) {
  for (int i = 0; i < 250; ++i) Add("/t/" + std::to_string(1000 + i) + ".jsonl", claudetx::kMetaOwesWords);
  Intake in = Make();
  in.ReadOwedOwnerWords(Owed(), Files(), kOwedNow);
  EXPECT_EQ(reads_.size(), 200u);
  EXPECT_EQ(Owed().size(), 50u);
  // The owed list is taken afresh and holds the 50 files the first call left. reads_ has one entry
  // per path, so its size going from 200 to 250 shows that these were new files.
  in.ReadOwedOwnerWords(Owed(), Files(), kOwedNow);
  EXPECT_EQ(reads_.size(), 250u);
  EXPECT_TRUE(Owed().empty());
  for (const auto& [p, st] : index_) {
    EXPECT_TRUE(st->MetaTried) << p;
    EXPECT_EQ(st->Unparsed, 1) << p;
  }
  auto answers = reg_->OwnerWords().OwnerAnswers(Time{});
  ASSERT_TRUE(answers.has_value());
  EXPECT_EQ(answers->size(), 250u);
}

// After a scan the buffer is flushed first, the owed paths are asked for
// only then, and without the files nothing owed is read.
TEST_F(OwedTest, AfterAScanTheBufferIsFlushedThenTheOwedRead) {
  Add("/t/a.jsonl", claudetx::kMetaOwesWords);
  Intake in = Make();
  claudetx::OwnerSink sink = in.Words().Sink();
  sink.Answer({.SessionID = "live", .ToolUseID = "u1", .Cwd = "/w", .At = kOwedNow, .Question = "Live?"});
  // Holds how many answers were stored when the owed paths were last asked for. The first call
  // flushes one answer, so asking after that flush would have left 1 here and not 0.
  size_t stored_when_asked = 0;
  auto owed = [&] {
    stored_when_asked = reg_->OwnerWords().OwnerAnswers(Time{}).value().size();
    return Owed();
  };
  in.AfterScanOwnerWords(kOwedNow, owed, nullptr);
  EXPECT_EQ(stored_when_asked, 0u);  // not asked without the files
  EXPECT_EQ(reg_->OwnerWords().OwnerAnswers(Time{}).value().size(), 1u);
  EXPECT_TRUE(reads_.empty());
  OwedFiles files = Files();
  sink.Answer({.SessionID = "live", .ToolUseID = "u2", .Cwd = "/w", .At = kOwedNow, .Question = "Again?"});
  // By the time the paths are asked for, both live answers are stored, which gives 2; the answer
  // from a.jsonl is recorded afterwards and makes 3.
  in.AfterScanOwnerWords(kOwedNow, owed, &files);
  EXPECT_EQ(stored_when_asked, 2u);  // the flush came first
  EXPECT_EQ(reads_.size(), 1u);
  EXPECT_TRUE(Owed().empty());
  EXPECT_EQ(reg_->OwnerWords().OwnerAnswers(Time{}).value().size(), 3u);
}

TEST_F(OwedTest, AFirstLargeFileIsReadAndTheNextWaits) {
  // At 100 MiB this file alone exceeds the 64 MiB bound, yet it is read because it comes first;
  // otherwise it would stay owed on every scan. It uses up the call's bytes, so even the 10-byte
  // file waits for the next one.
  Add("/t/big.jsonl", claudetx::kMetaOwesWords, int64_t{100} << 20);
  Add("/t/small.jsonl", claudetx::kMetaOwesWords, 10);
  Intake in = Make();
  in.ReadOwedOwnerWords(Owed(), Files(), kOwedNow);
  EXPECT_EQ(Owed(), std::vector<std::string>{"/t/small.jsonl"});
  in.ReadOwedOwnerWords(Owed(), Files(), kOwedNow);
  EXPECT_TRUE(Owed().empty());
}

// An options-only file is worth reading only when its session has a stored answer still lacking
// options. Here that is sess-a alone, yet both files stop being owed.
TEST_F(OwedTest, OptionsOnlyFilesNoSessionAwaitsAreSettledUnread) {
  // sess-a has a stored answer without options; sess-b's has them.
  ASSERT_TRUE(reg_->OwnerWords().AddOwnerAnswers({{.SessionID = "sess-a", .ToolUseID = "t", .RepoKnown = true},
                                     {.SessionID = "sess-b", .ToolUseID = "t", .RepoKnown = true,
                                      .Offered = {{.Label = "A"}}}}));
  Add("/t/sess-a.jsonl", claudetx::kMetaOwesOptions, 100, "sess-a");
  Add("/t/sess-b.jsonl", claudetx::kMetaOwesOptions, 100, "sess-b");
  Make().ReadOwedOwnerWords(Owed(), Files(), kOwedNow);
  EXPECT_TRUE(Owed().empty());
  EXPECT_EQ(reads_, (std::map<std::string, int>{{"/t/sess-a.jsonl", 1}}));
}

TEST_F(OwedTest, FailuresLeaveTheFilesOwed) {
  Add("/t/words.jsonl", claudetx::kMetaOwesWords);
  Add("/t/options.jsonl", claudetx::kMetaOwesOptions);
  // This failure holds back only the options file. The words file is still read, and then meets
  // the second failure when its answer is recorded.
  calls_.sessionsAwaitingOptions = []() -> Result<std::set<std::string>> {
    return std::unexpected(Error("registry: reading the sessions awaiting their answers' options: locked"));
  };
  calls_.addOwnerAnswers = [](const std::vector<registry::OwnerAnswerRow>&) -> Status {
    return std::unexpected(Error("refused"));
  };
  LogCapture log;
  Make().ReadOwedOwnerWords(Owed(), Files(), kOwedNow);
  EXPECT_TRUE(log.Contains(
      "scratchpad: registry: reading the sessions awaiting their answers' options: locked; the "
      "files owing only their answers' options wait for a later scan"));
  // The count is 1 because the options file was never read and so had nothing to record.
  EXPECT_TRUE(log.Contains("scratchpad: the owner's words in 1 files could not be recorded "
                           "(refused, <nil>); read again on a later scan"));
  EXPECT_EQ(Owed(), (std::vector<std::string>{"/t/words.jsonl", "/t/options.jsonl"}));
  // Uses count because indexing the map would insert the missing path.
  EXPECT_EQ(reads_.count("/t/options.jsonl"), 0u);
}

}  // namespace
}  // namespace kesh::ownerwords
