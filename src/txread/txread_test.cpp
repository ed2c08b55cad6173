#include "txread/txread.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "testing/temp_dir.h"

namespace kesh::txread {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

const std::string kData = KESH_TXREAD_TESTDATA;

// A line's bytes, read back from the file.
std::string LineOf(const TranscriptState& st, const Entry& e) {
  const TranscriptFile* f = st.FileByRank(e.File);
  if (f == nullptr) return "";
  const std::string all = ReadFile(f->Ref.Path);
  if (static_cast<size_t>(e.Offset + e.Length) > all.size()) return "";
  return all.substr(static_cast<size_t>(e.Offset), static_cast<size_t>(e.Length));
}

// The stream in short: "kind[:tool][#tool_use_id][@thread][$]" per event,
// with $ for a usage bearer that has a message id.
std::vector<std::string> Stream(const Transcript& t) {
  std::vector<std::string> out;
  for (const Entry& e : t.Entries()) {
    std::string s(KindName(e.Kind));
    if (!e.Tool.empty()) s += ":" + e.Tool;
    if (!e.ToolUseID.empty()) s += "#" + e.ToolUseID;
    if (!e.Thread.empty()) s += "@" + e.Thread;
    if (e.UsageBearer && !e.MsgID.empty()) s += "$";
    out.push_back(s);
  }
  return out;
}

// What each event renders to: its parsed text, tool call or result.
std::vector<std::string> Rendered(const Transcript& t, std::string_view runtime) {
  return t.View([&](const TranscriptState& st) {
    std::vector<std::string> out;
    for (const Entry* e : st.Events) {
      const Parsed p = Parse(runtime, LineOf(st, *e), e->Block);
      if (p.Tool) {
        out.push_back(p.Tool->Name + " " + p.Tool->Input);
      } else if (p.Result) {
        out.push_back("=> " + p.Result->Output);
      } else {
        out.push_back(p.Text.substr(0, 40));
      }
    }
    return out;
  });
}

class ReaderTest : public ::testing::Test {
 protected:
  ReaderTest() : reader_(Roots({dir_.path()})) {
    fs::copy(kData, dir_.path(), fs::copy_options::recursive);
    main_ = dir_.Sub("claude/sess-1.jsonl");
    sub_ = dir_.Sub("claude/sess-1/subagents/agent-a1.jsonl");
    rollout_ = dir_.Sub("codex/rollout-2026-01-01T10-00-00-c1.jsonl");
  }
  std::vector<FileRef> ClaudeRefs() const {
    return {{0, main_, "claude_code", "", ""}, {0, sub_, "claude_code", "a1", "scan the tree"}};
  }
  static void Append(const std::string& path, const std::string& bytes) {
    std::ofstream(path, std::ios::app | std::ios::binary) << bytes;
  }

  TempDir dir_;
  Reader reader_;
  std::string main_, sub_, rollout_;
};

TEST_F(ReaderTest, ClaudeSessionWithSubAgentMergesIntoOneOrderedStream) {
  auto t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  EXPECT_EQ(Stream(*t), (std::vector<std::string>{
                            "user",
                            "thinking$",
                            "assistant",
                            "tool_call:Bash#tu_1",
                            "tool_call:Task#tu_2",
                            "tool_result#tu_1",
                            "user@a1",
                            "tool_call:Glob#tu_s1@a1$",
                            "tool_result#tu_s1@a1",
                            "tool_result#tu_2",
                            "assistant$",
                            "system:repository_context",
                        }));
  EXPECT_EQ(Rendered(*t, "claude_code"),
            (std::vector<std::string>{"Fix the build", "The build fails in make.", "Looking.",
                                      R"(Bash {"command":"make"})",
                                      R"(Task {"description":"scan the tree"})", "=> ok",
                                      "scan the tree", R"(Glob {"pattern":"**/*"})", "=> a\nb\nc",
                                      "=> Found 3 files.", "Fixed.",
                                      R"({"type":"system","subtype":"turn_duratio)"}));
  t->View([&](const TranscriptState& st) {
    EXPECT_EQ(st.OutOfOrder, 0);
    ASSERT_EQ(st.Files.size(), 2u);
    EXPECT_EQ(st.Files[0].Rank, 0);
    EXPECT_EQ(st.Files[1].Rank, kThreadRank + 1);
    EXPECT_EQ(st.ReadBytes, static_cast<int64_t>(ReadFile(main_).size() + ReadFile(sub_).size()) - 9);
    EXPECT_EQ(st.Events[1]->At - st.Events[0]->At, std::chrono::milliseconds(5250));
  });
}

TEST_F(ReaderTest, CodexRolloutReadsIntoItsStream) {
  auto t = reader_.Load("c1", "codex", {{0, rollout_, "codex", "", ""}});
  EXPECT_EQ(Stream(*t), (std::vector<std::string>{
                            "system:repository_context",
                            "user",
                            "thinking",
                            "tool_call:shell#call_1",
                            "tool_result#call_1",
                            "system",
                            "tool_call:collaboration.apply_patch#call_2",
                            "system:patch_apply",
                            "assistant",
                        }));
  const std::vector<std::string> r = Rendered(*t, "codex");
  EXPECT_EQ(r[3], R"(shell {"command":["ls"]})");
  EXPECT_EQ(r[4], "=> a.txt");
  EXPECT_EQ(r[6], R"(collaboration.apply_patch "*** Begin Patch")");
  EXPECT_EQ(r[7], "Success.");
  EXPECT_EQ(r[8], "Done.");
}

TEST_F(ReaderTest, AppendedLinesAddOnlyNewEvents) {
  auto t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  const std::vector<Entry> before = t->Entries();
  const int64_t read_before = t->View([](const TranscriptState& st) { return st.ReadBytes; });
  // A half-written line is not indexed until its newline arrives.
  const std::string line =
      R"({"type":"assistant","sessionId":"sess-1","timestamp":"2026-01-01T10:00:40Z","message":{"id":"msg_3","content":[{"type":"text","text":"More."}]}})";
  Append(main_, line.substr(0, 50));
  EXPECT_EQ(reader_.Load("sess-1", "claude_code", ClaudeRefs())->Len(), before.size());
  Append(main_, line.substr(50) + "\n   \n");
  t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  const std::vector<Entry> after = t->Entries();
  ASSERT_EQ(after.size(), before.size() + 1);
  for (size_t i = 0; i < before.size(); ++i) {
    EXPECT_EQ(after[i].Offset, before[i].Offset);
    EXPECT_EQ(after[i].Block, before[i].Block);
  }
  EXPECT_EQ(after.back().MsgID, "msg_3");
  EXPECT_EQ(t->View([](const TranscriptState& st) { return st.ReadBytes; }) - read_before,
            static_cast<int64_t>(line.size()));
  // Nothing new: no line is read twice.
  t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  EXPECT_EQ(t->Len(), after.size());
  EXPECT_EQ(t->View([](const TranscriptState& st) { return st.ReadBytes; }) - read_before,
            static_cast<int64_t>(line.size()));
}

TEST_F(ReaderTest, TruncatedAndRewrittenFileServesItsNewContent) {
  reader_.Load("sess-1", "claude_code", ClaudeRefs());
  const std::vector<std::string> sub = {"scan the tree", R"(Glob {"pattern":"**/*"})", "=> a\nb\nc"};
  // Shorter than the offset read: read again from the start.
  WriteFile(main_,
            R"({"type":"user","timestamp":"2026-01-01T11:00:00Z","message":{"content":"new start"}})"
            "\n");
  auto t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  std::vector<std::string> want = sub;
  want.push_back("new start");
  EXPECT_EQ(Rendered(*t, "claude_code"), want);
  // Replaced by another file longer than the offset read: also read again
  // from the start, never from the old offset in the new bytes.
  const std::string text = "replacement file, long enough to pass the old offset";
  const std::string longer = R"({"type":"user","timestamp":"2026-01-01T12:00:00Z","message":{"content":")" +
                             text + "\"}}\n";
  WriteFile(main_ + ".new", longer + longer);
  fs::rename(main_ + ".new", main_);
  t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  want = sub;
  want.push_back(text.substr(0, 40));
  want.push_back(text.substr(0, 40));
  EXPECT_EQ(Rendered(*t, "claude_code"), want);
  // Shrunk to nothing, loaded before anything new arrives: the old entries
  // leave the stream at once, so none is served with bytes of the new file.
  WriteFile(main_, "");
  t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  EXPECT_EQ(Rendered(*t, "claude_code"), sub);
}

TEST_F(ReaderTest, OrderingRules) {
  // A file whose times go back keeps its own order; each step back counts.
  // Records without a time take the previous record's.
  const std::string back = dir_.Sub("claude/back.jsonl");
  WriteFile(back,
            R"({"type":"user","message":{"content":"untimed"}})"
            "\n"
            R"({"type":"user","timestamp":"2026-01-01T10:00:10Z","message":{"content":"a"}})"
            "\n"
            R"({"type":"user","timestamp":"2026-01-01T10:00:05Z","message":{"content":"b"}})"
            "\n"
            R"({"type":"user","message":{"content":"c"}})"
            "\n"
            R"({"type":"user","timestamp":"2026-01-01T10:00:01Z","message":{"content":"d"}})"
            "\n");
  // Two thread files and a main file at the same instant: main first, then
  // the thread file seen first.
  const std::string same = R"({"type":"user","timestamp":"2026-01-01T10:00:10Z","message":{"content":"x"}})"
                           "\n";
  const std::string t1 = dir_.Sub("claude/t1.jsonl"), t2 = dir_.Sub("claude/t2.jsonl");
  WriteFile(t1, same);
  WriteFile(t2, same);
  auto t = reader_.Load("s", "claude_code",
                        {{0, t2, "claude_code", "two", ""}, {0, back, "claude_code", "", ""},
                         {0, t1, "claude_code", "one", ""}});
  EXPECT_EQ(Rendered(*t, "claude_code"),
            (std::vector<std::string>{"untimed", "a", "b", "c", "d", "x", "x"}));
  EXPECT_EQ(Stream(*t), (std::vector<std::string>{"user", "user", "user", "user", "user",
                                                  "user@two", "user@one"}));
  t->View([](const TranscriptState& st) {
    EXPECT_EQ(st.OutOfOrder, 2);
    EXPECT_TRUE(IsZero(st.Events[0]->At));
    EXPECT_EQ(st.Events[3]->At, st.Events[2]->At);  // "c" takes "b"'s time
  });
}

TEST_F(ReaderTest, StartOrdinalBlankLinesAndUsageBearers) {
  const std::string f = dir_.Sub("codex/thread.jsonl");
  const std::string rec = R"({"type":"event_msg","payload":{"type":"user_message","message":"m"}})";
  WriteFile(f, rec + "\n\n  \n" + rec + "\n" + rec + "\n" + rec + "\n");
  auto t = reader_.Load("c", "codex", {{3, f, "codex", "th", ""}});
  EXPECT_EQ(Stream(*t), (std::vector<std::string>{"user@th"}));
  EXPECT_EQ(t->View([](const TranscriptState& st) { return st.ReadBytes; }),
            static_cast<int64_t>(4 * rec.size()));

  // Three records of one message id: only the first in merged order bears
  // usage.
  const std::string g = dir_.Sub("claude/msg.jsonl");
  auto line = [](const char* at) {
    return std::string(R"({"type":"assistant","timestamp":")") + at +
           R"(","message":{"id":"m","content":[{"type":"text","text":"x"}]}})" + "\n";
  };
  const std::string h = dir_.Sub("claude/msg-thread.jsonl");
  WriteFile(g, line("2026-01-01T10:00:03Z") + line("2026-01-01T10:00:02Z"));
  WriteFile(h, line("2026-01-01T10:00:01Z"));
  t = reader_.Load("m", "claude_code", {{0, g, "claude_code", "", ""}, {0, h, "claude_code", "t", ""}});
  EXPECT_EQ(Stream(*t), (std::vector<std::string>{"assistant@t$", "assistant", "assistant"}));
}

TEST_F(ReaderTest, ChangedReferenceReRanksAndRereadsTheFile) {
  auto t = reader_.Load("sess-1", "claude_code", {{0, sub_, "claude_code", "", ""}});
  EXPECT_EQ(t->View([](const TranscriptState& st) { return st.Files[0].Rank; }), 0);
  const std::string first = Stream(*t).front();
  EXPECT_EQ(first, "user@a1");  // the record's own agentId names the thread
  t = reader_.Load("sess-1", "claude_code", {{0, sub_, "claude_code", "a1", "brief"}});
  t->View([](const TranscriptState& st) {
    EXPECT_EQ(st.Files[0].Rank, kThreadRank);
    EXPECT_EQ(st.Files[0].Ref.Brief, "brief");
    EXPECT_EQ(st.Events.size(), 3u);
    EXPECT_EQ(st.Events[0]->File, kThreadRank);
  });
}

TEST_F(ReaderTest, UnreadableFilesKeepTheirEventsAndSayWhy) {
  auto t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  ASSERT_EQ(t->Len(), 12u);
  fs::remove(sub_);
  t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  EXPECT_EQ(t->Len(), 12u);
  t->View([&](const TranscriptState& st) {
    EXPECT_FALSE(st.Files[1].Readable);
    EXPECT_EQ(st.Files[1].Reason, "stat " + sub_ + ": no such file or directory");
    EXPECT_TRUE(st.Files[0].Readable);
  });
}

TEST_F(ReaderTest, OnlyRegularFilesInsideTheRootsAreRead) {
  TempDir outside;
  const std::string secret = outside.Sub("secret.jsonl");
  WriteFile(secret, R"({"type":"user","message":{"content":"secret"}})" "\n");
  const std::string link = dir_.Sub("claude/link.jsonl");
  fs::create_symlink(secret, link);
  const std::string fifo = dir_.Sub("claude/fifo.jsonl");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string inner = dir_.Sub("claude/inner.jsonl");
  fs::create_symlink(main_, inner);  // a link that stays inside is fine

  struct Case {
    std::string path;
    std::string reason;
  };
  const std::vector<Case> cases = {
      {secret, "read " + secret + ": not inside a transcript folder"},
      {link, "read " + link + ": not inside a transcript folder"},
      {fifo, "read " + fifo + ": not a regular file"},
      {inner, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path);
    auto t = reader_.Load(c.path, "claude_code", {{0, c.path, "claude_code", "", ""}});
    t->View([&](const TranscriptState& st) {
      EXPECT_EQ(st.Files[0].Reason, c.reason);
      EXPECT_EQ(st.Files[0].Readable, c.reason.empty());
      EXPECT_EQ(st.Events.empty(), !c.reason.empty());
    });
  }
  Reader small(Roots({dir_.path()}, 100));
  auto t = small.Load("sess-1", "claude_code", {{0, main_, "claude_code", "", ""}});
  t->View([&](const TranscriptState& st) {
    EXPECT_EQ(st.Files[0].Reason, "read " + main_ + ": larger than 100 bytes");
  });
  Reader none;
  t = none.Load("sess-1", "claude_code", {{0, main_, "claude_code", "", ""}});
  EXPECT_EQ(t->Len(), 0u);
}

TEST_F(ReaderTest, ConcurrentLoadsOfOneSessionAndOthersWhileItGrows) {
  const std::string turn =
      R"({"type":"assistant","timestamp":"2026-01-01T10:01:00Z","message":{"id":"m","content":[{"type":"text","text":"x"}]}})"
      "\n";
  constexpr int kAppends = 40;
  std::atomic<bool> done{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&, i] {
      const std::string session = i % 2 == 0 ? "sess-1" : "other-" + std::to_string(i);
      size_t last = 0;
      while (!done) {
        auto t = reader_.Load(session, "claude_code", ClaudeRefs());
        // A view never sees a half-read or half-merged stream.
        t->View([&](const TranscriptState& st) {
          size_t total = 0;
          for (const TranscriptFile& f : st.Files) total += f.Entries.size();
          EXPECT_EQ(total, st.Events.size());
          EXPECT_GE(st.Events.size(), last);
          last = st.Events.size();
        });
        if (i == 3) reader_.Forget(session);
      }
    });
  }
  for (int k = 0; k < kAppends; ++k) Append(main_, turn);
  done = true;
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(reader_.Load("sess-1", "claude_code", ClaudeRefs())->Len(), 12u + kAppends);
}

TEST_F(ReaderTest, ForgetDropsTheCacheButNotTranscriptsHandedOut) {
  auto t = reader_.Load("sess-1", "claude_code", ClaudeRefs());
  reader_.Forget("sess-1");
  EXPECT_EQ(t->Len(), 12u);
  auto again = reader_.Load("sess-1", "claude_code", {});
  EXPECT_NE(again.get(), t.get());
  EXPECT_EQ(again->Len(), 0u);
}

}  // namespace
}  // namespace kesh::txread
