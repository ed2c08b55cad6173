// The flush, the keying and the start-up cleaning over a real registry.db.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "base/log.h"
#include "claudetx/owner.h"
#include "ownerwords/intake.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::ownerwords {
namespace {

// A fixed instant, so that the 30-day limit is measured from here and not from the clock.
const Time kNow = FromUnix(1800000000);

// Runs Intake over a real registry in a temporary directory, with git replaced by a table. Make
// copies calls_, so a test must change calls_ before it; repos_ is looked up through the fixture
// at each call and may change between flushes of the same Intake.
class IntakeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    reg_ = registry::Registry::New(tmp_.Sub("state"));
    calls_ = RealCalls(reg_.get());
    calls_.resolveOwnerRepo = [this](const std::string& folder) {
      ++resolved_[folder];
      auto it = repos_.find(folder);
      // A folder not in the table is neither known nor missing, as when git cannot place it yet,
      // so its rows are stored unknown and the records are not asked.
      return it == repos_.end() ? OwnerRepo{} : it->second;
    };
  }
  Intake Make(std::vector<RecordedFolder> recorded = {}) {
    // An Intake holds a mutex and cannot be moved; returning it as a temporary builds it directly
    // in the caller's variable.
    return Intake(calls_, reg_.get(), [recorded] { return recorded; });
  }
  std::vector<registry::OwnerAnswerRow> Answers() {
    // Goes through a second handle on the same directory, so the tests see what was stored and not
    // what reg_ holds in memory.
    auto reader = registry::Registry::NewReader(tmp_.Sub("state"));
    auto rows = reader->OwnerWords().OwnerAnswers(Time{});
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<registry::OwnerAnswerRow>{});
  }
  std::vector<registry::OwnerStatementRow> Statements() {
    auto reader = registry::Registry::NewReader(tmp_.Sub("state"));
    auto rows = reader->OwnerWords().OwnerStatements(Time{});
    EXPECT_TRUE(rows.has_value());
    return rows.value_or(std::vector<registry::OwnerStatementRow>{});
  }

  // Members are destroyed in reverse order, so reg_ goes before the directory that holds its
  // files.
  testing::TempDir tmp_;
  std::unique_ptr<registry::Registry> reg_;
  Calls calls_;
  std::map<std::string, OwnerRepo> repos_;
  std::map<std::string, int> resolved_;
};

// The session id is the same for every row, which leaves the tool id to tell answers apart. The
// first option has a text and is picked and the second has neither, so mixed-up options would
// show.
claudetx::OwnerAnswer Answer(const std::string& tool, const std::string& cwd) {
  return {.SessionID = "ses", .ToolUseID = tool, .Cwd = cwd, .At = kNow,
          .Question = "Which?", .Labels = {"A"},
          .Offered = {{.Label = "A", .Text = "first", .Picked = true}, {.Label = "B"}}};
}
claudetx::OwnerStatement Statement(const std::string& uuid, const std::string& cwd, Time at) {
  return {.SessionID = "ses", .UUID = uuid, .Cwd = cwd, .At = at, .Words = "do it " + uuid};
}

TEST_F(IntakeTest, FlushStoresAnswersWithOptionsAndRecentStatementsWithTheirRepository) {
  repos_["/w/kesh"] = {.key = "remote:github.com/o/kesh", .known = true};
  Intake in = Make();
  claudetx::OwnerSink sink = in.Words().Sink();
  sink.Answer(Answer("t1", "/w/kesh"));
  sink.Statement(Statement("u1", "/w/kesh", kNow - kHour));
  // One day past the 30 that kStatementsKept allows, so the write leaves it out and u1 alone
  // remains.
  sink.Statement(Statement("old", "/w/kesh", kNow - 31 * 24 * kHour));
  in.FlushOwnerWords(kNow);

  auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].RepoKey, "remote:github.com/o/kesh");
  EXPECT_TRUE(answers[0].RepoKnown);
  ASSERT_EQ(answers[0].Offered.size(), 2u);
  EXPECT_EQ(answers[0].Offered[0].Text, "first");
  EXPECT_TRUE(answers[0].Offered[0].Picked);
  auto statements = Statements();
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_EQ(statements[0].UUID, "u1");
  EXPECT_TRUE(statements[0].RepoKnown);
}

TEST_F(IntakeTest, UnknownFolderIsKeyedOnALaterFlushOnceItsRepositoryIsKnown) {
  Intake in = Make();
  in.Words().Sink().Answer(Answer("t1", "/w/later"));
  in.FlushOwnerWords(kNow);
  ASSERT_EQ(Answers().size(), 1u);
  EXPECT_FALSE(Answers()[0].RepoKnown);

  // The same Intake sees this, since each flush makes a new resolver and the unknown result cached
  // by the first is gone. The first keying left unkeyed_ set, which makes the second one due.
  repos_["/w/later"] = {.key = "remote:github.com/o/later", .known = true};
  in.FlushOwnerWords(kNow);  // nothing new, but a folder stayed unkeyed
  auto answers = Answers();
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_TRUE(answers[0].RepoKnown);
  EXPECT_EQ(answers[0].RepoKey, "remote:github.com/o/later");
}

TEST_F(IntakeTest, FirstFlushAfterAStartKeysWordsLeftUnknownBefore) {
  {
    Intake before = Make();
    before.Words().Sink().Statement(Statement("u1", "/w/plain", kNow));
    before.FlushOwnerWords(kNow);
  }
  repos_["/w/plain"] = {.known = true};  // in no repository: the empty key
  // The unkeyed flag went with the first Intake's buffer. The new buffer has started_ false, so
  // its first flush keys although nothing was captured.
  Intake after = Make();
  after.FlushOwnerWords(kNow);
  auto statements = Statements();
  ASSERT_EQ(statements.size(), 1u);
  EXPECT_TRUE(statements[0].RepoKnown);
  EXPECT_EQ(statements[0].RepoKey, "");
}

// The unkeyed folders found ahead on another thread are those the first
// keying would read: it takes them without reading the table again while
// nothing changed them, and reads again after another connection's change.
TEST_F(IntakeTest, UnkeyedFoldersFoundAheadAreThoseTheFirstKeyingFinds) {
  for (bool changed : {false, true}) {
    SCOPED_TRACE(changed ? "a row added by another connection" : "nothing changed");
    // Each pass has its own directory, so rows of the first cannot count in the second.
    const std::string state = tmp_.Sub(changed ? "changed" : "same");
    reg_ = registry::Registry::New(state);
    calls_ = RealCalls(reg_.get());
    calls_.resolveOwnerRepo = [this](const std::string& folder) {
      auto it = repos_.find(folder);
      return it == repos_.end() ? OwnerRepo{} : it->second;
    };
    // Emptied so that the second pass, too, first stores /w/a and /w/b as unknown.
    repos_.clear();
    {
      Intake before = Make();
      before.Words().Sink().Statement(Statement("u1", "/w/a", kNow));
      before.Words().Sink().Statement(Statement("u2", "/w/b", kNow));
      before.FlushOwnerWords(kNow);
    }
    // A new process: its handle keeps nothing yet.
    reg_ = registry::Registry::New(state);
    // RealCalls keeps a bare pointer to the registry, so the calls are made anew whenever reg_ is
    // replaced.
    calls_ = RealCalls(reg_.get());
    calls_.resolveOwnerRepo = [this](const std::string& folder) {
      auto it = repos_.find(folder);
      return it == repos_.end() ? OwnerRepo{} : it->second;
    };
    // /w/b is left out of the table and must stay unknown, while /w/a can be keyed from now on.
    repos_["/w/a"] = {.key = "remote:o/a", .known = true};
    repos_["/w/c"] = {.key = "remote:o/c", .known = true};
    Intake after = Make();
    // Joined at once: the search runs on another thread but does not overlap the flush.
    std::thread([&] { after.FindUnkeyedAhead(); }).join();
    if (changed) {
      auto other = registry::Registry::New(state);
      // The empty key and false leave the row unkeyed. It is written after the search ahead, so a
      // keying that relied on the earlier result would miss /w/c.
      ASSERT_TRUE(other->OwnerWords().AddOwnerStatements(
          {{"ses", "u3", "", false, "/w/c", "", kNow, "do it u3"}}, Time{}));
    }
    int reads = 0;
    // Set after the search ahead, so that its own reads are not counted.
    reg_->SetStatementTrace([&](std::string_view sql) {
      if (sql.starts_with("SELECT cwd FROM") && sql.find("repo_known = 0") != std::string_view::npos)
        ++reads;
    });
    after.FlushOwnerWords(kNow);
    // The trace refers to reads, which ends with this pass, while reg_ lives on.
    reg_->SetStatementTrace(nullptr);
    // Zero shows that the keying used the folders found ahead; after the other connection's change
    // the matching selects run again, two of them.
    EXPECT_EQ(reads, changed ? 2 : 0);
    auto reader = registry::Registry::NewReader(state);
    auto rows = reader->OwnerWords().OwnerStatements(Time{});
    ASSERT_TRUE(rows.has_value());
    std::map<std::string, std::string> keys;
    // Unknown rows get a word of their own, as an empty key could also mean a folder in no
    // repository.
    for (const registry::OwnerStatementRow& s : *rows) keys[s.Cwd] = s.RepoKnown ? s.RepoKey : "unknown";
    std::map<std::string, std::string> want = {{"/w/a", "remote:o/a"}, {"/w/b", "unknown"}};
    if (changed) want["/w/c"] = "remote:o/c";
    EXPECT_EQ(keys, want);
  }
}

TEST_F(IntakeTest, MissingFolderTakesTheRecordedRepositoryUnlessTwoDisagree) {
  // Missing, not just unknown: that is what sends the resolver to the records.
  repos_["/gone/one"] = {.missing = true};
  repos_["/gone/two"] = {.missing = true};
  int reads = 0;
  // The trailing slash of /gone/one/ is removed by cleaning, so the record matches the answers'
  // folder. The two records for /gone/two name different ids, which takes that folder out.
  std::vector<RecordedFolder> recs = {
      {"session directory", "/gone/one/", {"remote:github.com/o/one"}},
      {"session directory", "/gone/two", {"remote:github.com/o/a"}},
      {"session directory", "/gone/two", {"remote:github.com/o/b"}},
      {"other source", "/gone/three", {"remote:github.com/o/c"}},
  };
  // Built without Make so that the calls for the records can be counted.
  Intake in(calls_, reg_.get(), [&] {
    ++reads;
    return recs;
  });
  claudetx::OwnerSink sink = in.Words().Sink();
  sink.Answer(Answer("t1", "/gone/one"));
  sink.Answer(Answer("t2", "/gone/two"));
  sink.Answer(Answer("t3", "/gone/one"));
  in.FlushOwnerWords(kNow);
  std::map<std::string, registry::OwnerAnswerRow> by_tool;
  // Keyed by tool id, so the test does not depend on the order in which rows come back.
  for (const auto& a : Answers()) by_tool[a.ToolUseID] = a;
  ASSERT_EQ(by_tool.size(), 3u);
  EXPECT_EQ(by_tool["t1"].RepoKey, "remote:github.com/o/one");
  EXPECT_TRUE(by_tool["t1"].RepoKnown);
  EXPECT_TRUE(by_tool["t3"].RepoKnown);
  EXPECT_FALSE(by_tool["t2"].RepoKnown);
  EXPECT_EQ(by_tool["t2"].RepoKey, "");
  // Once per flush: for the rows and again for the keying of what stayed
  // unknown, each answered from one resolver's cache.
  EXPECT_EQ(reads, 1);
  EXPECT_EQ(resolved_["/gone/one"], 1);
  // Asked for twice, by the write and by the keying of the row left unknown, but resolved once.
  EXPECT_EQ(resolved_["/gone/two"], 1);
}

// Whether the two kinds go to the registry apart or in one write, refused
// answers alone wait for the next scan and the typed words are stored.
TEST_F(IntakeTest, RefusedAnswersAloneAreKeptAndStoredOnTheNextScan) {
  for (bool together : {false, true}) {
    SCOPED_TRACE(together);
    if (together) {
      // A registry of its own, with the fixture's calls over it.
      auto resolve = calls_.resolveOwnerRepo;
      // The first pass left t1 and u1 stored, so the directory is removed, with the old handle
      // closed first. The new calls also drop the wrapper that refers to the first pass's locals.
      reg_.reset();
      std::filesystem::remove_all(tmp_.Sub("state"));
      reg_ = registry::Registry::New(tmp_.Sub("state"));
      calls_ = RealCalls(reg_.get());
      calls_.resolveOwnerRepo = resolve;
    }
    repos_["/w"] = {.key = "k", .known = true};
    bool refuse = true;
    const Error refusal("registry: recording owner answers: disk full");
    // A copy taken before the member is replaced; calling the member from the wrapper would call
    // the wrapper itself.
    auto real = calls_.addOwnerAnswers;
    calls_.addOwnerAnswers = [&](const std::vector<registry::OwnerAnswerRow>& rows) -> Status {
      if (refuse) return std::unexpected(refusal);
      return real(rows);
    };
    if (together) {
      auto both = calls_.addOwnerWords;
      calls_.addOwnerWords = [&](const std::vector<registry::OwnerAnswerRow>& answers,
                                 const std::vector<registry::OwnerStatementRow>& statements,
                                 Time keep_since) {
        if (!refuse) return both(answers, statements, keep_since);
        // Refuses one half: the answers get an error while the statements are really stored, so
        // the two statuses differ.
        return registry::OwnerWordsWritten{std::unexpected(refusal),
                                           reg_->OwnerWords().AddOwnerStatements(statements, keep_since)};
      };
    } else {
      // When this is unset, WriteOwnerWords makes the two separate calls even though both kinds
      // are pending.
      calls_.addOwnerWords = nullptr;
    }
    Intake in = Make();
    LogCapture log;
    in.Words().Sink().Answer(Answer("t1", "/w"));
    in.Words().Sink().Statement(Statement("u1", "/w", kNow));
    in.FlushOwnerWords(kNow);
    EXPECT_TRUE(log.Contains(
        "scratchpad: the owner's answers could not be recorded (registry: recording owner answers: "
        "disk full); kept for the next scan"));
    EXPECT_FALSE(log.Contains("typed words could not be recorded"));
    EXPECT_TRUE(Answers().empty());
    EXPECT_EQ(Statements().size(), 1u);

    refuse = false;
    // Just the answer was given back, so this flush writes t1 and the one statement stays as it
    // was.
    in.FlushOwnerWords(kNow);
    EXPECT_EQ(Answers().size(), 1u);
    EXPECT_EQ(Statements().size(), 1u);
  }
}

// Refused typed words wait whole (every field, in order) for the next
// scan, whether they went alone or beside answers.
TEST_F(IntakeTest, RefusedTypedWordsAreKeptWholeAndStoredOnTheNextScan) {
  for (bool with_answer : {false, true}) {
    SCOPED_TRACE(with_answer);
    reg_.reset();
    std::filesystem::remove_all(tmp_.Sub("state"));
    reg_ = registry::Registry::New(tmp_.Sub("state"));
    auto resolve = calls_.resolveOwnerRepo;
    calls_ = RealCalls(reg_.get());
    calls_.resolveOwnerRepo = resolve;
    repos_["/w"] = {.key = "k", .known = true};
    bool refuse = true;
    auto real = calls_.addOwnerStatements;
    calls_.addOwnerStatements = [&](const std::vector<registry::OwnerStatementRow>& rows,
                                    Time keep_since) -> Status {
      if (refuse) return std::unexpected(Error("disk full"));
      return real(rows, keep_since);
    };
    // The refusal sits in addOwnerStatements, which the joint call would pass over; unsetting that
    // call keeps the pass with an answer on this path.
    calls_.addOwnerWords = nullptr;
    Intake in = Make();
    LogCapture log;
    if (with_answer) in.Words().Sink().Answer(Answer("t1", "/w"));
    claudetx::OwnerStatement first = Statement("u1", "/w", kNow);
    // The helper leaves this field empty; it is set here so that its loss on the way into a row
    // and back would show.
    first.Agent = "helper";
    in.Words().Sink().Statement(first);
    in.Words().Sink().Statement(Statement("u2", "/w", kNow + kSecond));
    in.FlushOwnerWords(kNow);
    EXPECT_TRUE(log.Contains(
        "scratchpad: the owner's typed words could not be recorded (disk full); kept for the next "
        "scan"));
    EXPECT_TRUE(Statements().empty());

    refuse = false;
    in.FlushOwnerWords(kNow);
    const std::vector<registry::OwnerStatementRow> want = {
        {.SessionID = "ses", .UUID = "u1", .RepoKey = "k", .RepoKnown = true, .Cwd = "/w",
         .Agent = "helper", .At = kNow, .Words = "do it u1"},
        {.SessionID = "ses", .UUID = "u2", .RepoKey = "k", .RepoKnown = true, .Cwd = "/w",
         .At = kNow + kSecond, .Words = "do it u2"},
    };
    // Compares whole rows in order, so the strings must have survived the move into the refused
    // rows and back.
    EXPECT_EQ(Statements(), want);
  }
}

TEST_F(IntakeTest, RowsBeyondTheCapAreCountedAtTheNextFlush) {
  calls_.addOwnerAnswers = [](const std::vector<registry::OwnerAnswerRow>&) -> Status {
    return std::unexpected(Error("refused"));
  };
  Intake in = Make();
  claudetx::OwnerSink sink = in.Words().Sink();
  // Fills the buffer to exactly kPendingCap, where nothing is cut yet.
  for (size_t i = 0; i < kPendingCap; ++i) sink.Answer(Answer("t" + std::to_string(i), "/w"));
  in.FlushOwnerWords(kNow);  // refused: all 20,000 wait
  // This is row 20,001: the cap cuts the oldest, t0, and counts 1.
  sink.Answer(Answer("one more", "/w"));
  LogCapture log;
  in.FlushOwnerWords(kNow);
  EXPECT_TRUE(log.Contains("scratchpad: 1 of the owner's answers or typed words were dropped "
                           "waiting for the registry"));
}

// The start-up cleaning hands the tables' owner the pasted mark and the
// transcript reader's cleaners, says how many rows changed, and stays quiet
// when nothing changed, when the handle is a reader, or when no owner
// handed a cleaning in.
TEST_F(IntakeTest, StartUpCleaningRunsTheHandedCleanersAndSaysWhatChanged) {
  struct Case {
    std::string name;
    Result<int64_t> answer;
    std::vector<std::string> said;
  };
  // The reader case wraps kErrReadOnly, so the error must be recognised through its wrapping to
  // stay unsaid.
  const std::vector<Case> cases = {
      {"two rows", int64_t{2}, {"scratchpad: pasted text removed from 2 stored rows"}},
      {"none", int64_t{0}, {}},
      {"a reader", Fail(Wrap(Error(registry::kErrReadOnly), "registry: cleaning pasted text")), {}},
      {"a failure", Fail(Error("registry: cleaning pasted text: disk full")),
       {"scratchpad: registry: cleaning pasted text: disk full"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string mark, statement, headline;
    calls_.cleanPastedWords = [&](std::string_view m, const Calls::WordsCleaner& st,
                                  const Calls::WordsCleaner& head) -> Result<int64_t> {
      mark = std::string(m);
      // Function objects cannot be compared with each other, so each cleaner is run on a sample
      // and its result is compared with that of the reader's own function.
      statement = st("look at <pasted_content id=\"2\">x</pasted_content> please");
      headline = head("see <pasted_content id=\"1\">lots</pasted_content>");
      return c.answer;
    };
    LogCapture log;
    Make().CleanPastedWords();
    // Compares the full list of messages, so an empty said means that nothing was logged.
    EXPECT_EQ(log.Messages(), c.said);
    EXPECT_EQ(mark, "<pasted_content id=\"");
    EXPECT_EQ(statement, claudetx::CleanStoredStatement(
                             "look at <pasted_content id=\"2\">x</pasted_content> please"));
    EXPECT_EQ(headline, claudetx::StripPasted("see <pasted_content id=\"1\">lots</pasted_content>"));
  }
  calls_.cleanPastedWords = nullptr;
  LogCapture quiet;
  Make().CleanPastedWords();
  EXPECT_TRUE(quiet.Messages().empty());
}

TEST(OwnerWordsAwaitsOptions, BySessionOrFileName) {
  // s1 is met as a session id and f2 as a file's base name: a file of session s9 is awaited when
  // named f2.jsonl and not when named x.jsonl.
  const std::set<std::string> awaiting = {"s1", "f2"};
  struct Case {
    std::string session, path;
    bool want;
  } cases[] = {
      {"", "/p/x.jsonl", true},
      {"s1", "/p/x.jsonl", true},
      {"s9", "/p/f2.jsonl", true},
      {"s9", "/p/x.jsonl", false},
  };
  for (const Case& c : cases) {
    txindex::FileState st;
    st.SessionID = c.session;
    st.Path = c.path;
    EXPECT_EQ(AwaitsOptions(st, awaiting), c.want) << c.session << " " << c.path;
  }
}

TEST(OwnerWordsResolve, RealFoldersOfGit) {
  testing::TempDir tmp;
  const std::string repo = tmp.Sub("kesh");
  testing::InitRepo(repo);
  // Nothing is fetched; having an origin is enough for a key, which leaves out the URL's scheme
  // and its .git ending.
  testing::Git(repo, {"remote", "add", "origin", "https://github.com/o/kesh.git"});
  // Exists but is in no repository, which gives an empty key that is known; the gone folder below
  // is never made.
  std::filesystem::create_directories(tmp.Sub("plain"));
  EXPECT_EQ(ResolveOwnerRepo(repo),
            (OwnerRepo{.key = "remote:github.com/o/kesh", .known = true}));
  EXPECT_EQ(ResolveOwnerRepo(tmp.Sub("plain")), (OwnerRepo{.known = true}));
  EXPECT_EQ(ResolveOwnerRepo(tmp.Sub("gone")), (OwnerRepo{.missing = true}));
}

}  // namespace
}  // namespace kesh::ownerwords
