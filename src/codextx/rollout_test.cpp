/*
 * Tests the rollout scanner on real files in a temporary folder. Small builders produce JSON
 * lines, the fixture writes a main and a sub-agent rollout from them, and the tests scan, append,
 * cut or backfill these and compare the resulting FileState. A Status is true on success, so
 * EXPECT_TRUE(r.Err) means that no error occurred, whereas a Listing's Err is an optional that is
 * set on failure. The expected samples depend on the exact numbers and order in MainLines, so a
 * change there must be carried into the tests that use it.
 */
#include "codextx/rollout.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "base/time.h"
#include "testing/recording_fs.h"
#include "testing/temp_dir.h"

namespace kesh::codextx {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;
using txindex::FileState;
using txindex::Sample;

// Dereferences the result unchecked, so pass only timestamps that parse.
Time T(const char* s) { return *ParseRFC3339(s); }

// Both ids have five dash-separated parts, so sessionID gets them back whole from the file names
// built below.
constexpr const char* kMainID = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr const char* kChildID = "0199a1b2-ffff-7e5f-8a9b-0c1d2e3f4a60";

// Ends every line with a newline, the last one too; the tail reader leaves an unfinished last line
// for a later scan.
std::string Lines(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

// The total_token_usage numbers are decoys: a sample showing 99999 or 9999 was taken from the
// running total instead of last_token_usage. The cache write count is fixed at 7, which is why
// each expected sample ends in 7. The extra text lands inside the payload, after info is closed.
std::string TokenCount(const std::string& ts, int64_t input, int64_t cached, int64_t output,
                       int64_t total, const std::string& extra = "") {
  return R"({"timestamp":")" + ts +
         R"(","type":"event_msg","payload":{"type":"token_count","info":{"total_token_usage":)"
         R"({"input_tokens":99999,"cached_input_tokens":0,"output_tokens":9999,"total_tokens":1},)"
         R"("last_token_usage":{"input_tokens":)" +
         std::to_string(input) + R"(,"cached_input_tokens":)" + std::to_string(cached) +
         R"(,"cache_write_input_tokens":7,"output_tokens":)" + std::to_string(output) +
         R"(,"reasoning_output_tokens":3,"total_tokens":)" + std::to_string(total) + "}}" + extra +
         "}}";
}

std::string TurnContext(const std::string& ts, const std::string& model) {
  return R"({"timestamp":")" + ts +
         R"(","type":"turn_context","payload":{"cwd":"/w/elsewhere","approval_policy":"on-request",)"
         R"("model":")" +
         model + R"(","effort":"medium"}})";
}

// A main session: meta, two counts before the first model, a count with
// more cached than fresh input, an empty count, broken lines, a model change.
std::vector<std::string> MainLines() {
  // Four of these lines become samples. The user message only quotes token_count in its text, the
  // count with null info has nothing to add, and the all-zero count is dropped. The cut record and
  // the count timed "yesterday" each raise Unparsed by one. The count at 09:00:07.5+01:00 tests
  // the zone offset, as it is 08:00:07.5 in UTC.
  return {
      std::string(R"({"timestamp":"2026-03-01T09:00:00.123Z","type":"session_meta","payload":{"id":")") +
          kMainID +
          R"(","timestamp":"2026-03-01T09:00:00.100Z","cwd":"/w/app","originator":"codex_cli_rs",)"
          R"("cli_version":"0.50.0","source":"cli","model_provider":"openai"}})",
      R"({"timestamp":"2026-03-01T09:00:01Z","type":"response_item","payload":{"type":"message",)"
      R"("role":"user","content":[{"type":"input_text","text":"fix the \"token_count\" parser"}]}})",
      TokenCount("2026-03-01T09:00:05Z", 1200, 200, 50, 1250),
      R"({"timestamp":"2026-03-01T09:00:06Z","type":"event_msg","payload":{"type":"token_count","info":null}})",
      TokenCount("2026-03-01T09:00:07.5+01:00", 300, 0, 20, 320),
      TurnContext("2026-03-01T09:00:08Z", "gpt-5-codex"),
      TokenCount("2026-03-01T09:00:09Z", 100, 400, 10, 510),
      TokenCount("2026-03-01T09:00:10Z", 0, 0, 0, 0),
      R"({"timestamp":"2026-03-01T09:00:11Z","type":"event_msg","payload":{"type":"token_count",)",
      TokenCount("yesterday", 5, 0, 5, 10),
      TurnContext("2026-03-01T09:00:12Z", "gpt-5"),
      TokenCount("2026-03-01T09:00:13Z", 40, 10, 4, 44),
  };
}

// A sub-agent spawned by the main session; its model comes from thread
// settings.
std::vector<std::string> ChildLines() {
  // The meta holds the child's own id and, under thread_spawn, the parent's. No turn context
  // follows, so the model can come only from the thread_settings_applied event.
  return {
      std::string(R"({"timestamp":"2026-03-01T09:10:00Z","type":"session_meta","payload":{"id":")") +
          kChildID + R"(","cwd":"/w/app/sub","source":{"subagent":{"thread_spawn":{)"
                     R"("parent_thread_id":")" +
          kMainID +
          R"(","depth":1,"agent_path":"/root/reviewer","agent_role":"reviewer"}}},)"
          R"("subagent_history_start_ordinal":3}})",
      R"({"timestamp":"2026-03-01T09:10:01Z","type":"event_msg","payload":{"type":"thread_settings_applied",)"
      R"("thread_settings":{"model":"gpt-5-mini","effort":"low"}}})",
      TokenCount("2026-03-01T09:10:02Z", 10, 0, 2, 12),
  };
}

// Gives each test its own sessions folder with both rollouts already written, and a scanner
// limited to that folder. The scanner's open hook counts in opens_, which sees the opens of
// HeadMeta and Backfill but not those of Scan.
class RolloutTest : public ::testing::Test {
 protected:
  RolloutTest()
      : root_(dir_.Sub("sessions")),
        scanner_(txread::Roots({root_}), [this](const std::string& p) {
          ++opens_;
          return txread::Roots({root_}).Open(p);
        }) {
    main_ = root_ + "/2026/03/01/rollout-2026-03-01T09-00-00-" + kMainID + ".jsonl";
    child_ = root_ + "/2026/03/01/rollout-2026-03-01T09-10-00-" + kChildID + ".jsonl";
    WriteFile(main_, Lines(MainLines()));
    WriteFile(child_, Lines(ChildLines()));
  }

  // Scans from a fresh state, thus from offset 0. A failed scan is reported but does not stop the
  // test, and the state is returned as it stands.
  FileState ScanPath(const std::string& p, int64_t* added = nullptr) {
    FileState st;
    st.Path = p;
    ScanResult r = scanner_.Scan(st);
    EXPECT_TRUE(r.Err) << r.Err.error().text();
    if (added != nullptr) *added = r.Added;
    return st;
  }

  // The order matters, as members are built in the order declared: root_ is made from dir_, and
  // scanner_ takes root_ and a lambda that uses root_ and opens_.
  TempDir dir_;
  std::string root_;
  int opens_ = 0;
  Scanner scanner_;
  std::string main_, child_;
};

void ExpectSamples(const std::vector<Sample>& got, const std::vector<Sample>& want) {
  // Stops this helper before want is indexed past its end. It does not stop the calling test,
  // which runs on after the failure.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].Runtime, want[i].Runtime);
    EXPECT_EQ(got[i].Model, want[i].Model);
    EXPECT_EQ(got[i].Session, want[i].Session);
    EXPECT_EQ(got[i].At, want[i].At);
    // Compared as one list, so a failure prints all four counts together.
    EXPECT_EQ(std::vector<int64_t>({got[i].Input, got[i].Output, got[i].CacheRead, got[i].CacheWrite}),
              std::vector<int64_t>({want[i].Input, want[i].Output, want[i].CacheRead,
                                    want[i].CacheWrite}));
  }
}

TEST(RolloutNames, MatchAndTheSessionIDOfAName) {
  struct Case {
    std::string path;
    bool match;
    std::string id;
  };
  // The id is worked out even for names that Match refuses. With ".bak" at the end the suffix is
  // not there to trim, so ".jsonl.bak" stays in the id. A "rollout-" on the folder does not count,
  // and the prefix is case-sensitive. "-a-b-c-d" splits into an empty part and four letters, which
  // join back to the same text.
  const std::vector<Case> cases = {
      {"/s/2026/03/01/rollout-2026-03-01T09-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl", true,
       "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b"},
      {"rollout-a-b-c-d.jsonl", true, "a-b-c-d"},  // four parts: the whole rest
      {"rollout-x.jsonl", true, "x"},
      {"rollout--a-b-c-d.jsonl", true, "-a-b-c-d"},  // five parts, the first empty
      {"/s/rollout-1.jsonl.bak", false, "1.jsonl.bak"},
      {"/s/rollout-dir/session.jsonl", false, "session"},
      {"/s/Rollout-1.jsonl", false, "Rollout-1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(Match(c.path), c.match);
    EXPECT_EQ(sessionID(c.path), c.id);
  }
}

TEST_F(RolloutTest, MainRolloutFoldsIntoItsState) {
  int64_t added = 0;
  const FileState st = ScanPath(main_, &added);
  EXPECT_EQ(added, 4);
  EXPECT_EQ(st.SessionID, kMainID);
  EXPECT_EQ(st.ThreadID, "");
  EXPECT_EQ(st.ThreadType, "");
  EXPECT_EQ(st.Cwd, "/w/app");  // a turn context's folder is not the session's
  // The time of the record (.123), not the one inside its payload (.100).
  EXPECT_EQ(st.FirstAt, T("2026-03-01T09:00:00.123Z"));
  EXPECT_EQ(st.Model, "gpt-5");
  EXPECT_EQ(st.LastModel, "gpt-5");
  EXPECT_EQ(st.Unparsed, 2);  // the cut line and the count without a time
  // Scan leaves the meta version alone; only a backfill stamps it.
  EXPECT_EQ(st.MetaVersion, 0);
  EXPECT_EQ(st.Offset, static_cast<int64_t>(ReadFile(main_).size()));
  // The first two counts come before any model and are filled in by the first one, gpt-5-codex.
  // Fresh input is input less cached: 1200 - 200 = 1000, 300 - 0 = 300, 100 - 400 held at 0, and
  // 40 - 10 = 30. Only the last count follows the change to gpt-5.
  ExpectSamples(st.Samples,
                {
                    {"codex", "gpt-5-codex", kMainID, T("2026-03-01T09:00:05Z"), 1000, 50, 200, 7},
                    {"codex", "gpt-5-codex", kMainID, T("2026-03-01T08:00:07.5Z"), 300, 20, 0, 7},
                    {"codex", "gpt-5-codex", kMainID, T("2026-03-01T09:00:09Z"), 0, 10, 400, 7},
                    {"codex", "gpt-5", kMainID, T("2026-03-01T09:00:13Z"), 30, 4, 10, 7},
                });
}

TEST_F(RolloutTest, SubAgentTakesItsParentsSessionAndItsOwnThread) {
  const FileState st = ScanPath(child_);
  // The parent's id becomes the session and the child's own id the thread, so both rollouts fall
  // under one session.
  EXPECT_EQ(st.SessionID, kMainID);
  EXPECT_EQ(st.ThreadID, kChildID);
  EXPECT_EQ(st.ThreadType, "reviewer");
  EXPECT_EQ(st.ThreadPath, "/root/reviewer");
  EXPECT_EQ(st.ThreadStartOrdinal, 3);
  EXPECT_EQ(st.Cwd, "/w/app/sub");
  EXPECT_EQ(st.FirstAt, T("2026-03-01T09:10:00Z"));
  EXPECT_EQ(st.Model, "gpt-5-mini");
  // A sample names the rollout's own session, from its file name.
  ExpectSamples(st.Samples,
                {{"codex", "gpt-5-mini", kChildID, T("2026-03-01T09:10:02Z"), 10, 2, 0, 7}});
}

TEST_F(RolloutTest, AppendedTokenCountAddsExactlyOneSample) {
  FileState st = ScanPath(main_);
  ASSERT_EQ(st.Samples.size(), 4u);
  const std::string next = TokenCount("2026-03-01T09:01:00Z", 8, 0, 1, 9);
  {
    std::ofstream out(main_, std::ios::app | std::ios::binary);
    // Forty characters without a newline: the fragment must not reach ScanLine, where it would
    // fail to decode and raise Unparsed from 2 to 3.
    out << next << "\n" << next.substr(0, 40);  // the second is not finished yet
  }
  ScanResult r = scanner_.Scan(st);
  ASSERT_TRUE(r.Err) << r.Err.error().text();
  EXPECT_EQ(r.Added, 1);
  ASSERT_EQ(st.Samples.size(), 5u);
  EXPECT_EQ(st.Samples[4].At, T("2026-03-01T09:01:00Z"));
  // No model line was appended; gpt-5 comes from the LastModel that the first scan left in the
  // state.
  EXPECT_EQ(st.Samples[4].Model, "gpt-5");
  EXPECT_EQ(st.Unparsed, 2);
}

TEST_F(RolloutTest, FirstModelFillsEarlierSamplesOnly) {
  const std::string p = root_ + "/2026/03/02/rollout-2026-03-02T10-00-00-a-b-c-d-e.jsonl";
  WriteFile(p, Lines({TokenCount("2026-03-02T10:00:01Z", 5, 0, 1, 6),
                      TokenCount("2026-03-02T10:00:02Z", 6, 0, 1, 7)}));
  FileState st = ScanPath(p);
  ASSERT_EQ(st.Samples.size(), 2u);
  EXPECT_EQ(st.Samples[0].Model, "");
  EXPECT_EQ(st.Samples[1].Model, "");
  // There is no meta line, and Scan does not fall back to the file name for the state's session.
  // The samples do carry the name's id, as checked below.
  EXPECT_EQ(st.SessionID, "");
  // A copy taken before the model is known. The last check here would fail if FillModel wrote into
  // a list shared with this copy instead of replacing it.
  const FileState before = st;
  {
    std::ofstream out(p, std::ios::app | std::ios::binary);
    out << TurnContext("2026-03-02T10:00:03Z", "gpt-5-codex") << "\n"
        << TokenCount("2026-03-02T10:00:04Z", 7, 0, 1, 8) << "\n"
        << TurnContext("2026-03-02T10:00:05Z", "o3") << "\n";
  }
  ScanResult r = scanner_.Scan(st);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Added, 1);
  ASSERT_EQ(st.Samples.size(), 3u);
  // The first two samples are filled by gpt-5-codex and the third is added under it. The later o3
  // moves the state's Model but rewrites no sample.
  for (const Sample& s : st.Samples) EXPECT_EQ(s.Model, "gpt-5-codex");
  EXPECT_EQ(st.Model, "o3");
  EXPECT_EQ(st.Samples[0].Session, "a-b-c-d-e");
  // The state the first scan left is not changed through the new one.
  EXPECT_EQ(before.Samples[0].Model, "");
}

TEST_F(RolloutTest, MetaLines) {
  struct Case {
    std::string name, line;
    std::string session, thread, cwd;
  };
  // The name would give the id "meta-x". It shows up in no case, so every session id seen here
  // came from the line itself.
  const std::string p = root_ + "/2026/03/03/rollout-meta-x.jsonl";
  // Each case is a whole one-line rollout. A thread id is expected only when the line names both a
  // parent and a different id of its own; then the parent becomes the session. The sub-agent case
  // spells its key "SubAgent", which must be read like "subagent".
  const std::vector<Case> cases = {
      {"session_id is preferred to id",
       R"({"type":"session_meta","payload":{"session_id":"s1","id":"i1","cwd":"/a"}})", "s1", "",
       "/a"},
      {"an untyped payload is read whatever the record's type",
       R"({"type":"other","payload":{"id":"i2","note":"session_meta"}})", "i2", "", ""},
      {"a typed payload in another record is passed over",
       R"({"type":"response_item","payload":{"type":"function_call_output","output":"session_meta","id":"i3"}})",
       "", "", ""},
      {"a parent equal to the rollout's own id leaves it a main session",
       R"({"type":"session_meta","payload":{"id":"i4","source":{"subagent":{"thread_spawn":{"parent_thread_id":"i4"}}}}})",
       "i4", "", ""},
      {"a source of another shape is a main session",
       R"({"type":"session_meta","payload":{"id":"i5","source":{"subagent":"review"}}})", "i5", "",
       ""},
      {"a sub-agent without an id of its own is a main session",
       R"({"type":"session_meta","payload":{"session_id":"s6","source":{"subagent":{"thread_spawn":{"parent_thread_id":"p6"}}}}})",
       "s6", "", ""},
      {"a sub-agent", R"({"type":"session_meta","payload":{"id":"i7","source":{"SubAgent":{"thread_spawn":{"parent_thread_id":"p7"}}}}})",
       "p7", "i7", ""},
      {"a meta line that does not decode is ignored",
       R"({"type":"session_meta","payload":{"id":"i8","cwd":5}})", "", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Overwrites the same path each time; this works because ScanPath starts every case with a new
    // state.
    WriteFile(p, c.line + "\n");
    const FileState st = ScanPath(p);
    EXPECT_EQ(st.SessionID, c.session);
    EXPECT_EQ(st.ThreadID, c.thread);
    EXPECT_EQ(st.Cwd, c.cwd);
    EXPECT_EQ(st.Unparsed, 0);
  }
}

// Any cut of a rollout, scanned and then scanned again once whole, ends in
// the state of one whole scan.
TEST_F(RolloutTest, EveryCutThenTheRestEqualsOneScan) {
  const FileState whole = ScanPath(main_);
  const std::string text = ReadFile(main_);
  // The name carries the main id again, since the samples take their session from it and are
  // compared with those of the whole scan.
  const std::string p = root_ + "/2026/03/04/rollout-2026-03-04T00-00-00-" + kMainID + ".jsonl";
  // Cuts at 0, 7, 14 and so on, so they fall at many places within lines. Cut 0 leaves an empty
  // file, which must scan without error.
  for (size_t cut = 0; cut <= text.size(); cut += 7) {
    SCOPED_TRACE(cut);
    WriteFile(p, text.substr(0, cut));
    FileState st;
    st.Path = p;
    ASSERT_TRUE(scanner_.Scan(st).Err);
    EXPECT_LE(st.Samples.size(), whole.Samples.size());
    {
      std::ofstream out(p, std::ios::app | std::ios::binary);
      out << text.substr(cut);
    }
    ASSERT_TRUE(scanner_.Scan(st).Err);
    EXPECT_EQ(st.SessionID, whole.SessionID);
    EXPECT_EQ(st.Model, whole.Model);
    // A line cut in two must be handled once, when whole. Counting its first half as unparsed
    // would give 3 here instead of 2.
    EXPECT_EQ(st.Unparsed, whole.Unparsed);
    EXPECT_EQ(st.Offset, whole.Offset);
    ExpectSamples(st.Samples, whole.Samples);
  }
}

TEST_F(RolloutTest, ScanReadsOnlyRegularFilesInsideTheRoot) {
  const std::string outside = dir_.Sub("elsewhere/rollout-x-a-b-c-d.jsonl");
  // The target is a valid rollout, so the link is refused for where it leads and not for what it
  // holds.
  WriteFile(outside, Lines(MainLines()));
  const std::string link = root_ + "/2026/03/01/rollout-link-a-b-c-d.jsonl";
  ASSERT_EQ(::symlink(outside.c_str(), link.c_str()), 0);
  const std::string fifo = root_ + "/2026/03/01/rollout-fifo-a-b-c-d.jsonl";
  // A plain blocking open of a FIFO for reading waits for a writer. There is none here, so a
  // scanner that opened it that way would hang this test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& p : {link, fifo}) {
    SCOPED_TRACE(p);
    FileState st;
    st.Path = p;
    ScanResult r = scanner_.Scan(st);
    ASSERT_FALSE(r.Err);
    EXPECT_EQ(r.Added, 0);
    // The refusal comes before any line is read, so the state stays as it was.
    EXPECT_EQ(st.SessionID, "");
    EXPECT_EQ(st.Offset, 0);
  }
  FileState st;
  st.Path = link;
  ScanResult r = scanner_.Scan(st);
  EXPECT_EQ(r.Err.error().code(), Code::kPermissionDenied);
  EXPECT_NE(r.Err.error().text().find("not inside a transcript folder"), std::string::npos);
}

TEST(RolloutFiles, NewestFirstAndTheIncompleteList) {
  TempDir dir;
  const std::string root = dir.Sub("sessions");
  const std::vector<std::string> names = {
      "2025/12/31/rollout-2025-12-31T23-59-59-a.jsonl",
      "2026/01/02/rollout-2026-01-02T08-00-00-b.jsonl",
      "2026/01/02/rollout-2026-01-02T09-00-00-c.jsonl",
      "2026/01/10/rollout-2026-01-10T00-00-00-d.jsonl",
  };
  // The content is irrelevant, as Files judges by name and by whether an entry is a folder.
  for (const std::string& n : names) WriteFile(root + "/" + n, "{}\n");
  // Each of the next three fails one condition: no "rollout-" prefix, the wrong suffix, and a
  // folder with a fitting name, which is walked into and not listed.
  WriteFile(root + "/2026/01/10/notes.jsonl", "{}\n");
  WriteFile(root + "/2026/01/10/rollout-e.json", "{}\n");
  std::filesystem::create_directories(root + "/2026/01/11/rollout-f.jsonl");  // a folder

  Listing l = Files(root);
  EXPECT_FALSE(l.Err.has_value());
  EXPECT_EQ(l.Paths, (std::vector<std::string>{root + "/" + names[3], root + "/" + names[2],
                                               root + "/" + names[1], root + "/" + names[0]}));

  testing::RecordingFileSystem fsys;
  // Failing the month folder hides three rollouts in two day folders but counts as one subtree,
  // since the walk never gets below it. The 2025 rollout is still listed.
  fsys.FailOn(testing::RecordingFileSystem::Step::kList, root + "/2026/01",
              Error(Code::kPermissionDenied, "open " + root + "/2026/01: permission denied"));
  l = Files(root, &fsys);
  EXPECT_EQ(l.Paths, std::vector<std::string>{root + "/" + names[0]});
  ASSERT_TRUE(l.Err.has_value());
  EXPECT_EQ(l.Err->text(), "1 subtree(s) could not be read; the list is incomplete");

  // A missing root fails at Stat, before any walk, and is reported as one unreadable subtree.
  l = Files(dir.Sub("missing"));
  EXPECT_TRUE(l.Paths.empty());
  ASSERT_TRUE(l.Err.has_value());
  EXPECT_EQ(l.Err->text(), "1 subtree(s) could not be read; the list is incomplete");
}

TEST_F(RolloutTest, BackfillStampsVersionsTenToTwelveWithoutOpening) {
  for (int64_t v : {10, 11, 12}) {
    SCOPED_TRACE(v);
    FileState st;
    st.Path = main_;
    st.MetaVersion = v;
    scanner_.Backfill(st);
    EXPECT_EQ(st.MetaVersion, kMetaCurrent);
    EXPECT_FALSE(st.MetaTried);
    // The file does hold a session id, so an empty one here shows that nothing was read, as do
    // MetaTried and the open count.
    EXPECT_EQ(st.SessionID, "");
  }
  EXPECT_EQ(opens_, 0);
  EXPECT_TRUE(NeedsNoRead(11));
  EXPECT_FALSE(NeedsNoRead(9));
  // The current version is outside the range as well, so Backfill on a state already at 13 reads
  // the file again.
  EXPECT_FALSE(NeedsNoRead(13));
}

TEST_F(RolloutTest, BackfillReadsAnOlderStateFromTheHeadAndTail) {
  FileState st;
  st.Path = main_;
  st.MetaVersion = 9;
  scanner_.Backfill(st);
  // The head and the tail are both read through the one open file.
  EXPECT_EQ(opens_, 1);
  EXPECT_EQ(st.MetaVersion, kMetaCurrent);
  EXPECT_TRUE(st.MetaTried);
  EXPECT_EQ(st.SessionID, kMainID);
  EXPECT_EQ(st.Cwd, "/w/app");
  EXPECT_EQ(st.FirstAt, T("2026-03-01T09:00:00.123Z"));
  // The file is far smaller than either window, so both hold the whole of it. Searching the tail
  // from its end meets gpt-5 before the earlier gpt-5-codex.
  EXPECT_EQ(st.Model, "gpt-5");  // the tail's last model
  EXPECT_EQ(st.LastModel, "gpt-5");
  EXPECT_TRUE(st.Samples.empty());

  // The meta version is left at its default of 0, which also calls for a read.
  FileState child;
  child.Path = child_;
  scanner_.Backfill(child);
  EXPECT_EQ(child.SessionID, kMainID);
  EXPECT_EQ(child.ThreadID, kChildID);
  EXPECT_EQ(child.Model, "gpt-5-mini");
}

TEST_F(RolloutTest, BackfillTakesTheHeadModelAndTheNamesSession) {
  // The only model lies in the head; the tail's 256 KiB are filler.
  const std::string p = root_ + "/2026/03/05/rollout-2026-03-05T00-00-00-h-e-a-d-1.jsonl";
  std::vector<std::string> lines = {TurnContext("2026-03-05T00:00:01Z", "gpt-head")};
  const std::string filler =
      R"({"type":"response_item","payload":{"type":"message","content":")" + std::string(1000, 'x') +
      R"("}})";
  // 300 lines of over 1000 bytes exceed 300,000 bytes, more than the tail's 262,144, so the first
  // line lies outside the tail and its model can be found only in the head.
  for (int i = 0; i < 300; ++i) lines.push_back(filler);
  WriteFile(p, Lines(lines));
  FileState st;
  st.Path = p;
  scanner_.Backfill(st);
  EXPECT_EQ(st.Model, "gpt-head");
  EXPECT_EQ(st.SessionID, "h-e-a-d-1");  // no meta line: the name's id

  // A model already known is kept; an unreadable rollout is still stamped.
  FileState kept;
  kept.Path = p;
  kept.Model = "known";
  scanner_.Backfill(kept);
  EXPECT_EQ(kept.Model, "known");
  FileState gone;
  gone.Path = root_ + "/2026/03/05/rollout-gone.jsonl";
  gone.Cwd = "/kept";
  scanner_.Backfill(gone);
  EXPECT_EQ(gone.MetaVersion, kMetaCurrent);
  EXPECT_TRUE(gone.MetaTried);
  EXPECT_EQ(gone.Cwd, "/kept");
  // The failed open returns before the fallback to the file name, so "gone" does not become the
  // session.
  EXPECT_EQ(gone.SessionID, "");
}

TEST_F(RolloutTest, HeadMetaReadsOnlyTheHead) {
  std::optional<FileState> st = scanner_.HeadMeta(child_);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->Path, child_);
  EXPECT_EQ(st->SessionID, kMainID);
  EXPECT_EQ(st->ThreadID, kChildID);
  EXPECT_EQ(st->Model, "");  // the meta alone
  // Still at the start, so a later Scan of this state would read the rollout from its first line.
  EXPECT_EQ(st->Offset, 0);

  // A meta line past the first 128 KiB is not found; a file without one,
  // or that cannot be opened, gives none.
  const std::string late = root_ + "/2026/03/06/rollout-late-a-b-c-d.jsonl";
  // The spaces alone fill the head window, so the meta line starts just beyond it.
  WriteFile(late, std::string(kHeadBytes, ' ') + "\n" + MainLines()[0] + "\n");
  EXPECT_FALSE(scanner_.HeadMeta(late).has_value());
  const std::string none = root_ + "/2026/03/06/rollout-none-a-b-c-d.jsonl";
  WriteFile(none, Lines({TurnContext("2026-03-06T00:00:00Z", "m")}));
  // Without a meta line the name's id is not used, unlike in Backfill.
  EXPECT_FALSE(scanner_.HeadMeta(none).has_value());
  EXPECT_FALSE(scanner_.HeadMeta(root_ + "/missing.jsonl").has_value());

  // A meta line cut by the end of the file still counts.
  const std::string cut = root_ + "/2026/03/06/rollout-cut-a-b-c-d.jsonl";
  // Written without a newline. Scan would wait for the line to be finished, but HeadMeta splits
  // whatever the head holds and decodes the last piece too.
  WriteFile(cut, MainLines()[0]);
  st = scanner_.HeadMeta(cut);
  ASSERT_TRUE(st.has_value());
  EXPECT_EQ(st->SessionID, kMainID);
}

}  // namespace
}  // namespace kesh::codextx
