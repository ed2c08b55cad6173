// A session's liveness through the real binary: a transcript copied with a
// new file time (a restore, a copy that did not keep times) is as old as
// its records say, and a last event a file's time gave earlier follows the
// records once they are read.

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "base/json_read.h"
#include "base/time.h"
#include "cli/common/testing/e2e_home.h"
#include "registry/ids.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/temp_dir.h"

namespace kesh::cli::restored_transcripts_test {
namespace {

using e2e::Home;
using kesh::testing::WriteFile;

// A Claude Code transcript of one turn: the owner's line at `at`, the
// reply a second later.
std::string Turn(const std::string& native, Time at) {
  const std::string asked = FormatRFC3339(at), replied = FormatRFC3339(at + kSecond);
  return R"({"type":"user","sessionId":")" + native + R"(","cwd":"/w/app","timestamp":")" + asked +
         R"(","uuid":"u1","message":{"role":"user","content":"hello"}})" "\n" +
         R"({"parentUuid":"u1","type":"assistant","sessionId":")" + native + R"(","cwd":"/w/app","timestamp":")" +
         replied +
         R"(","uuid":"a1","message":{"id":"msg_1","type":"message","role":"assistant","model":"claude-opus-4-5",)"
         R"("content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":3,"output_tokens":2}}})" "\n";
}

struct Row {
  std::string state, last_event_at;
};

// The session's state and last event as `kesh sessions --all --json` gives
// them; empty when it is not listed.
Row SessionRow(const Home& h, const std::string& native) {
  const testing::ProgramResult r = h.Kesh({"sessions", "--all", "--json"});
  EXPECT_EQ(r.exit_code, 0) << r.err;
  Result<json::Document> doc = json::Document::Parse(r.out);
  EXPECT_TRUE(doc) << r.out;
  Row row;
  if (!doc) return row;
  doc->root().Get("data").Get("sessions").ForEachElement([&](json::Value s) {
    if (s.Get("key").Get("native_session_id").String().value_or("") != native) return true;
    const json::Value st = s.Get("status");
    row.state = std::string(st.Get("state").String().value_or(""));
    row.last_event_at = std::string(st.Get("evidence").Get("last_event_at").String().value_or(""));
    return false;
  });
  return row;
}

TEST(RestoredTranscripts, ACopyWithNewFileTimesReadsAsOldAsItsRecords) {
  Home h;
  const Time now = Now();
  struct Case {
    std::string native;
    Duration age;  // of the records; the file itself is written now
  } cases[] = {{"restored-hours", 3 * kHour}, {"restored-month", 30 * 24 * kHour}};
  for (const Case& c : cases) {
    WriteFile(h.home() + "/.claude/projects/-w-app/" + c.native + ".jsonl", Turn(c.native, now - c.age));
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.native);
    const Row row = SessionRow(h, c.native);
    EXPECT_NE(row.state, "live");
    EXPECT_NE(row.state, "working");
    // Listed, it names its last record's time, not the copy's.
    if (!row.state.empty()) {
      EXPECT_EQ(row.last_event_at, FormatRFC3339(now - c.age + kSecond));
    }
  }
  // The one three hours old is listed, and quiet.
  EXPECT_EQ(SessionRow(h, "restored-hours").state, "quiet");
}

// A registry whose last event for the session came from a copy's file time
// (written by an earlier build) takes the records' time on the next read.
TEST(RestoredTranscripts, ALastEventAFileTimeGaveFollowsTheRecords) {
  Home h;
  const Time now = Now();
  const std::string native = "restored-earlier";
  WriteFile(h.home() + "/.claude/projects/-w-app/" + native + ".jsonl", Turn(native, now - 3 * kHour));
  {
    std::unique_ptr<registry::Registry> reg = registry::Registry::New(h.state());
    Status st = reg->Model().Update([&](registry::State& s) {
      registry::Session ses;
      ses.Runtime = "claude_code";
      ses.NativeID = native;
      ses.ID = registry::SessionID(s.MachineID, ses.Runtime, native);
      ses.Cwd = "/w/app";
      ses.Provenance = "observed";
      ses.BoundBy = "adhoc";
      ses.Discovery = "transcript";
      ses.StartedAt = now - 3 * kHour;
      ses.LastEventAt = now - kMinute;
      ses.LastEventKind = "transcript_write";
      s.PutSession(ses);
      s.Touch(ses.ID);
    });
    ASSERT_TRUE(st) << st.error().text();
  }
  const Row row = SessionRow(h, native);
  EXPECT_EQ(row.last_event_at, FormatRFC3339(now - 3 * kHour + kSecond));
  EXPECT_EQ(row.state, "quiet");
}

}  // namespace
}  // namespace kesh::cli::restored_transcripts_test
