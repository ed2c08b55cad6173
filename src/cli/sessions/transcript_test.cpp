// `kesh transcript`: the text forms, the argument order, filling cut
// payloads and the follow loop over fakes; then the real binary over a
// Claude Code session written under a temp HOME, with and without a daemon.
#include "cli/sessions/transcript.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <deque>
#include <filesystem>

#include <fmt/format.h>

#include "base/json_record.h"
#include "cli/common/testing/e2e_home.h"
#include "cli/common/termout.h"
#include "testing/captured_file.h"
#include "testing/process.h"
#include "testing/temp_dir.h"
#include "wire/envelope.h"

namespace kesh::cli {
namespace {

using e2e::Home;

// Each case pins both halves of the rule: flags keep their order among themselves, and so do the
// other arguments. A flag with one dash, "-from", takes its value along just as "--from" does,
// while "--limit=3" already holds its value and so leaves the "x" after it where the plain
// arguments go.
TEST(TranscriptText, ReorderMovesFlagsAheadWithTheirValues) {
  struct Case {
    std::vector<std::string> in, want;
  };
  const Case cases[] = {
      {{"ses_1", "--limit", "3"}, {"--limit", "3", "ses_1"}},
      {{"--limit", "3", "ses_1"}, {"--limit", "3", "ses_1"}},
      {{"ses_1", "--limit=3", "x"}, {"--limit=3", "ses_1", "x"}},
      {{"ses_1", "-from", "2", "--json", "--fetch", "tx:a:1:input"},
       {"-from", "2", "--json", "--fetch", "tx:a:1:input", "ses_1"}},
      // A switch takes nothing with it; a value flag at the end has nothing to take.
      {{"--json", "ses_1", "--limit"}, {"--json", "--limit", "ses_1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.in));
    EXPECT_EQ(Reorder(c.in), c.want);
  }
}

TEST(TranscriptText, EventLinesCutMarkAndSayWhatWasNotSeen) {
  // The expected strings are written in UTC, so the display zone is set for the test and put back
  // at its end. Without it the times would depend on the zone of the machine.
  SetUTCDisplay(true);
  const Time at = ParseRFC3339("2026-08-19T00:20:00Z").value();
  wire::TxEvent text{.seq = 7, .at = at, .kind = "user"};
  text.text = wire::TxText{.value = "  first\tline\nsecond  "};
  // The sequence number is set right in six columns, and an event with no thread is shown as
  // "main". The blanks at both ends of the text go, the tab becomes one blank, and the line feed
  // becomes the visible mark, so one event stays one line.
  EXPECT_EQ(PrintEvent(text),
            "     7  2026-08-19 00:20Z  user      main           first line ⏎ second\n");

  // The thread id has 16 characters, and its column keeps the first 11 behind "th:" with an
  // ellipsis. The input is a JSON string, which is shown without its quotes.
  wire::TxEvent call{.seq = 8, .at = at, .thread = "abcdefghijklmnop", .kind = "tool_call"};
  call.tool = wire::TxTool{.name = "Bash",
                           .input = json::Raw::Trusted("\"" + std::string(300, 'x') + "\""),
                           .truncated = true,
                           .full_bytes = 9000,
                           .full_ref = "tx:ses_1:8:input"};
  // The line shows 109 of the 300 characters held, then an ellipsis. That shortening belongs to
  // the display alone. The mark after it comes from the event's own truncated flag and gives
  // full_bytes, 9000, not the length of the piece at hand.
  EXPECT_EQ(PrintEvent(call), "     8  2026-08-19 00:20Z  tool_call th:abcdefghijk… Bash " +
                                  std::string(109, 'x') +
                                  "… [truncated, 9000 bytes; fetch tx:ses_1:8:input]\n");

  // A record with no text is said by its type, never as its raw line.
  struct SystemCase {
    std::string role, value, shown;
  };
  // The role decides nothing by itself when there is real text: "Conversation compacted" is
  // printed as it is. A bare record is named by its role, and a line that did not parse is given
  // by its size alone, here 8 bytes for {"type": as it stands.
  for (const SystemCase& c : std::vector<SystemCase>{
           {"api-request-route", R"({"type":"api-request-route","route":"x"})", "[api-request-route record, no text]"},
           {"system/compact", "Conversation compacted", "Conversation compacted"},
           {"unparsed", "{\"type\":", "[a line that is not a record, 8 bytes]"},
       }) {
    wire::TxEvent sys{.seq = 10, .at = at, .kind = "system", .role = c.role};
    sys.text = wire::TxText{.value = c.value};
    EXPECT_EQ(PrintEvent(sys), "    10  2026-08-19 00:20Z  system    main           " + c.shown + "\n") << c.role;
  }

  // A failed result gets "ERROR " ahead of its output. The kind column is nine wide, so
  // "tool_result" with its eleven letters runs over and moves the rest of the line two columns to
  // the right.
  wire::TxEvent result{.seq = 9, .at = at, .kind = "tool_result"};
  result.result = wire::TxResult{.ok = false, .output = "boom"};
  // PrintEvent stays silent about the unwatched stretch an event carries, as the expected line
  // shows. Naming stretches is the work of PrintEvents, which sees the neighbouring events and can
  // tell where one begins.
  result.not_seen = wire::BlindRef{.from = at - kHour, .to = at, .cause = "daemon_not_running"};
  EXPECT_EQ(PrintEvent(result), "     9  2026-08-19 00:20Z  tool_result main           ERROR boom\n");

  // The heading keeps two counts apart: 40 events in the whole session and the 1 that this page
  // holds, starting at seq 7. A thread's brief is cut to 89 characters and an ellipsis, and the
  // underscores of a cause are printed as blanks.
  wire::TranscriptPage page{.session = "ses_1", .from_seq = 7, .total = 40, .events = {text}};
  page.threads = {wire::TxThread{.id = "abc", .brief = std::string(100, 'b'), .events = 3}};
  page.note = "some files could not be read";
  page.blind = {wire::BlindPeriod{.from = at - kHour, .to = at, .cause = "daemon_not_running"}};
  EXPECT_EQ(PrintPage(page),
            "ses_1 · 40 events · showing 1 from seq 7 · 1 threads\n"
            "  thread abc  3 events  " + std::string(89, 'b') + "…\n"
            "  INCOMPLETE: some files could not be read\n"
            "  NOT SEEN 2026-08-18 23:20Z → 2026-08-19 00:20Z (daemon not running)\n"
            "\n" + PrintEvent(text));
  SetUTCDisplay(false);
}

// Every event of an unwatched stretch carries it; the text names each
// stretch once, above its first event, and a follow printing in batches does
// not name a stretch again that it named in an earlier batch.
TEST(TranscriptText, EachUnwatchedStretchIsNamedOnce) {
  SetUTCDisplay(true);
  const Time at = ParseRFC3339("2026-08-19T00:20:00Z").value();
  const wire::BlindRef down{.id = "b1", .from = at - kHour, .to = at, .cause = "daemon_not_running"};
  // A stretch with no end is one still going on. It gets the other wording, "has not been watching
  // since", and no "up to" time, because there is no moment yet after which events were seen
  // again.
  const wire::BlindRef open{.id = "b2", .from = at + kHour, .cause = "daemon_not_running"};
  std::vector<wire::TxEvent> events;
  // The eight events fall into three runs: 1 to 3 in the closed stretch, 4 and 5 watched, 6 to 8
  // in the open one. The watched pair in the middle gets no line of its own, so exactly two
  // stretch lines are expected.
  for (int64_t seq = 1; seq <= 8; ++seq) {
    wire::TxEvent e{.seq = seq, .at = at, .kind = "user"};
    e.text = wire::TxText{.value = "e" + std::to_string(seq)};
    if (seq <= 3) e.not_seen = down;  // three in the first stretch
    if (seq >= 6) e.not_seen = open;  // then two seen, then three in one still going on
    events.push_back(e);
  }
  const std::string text = PrintEvents(events);
  const std::string first =
      "        NOT SEEN — Kesh was not watching 2026-08-18 23:20Z → 2026-08-19 00:20Z (daemon not running); "
      "the events below up to 2026-08-19 00:20Z came in then\n";
  const std::string second =
      "        NOT SEEN — Kesh has not been watching since 2026-08-19 01:20Z (daemon not running); the events "
      "below came in then\n";
  EXPECT_EQ(text, first + PrintEvent(events[0]) + PrintEvent(events[1]) + PrintEvent(events[2]) +
                      PrintEvent(events[3]) + PrintEvent(events[4]) + second + PrintEvent(events[5]) +
                      PrintEvent(events[6]) + PrintEvent(events[7]));

  // The batches hold events 1 to 2, 3 to 7 and 8, so one cut falls inside each stretch. Only the
  // value kept in `named` between calls stops events 3 and 8 from naming their stretch again, and
  // the joined batches must equal the single print.
  std::optional<wire::BlindRef> named;
  const std::span<const wire::TxEvent> all(events);
  std::string batches = PrintEvents(all.subspan(0, 2), &named);
  batches += PrintEvents(all.subspan(2, 5), &named);
  batches += PrintEvents(all.subspan(7), &named);
  EXPECT_EQ(batches, text);
  SetUTCDisplay(false);
}

// A fetch over one payload per reference, in slices as the engine gives.
struct TxFakeFetch {
  std::map<std::string, std::string> payloads;
  int calls = 0;
  Result<wire::FetchResult> operator()(const wire::TranscriptRequest& r) {
    // Counted before the lookup, so a request that fails counts too. The exact total in the test
    // below depends on this.
    ++calls;
    auto it = payloads.find(r.ref);
    if (it == payloads.end()) return Fail(Code::kNotFound, "no such part");
    const int64_t len = static_cast<int64_t>(it->second.size());
    // An offset past the end is pulled back to the length, which makes n zero and gives an empty
    // last slice. Without the clamp, substr would throw for such an offset.
    const int64_t off = std::min(r.offset, len);
    const int64_t n = std::min(r.limit, len - off);
    // A slice is marked truncated while bytes remain after it. For 25 bytes asked 10 at a time,
    // the slices are 10, 10 and 5; the first two are marked and the third, where 20 + 5 reaches
    // 25, is not.
    return wire::FetchResult{.ref = r.ref,
                             .bytes = n,
                             .content = it->second.substr(off, n),
                             .truncated = off + n < len,
                             .offset = off,
                             .total_bytes = len};
  }
};

TEST(TranscriptText, FillFullGathersSlicesAndKeepsWhatItCouldNotFetch) {
  TxFakeFetch f;
  // The length is 12 + 50 + 2 = 64 bytes, the figure given as full_bytes below.
  const std::string input = R"({"content":")" + std::string(50, 'i') + R"("})";
  f.payloads["tx:s:0:input"] = input;
  f.payloads["tx:s:1:result"] = std::string(25, 'r');
  wire::TranscriptPage page;
  page.events.resize(3);
  // A cut input is no longer an object: its first bytes are carried as a JSON string, so that the
  // page stays valid JSON. Filling it must turn that string back into the object.
  page.events[0].tool = wire::TxTool{.name = "Write", .input = json::Raw::Trusted(R"("{\"con")"),
                                     .truncated = true, .full_bytes = 64, .full_ref = "tx:s:0:input"};
  page.events[1].result =
      wire::TxResult{.output = "rrr", .truncated = true, .full_bytes = 25, .full_ref = "tx:s:1:result"};
  page.events[2].text =
      wire::TxText{.value = "ttt", .truncated = true, .full_bytes = 99, .full_ref = "tx:s:2:text"};
  // The std::ref matters: FetchFn would otherwise hold its own copy of the fake, and f.calls would
  // still be 0 after the fill.
  FillFull(std::ref(f), page, FillBounds{.slice = 10, .requests = 512});
  // The gathered bytes stand as raw JSON again, not as a quoted string. Compare the test of a
  // payload still cut, where the quotes stay.
  EXPECT_EQ(page.events[0].tool->input.bytes, input);
  EXPECT_FALSE(page.events[0].tool->truncated);
  EXPECT_EQ(page.events[1].result->output, std::string(25, 'r'));
  EXPECT_FALSE(page.events[1].result->truncated);
  // The failed fetch leaves the payload, its mark and its reference.
  EXPECT_EQ(page.events[2].text->value, "ttt");
  EXPECT_TRUE(page.events[2].text->truncated);
  EXPECT_EQ(page.events[2].text->full_ref, "tx:s:2:text");
  // At 10 bytes a slice, 64 bytes take 7 requests and 25 bytes take 3. The reference that cannot
  // be found takes 1, so a failed fetch is not tried again.
  EXPECT_EQ(f.calls, 7 + 3 + 1);
}

TEST(TranscriptText, FillFullKeepsTheMarkOfAPayloadStillCut) {
  TxFakeFetch f;
  f.payloads["tx:s:0:result"] = std::string(100, 'r');
  f.payloads["tx:s:1:input"] = R"({"k":")" + std::string(100, 'k') + R"("})";
  wire::TranscriptPage page;
  page.events.resize(2);
  page.events[0].kind = "tool_result";
  page.events[0].result =
      wire::TxResult{.output = "r", .truncated = true, .full_bytes = 100, .full_ref = "tx:s:0:result"};
  page.events[1].tool = wire::TxTool{.name = "Write", .input = json::Raw::Trusted(R"("{")"),
                                     .truncated = true, .full_bytes = 108, .full_ref = "tx:s:1:input"};
  // The bound of 3 requests holds for each payload, not for the page: both payloads below end up
  // with 3 × 10 = 30 bytes.
  FillFull(std::ref(f), page, FillBounds{.slice = 10, .requests = 3});
  const wire::TxResult& r = *page.events[0].result;
  EXPECT_EQ(r.output, std::string(30, 'r'));
  EXPECT_TRUE(r.truncated);
  // The full size stays 100 although 30 bytes are now held, so a reader can still tell how much is
  // missing and fetch it by the reference.
  EXPECT_EQ(r.full_bytes, 100);
  EXPECT_EQ(r.full_ref, "tx:s:0:result");
  // Part of a JSON input is no JSON: it stays a string, still marked.
  const wire::TxTool& t = *page.events[1].tool;
  // The 30 bytes gathered are the 6 of {"k":" and 24 of the letter k. They break off inside a
  // string, so putting them in raw would make the whole page unreadable as JSON; they are encoded
  // as a string instead.
  EXPECT_EQ(t.input.bytes, json::Encode(std::string(R"({"k":")") + std::string(24, 'k')).value());
  EXPECT_TRUE(t.truncated);
  EXPECT_NE(PrintEvent(page.events[0]).find("[truncated, 100 bytes; fetch tx:s:0:result]"),
            std::string::npos);
}

using TxCaptured = kesh::testing::CapturedFile;

// Gives its looks in order and then repeats the last one for as long as it is asked. The queue
// must hold at least one look before the first call, since front() is read without a check.
struct TxFakeTail {
  std::deque<Result<wire::Tail>> looks;
  std::vector<int64_t> asked;
  Result<wire::Tail> operator()(const std::string&, int64_t from) {
    asked.push_back(from);
    Result<wire::Tail> t = looks.front();
    if (looks.size() > 1) looks.pop_front();
    return t;
  }
};

// Both next_seq and total are set to `next`, so the caller has to pick a `next` one above the last
// of `seqs`. The "stopped" state also sets the ended flag and its reason, which together give the
// follow its end line.
wire::Tail TxLook(std::string state, int64_t next, std::vector<int64_t> seqs = {}) {
  wire::Tail t{.next_seq = next, .total = next, .state = state, .detail = state + " detail"};
  for (int64_t s : seqs) {
    wire::TxEvent e{.seq = s, .kind = "user"};
    e.text = wire::TxText{.value = "line " + std::to_string(s)};
    t.events.push_back(e);
  }
  if (state == "stopped") {
    t.ended = true;
    t.end_reason = "session_ended";
  }
  return t;
}

TEST(TranscriptFollow, SaysTheStateWhenItChangesAndEndsWithTheSession) {
  // Nothing is ever written to this pipe, so no signal seems to come. A descriptor of 0 or more
  // also keeps the follow from taking the process's real signals, which would reach into the test
  // runner.
  int never[2];
  ASSERT_EQ(::pipe(never), 0);
  struct Case {
    bool json;
    std::vector<std::string> want;  // in order
    std::string once;               // the state line said only on a change
    size_t said;
  };
  const Case cases[] = {
      {false,
       {"line 3", "[tail live: live detail]\n", "line 4", "[tail behind: behind detail]\n",
        "[tail stopped: stopped detail]\n[follow ended: session_ended — stopped detail]\n"},
       "[tail ",
       3},
      {true,
       {R"("type": "transcript_event")", R"("state": "live")", R"("type": "transcript_follow_status")",
        R"("next_seq": 4)", R"("type": "transcript_event")", R"("type": "transcript_follow_status")",
        R"("state": "behind")", R"("type": "transcript_follow_ended")", R"("reason": "session_ended")"},
       R"("type": "transcript_follow_status")",
       3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    TxFakeTail tail;
    // Five looks cover the cases: events with a new state, events with the same state, nothing new
    // at all, a changed state without events, and the end. Lines should come out for the first,
    // second, fourth and fifth only.
    tail.looks = {TxLook("live", 4, {3}), TxLook("live", 5, {4}), TxLook("live", 5), TxLook("behind", 5),
                  TxLook("stopped", 5)};
    TxCaptured out, err;
    const int code = FollowTranscript(std::ref(tail), "ses_1", 3, c.json,
                                      FollowSeams{.tick = kMillisecond, .signal_fd = never[0],
                                                  .out = out.file(), .err = err.file()});
    EXPECT_EQ(code, 0) << err.text();
    // Each look starts at the next_seq of the one before: 3 is the caller's own start, then 4,
    // then 5 for as long as nothing is added. A follow that asked from a fixed place would print
    // events twice.
    EXPECT_EQ(tail.asked, (std::vector<int64_t>{3, 4, 5, 5, 5}));
    const std::string got = out.text();
    size_t at = 0;
    for (const std::string& w : c.want) {
      // The search starts where the last match ended, so the wanted pieces must appear in this
      // order and not merely somewhere in the output.
      const size_t found = got.find(w, at);
      ASSERT_NE(found, std::string::npos) << w << " after " << at << " in\n" << got;
      at = found + w.size();
    }
    size_t said = 0;
    for (size_t p = got.find(c.once); p != std::string::npos; p = got.find(c.once, p + 1)) ++said;
    // Five looks give three state lines, for live, behind and stopped. The second and third looks
    // are live again and say nothing.
    EXPECT_EQ(said, c.said) << got;
  }
  ::close(never[0]);
  ::close(never[1]);
}

TEST(TranscriptFollow, ASignalEndsWithoutAnEndLineAndAFailedLookExitsOne) {
  int sig[2];
  ASSERT_EQ(::pipe(sig), 0);
  {
    TxFakeTail tail;
    tail.looks = {TxLook("live", 0)};
    TxCaptured out, err;
    // The byte is in the pipe before the follow starts. With a tick of ten seconds, a prompt
    // return shows that the signal is noticed ahead of the first look: the tail is never asked and
    // nothing is printed.
    ASSERT_EQ(::write(sig[1], "x", 1), 1);
    EXPECT_EQ(FollowTranscript(std::ref(tail), "ses_1", 0, false,
                               FollowSeams{.tick = 10 * kSecond, .signal_fd = sig[0],
                                           .out = out.file(), .err = err.file()}),
              0);
    EXPECT_EQ(out.text(), "");
    EXPECT_TRUE(tail.asked.empty());
  }
  char drain;
  // The follow only watches the descriptor and leaves the byte in it. It has to be taken out here,
  // or the next follow would also end at once with 0 and never reach its failing look. Had the
  // follow read the byte itself, this read would block.
  ASSERT_EQ(::read(sig[0], &drain, 1), 1);
  {
    TxFakeTail tail;
    tail.looks = {Fail(Code::kNotFound, R"(no session "ses_1" on this machine)")};
    TxCaptured out, err;
    EXPECT_EQ(FollowTranscript(std::ref(tail), "ses_1", 0, false,
                               FollowSeams{.tick = kMillisecond, .signal_fd = sig[0],
                                           .out = out.file(), .err = err.file()}),
              1);
    EXPECT_EQ(err.text(), "kesh transcript: no session \"ses_1\" on this machine\n");
  }
  ::close(sig[0]);
  ::close(sig[1]);
}

// ---- Through the real binary ----

std::string TxJs(const std::string& s) { return json::Encode(s).value(); }

// Builds one record on one line. The text goes through the JSON encoder, so a line feed in it
// becomes an escape and cannot split the record. The uuid is made from the time in nanoseconds, so
// records need different times to have different uuids.
std::string TxUserLine(const std::string& sid, Time at, const std::string& text, bool side = false) {
  return R"({"type":"user","sessionId":")" + sid + R"(","cwd":"/w",)" +
         (side ? R"("isSidechain":true,)" : "") + R"("timestamp":")" + FormatRFC3339Nano(at) +
         R"(","uuid":"u)" + std::to_string(UnixNano(at)) +
         R"(","message":{"role":"user","content":)" + TxJs(text) + "}}\n";
}
// The input is put in as raw JSON, not encoded, so the caller must pass a valid JSON value; a
// broken one would spoil the whole line.
std::string TxToolLine(const std::string& sid, Time at, const std::string& id,
                     const std::string& input) {
  return R"({"type":"assistant","sessionId":")" + sid + R"(","cwd":"/w","timestamp":")" +
         FormatRFC3339Nano(at) + R"(","message":{"id":"m)" + id +
         R"(","role":"assistant","model":"claude-opus","content":[{"type":"tool_use","id":")" + id +
         R"(","name":"Write","input":)" + input + "}]}}\n";
}

// The sessions of the sessions verb.
std::string TxSessionIDOf(const Home& h, const std::string& native) {
  // Asks the real program which id it gave the session with this native id. The reply is decoded
  // twice, since the envelope carries the topic as raw JSON. A failed decode and a missing row
  // both give an empty string, which callers have to check.
  testing::ProgramResult r = h.Kesh({"sessions", "--json", "--all", "--no-refresh"});
  auto env = json::Decode<wire::Envelope>(r.out);
  if (!env) return "";
  auto s = json::Decode<wire::Sessions>(env->data.bytes);
  if (!s) return "";
  for (const wire::Session& row : s->sessions) {
    if (row.key.native_session_id == native) return row.id.str();
  }
  return "";
}

// A Claude Code session under h: a text over two lines, a tool input over
// the 200-byte cut, and one helper file.
struct TxWritten {
  std::string id;
  std::string input;  // the cut tool input, whole
  std::string main_file, helper_file;
};
// The times put the helper's record between the two of the main file: main at t0, helper one
// second later, tool call at two seconds. Merged by time, they become events 0, 1 and 2. The tool
// input is 12 + 600 + 2 = 614 bytes. The id is looked up last, once both files exist.
TxWritten TxWriteSession(const Home& h, const std::string& native, Time t0) {
  TxWritten w;
  const std::string dir = h.home() + "/.claude/projects/-w";
  w.main_file = dir + "/" + native + ".jsonl";
  w.helper_file = dir + "/" + native + "/subagents/agent-helper0123456789.jsonl";
  w.input = R"({"content":")" + std::string(600, 'q') + R"("})";
  testing::WriteFile(w.main_file, TxUserLine(native, t0, "first line\nsecond line") +
                                      TxToolLine(native, t0 + 2 * kSecond, "tu1", w.input));
  std::filesystem::create_directories(std::filesystem::path(w.helper_file).parent_path());
  testing::WriteFile(w.helper_file, TxUserLine(native, t0 + kSecond, "helper brief", true));
  w.id = TxSessionIDOf(h, native);
  return w;
}

const std::vector<std::string> kTxCut = {"KESH_TX_MAX=200"};

TEST(TranscriptVerb, PrintsTheStreamCountsFetchesAndFillsWithNoDaemon) {
  Home h;
  const TxWritten w = TxWriteSession(h, "tx-verb", Now() - kHour);
  ASSERT_FALSE(w.id.empty());

  testing::ProgramResult page = h.Kesh({"transcript", w.id}, "", kTxCut);
  ASSERT_EQ(page.exit_code, 0) << page.err;
  // The tool call is event 2 of the merged stream, although it is the second line of its own file,
  // because the helper's record comes between.
  const std::string ref = "tx:" + w.id + ":2:input";
  EXPECT_TRUE(page.out.starts_with(w.id + " · 3 events · showing 3 from seq 0 · 1 threads\n"
                                          "  thread helper0123456789  1 events  helper brief\n\n"))
      << page.out;
  EXPECT_NE(page.out.find("  user      main           first line ⏎ second line\n"), std::string::npos)
      << page.out;
  EXPECT_NE(page.out.find("  user      th:helper01234… helper brief\n"), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("  tool_call main           Write "), std::string::npos) << page.out;
  EXPECT_NE(page.out.find("… [truncated, " + std::to_string(w.input.size()) + " bytes; fetch " + ref +
                          "]\n"),
            std::string::npos)
      << page.out;

  // The runtime's own id, the transcript's file name, names the same session.
  testing::ProgramResult native = h.Kesh({"transcript", "tx-verb"}, "", kTxCut);
  ASSERT_EQ(native.exit_code, 0) << native.err;
  // The page names it, and its fetch refs, as it was asked for.
  EXPECT_EQ(native.out, ReplaceAll(page.out, w.id, "tx-verb"));

  // The flag after the session is the same call.
  testing::ProgramResult before = h.Kesh({"transcript", "--limit", "1", w.id}, "", kTxCut);
  // Checks two things in one comparison: `log` is the same verb as `transcript`, and the flag with
  // its value is moved ahead of the session.
  testing::ProgramResult after = h.Kesh({"log", w.id, "--limit", "1"}, "", kTxCut);
  EXPECT_EQ(before.exit_code, 0) << before.err;
  EXPECT_EQ(before.out, after.out);
  EXPECT_NE(before.out.find(" · showing 1 from seq 0 · "), std::string::npos) << before.out;

  testing::ProgramResult fetched = h.Kesh({"transcript", "--fetch", ref}, "", kTxCut);
  ASSERT_EQ(fetched.exit_code, 0) << fetched.err;
  // The payload comes out bare, with no line feed added, and whole, even though the 200-byte cut
  // is still set. No session argument is needed, since the reference names it.
  EXPECT_EQ(fetched.out, w.input);

  testing::ProgramResult full = h.Kesh({"transcript", w.id, "--full"}, "", kTxCut);
  ASSERT_EQ(full.exit_code, 0) << full.err;
  EXPECT_EQ(full.out.find("[truncated"), std::string::npos) << full.out;
  testing::ProgramResult full_json = h.Kesh({"transcript", "--json", "--full", w.id}, "", kTxCut);
  ASSERT_EQ(full_json.exit_code, 0) << full_json.err;
  auto filled = json::Decode<wire::TranscriptPage>(full_json.out);
  ASSERT_TRUE(filled) << filled.error().text() << full_json.out;
  ASSERT_EQ(filled->events.size(), 3u);
  ASSERT_TRUE(filled->events[2].tool);
  std::string input = filled->events[2].tool->input.bytes;  // as emitted, indented
  // The page is printed indented, and so is the raw input inside it. Blanks and line feeds can be
  // dropped here because the payload itself has none; an input with blanks in its text would not
  // compare equal this way.
  std::erase_if(input, [](char c) { return c == ' ' || c == '\n'; });
  EXPECT_EQ(input, w.input);
  EXPECT_FALSE(filled->events[2].tool->truncated);

  testing::ProgramResult as_json = h.Kesh({"transcript", w.id, "--json"}, "", kTxCut);
  ASSERT_EQ(as_json.exit_code, 0) << as_json.err;
  EXPECT_TRUE(as_json.out.starts_with("{\n  \"type\": \"transcript_page\",\n")) << as_json.out;
  auto cut = json::Decode<wire::TranscriptPage>(as_json.out);
  ASSERT_TRUE(cut) << cut.error().text();
  EXPECT_EQ(cut->total, 3);
  EXPECT_EQ(cut->events[2].tool->full_ref, ref);

  // A helper file the reader may not open (it leads out of the tree).
  const std::string outside = h.home() + "/outside.jsonl";
  // The helper's path becomes a link to a file outside the projects tree. This changes the session
  // on disk, so it has to come after the checks above, which count three events.
  std::filesystem::rename(w.helper_file, outside);
  std::filesystem::create_symlink(outside, w.helper_file);
  testing::ProgramResult count = h.Kesh({"transcript", "--count", w.id}, "", kTxCut);
  ASSERT_EQ(count.exit_code, 0) << count.err;
  // The refused file still counts as one of the 2 files and is listed with "!", but its event and
  // its thread are gone: 2 events and 0 threads instead of 3 and 1.
  EXPECT_TRUE(count.out.starts_with(w.id + "\n  events       2\n  tool calls   1\n"
                                           "  threads      0\n  files        2\n"
                                           "  out of order 0  (events whose own timestamp"))
      << count.out;
  EXPECT_NE(count.out.find(fmt::format("    {:<90} {:>8} events  thread=—\n",
                                       "~/.claude/projects/-w/tx-verb.jsonl", 2)),
            std::string::npos)
      << count.out;
  EXPECT_NE(count.out.find("  ! ~/.claude/projects/-w/tx-verb/subagents/agent-helper0123456789.jsonl"),
            std::string::npos)
      << count.out;
}

TEST(TranscriptVerb, LimitZeroGivesEveryEvent) {
  Home h;
  const Time t0 = Now() - kHour;
  std::string lines;
  // One record more than the default page of 200, so that a page with the default limit and one
  // with no limit differ.
  for (int i = 0; i < 201; ++i) lines += TxUserLine("tx-all", t0 + i * kSecond, "n" + std::to_string(i));
  testing::WriteFile(h.home() + "/.claude/projects/-w/tx-all.jsonl", lines);
  const std::string id = TxSessionIDOf(h, "tx-all");
  ASSERT_FALSE(id.empty());
  struct Case {
    std::vector<std::string> args;
    std::string head;
  };
  // A limit of 0 lifts the bound rather than asking for nothing. It still respects the start: from
  // 199, the events left are 199 and 200, which makes 2.
  for (const Case& c : {Case{{"transcript", id, "--limit", "0"}, " · 201 events · showing 201 from seq 0 · "},
                        Case{{"transcript", id}, " · 201 events · showing 200 from seq 0 · "},
                        Case{{"transcript", id, "--from=199", "--limit=0"},
                             " · 201 events · showing 2 from seq 199 · "}}) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ProgramResult r = h.Kesh(c.args);
    ASSERT_EQ(r.exit_code, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with(id + c.head)) << r.out.substr(0, 200);
  }
}

TEST(TranscriptVerb, BadInputSaysWhyAndExits) {
  Home h;
  struct Case {
    std::vector<std::string> args;
    int code;
    std::string err;  // the end of standard error
  };
  // Exit code 2 is for a command line that is wrong in itself, 1 for a well-formed request that
  // could not be met. `log` reports its errors under the name "kesh transcript" as well.
  const Case cases[] = {
      {{"transcript", "--fetch", "x"},
       1,
       "kesh transcript: fetch: ref must look like tx:<session>:<seq>:<input|result|text>\n"},
      // A name no session has says which names are wanted and where they are.
      {{"transcript", "ses_nobody"}, 1, "kesh transcript: no session \"ses_nobody\" on this machine"
       " — a session is named by Kesh's ses_… id or by its runtime's own id; `kesh sessions --all` lists them\n"},
      {{"log", "--count", "ses_nobody"}, 1, "kesh transcript: no session \"ses_nobody\" on this machine"
       " — a session is named by Kesh's ses_… id or by its runtime's own id; `kesh sessions --all` lists them\n"},
      {{"transcript"}, 2, "kesh transcript: missing the session (a ses_… id from kesh sessions)\nRun \"kesh transcript --help\" for the usage.\n"},
      {{"transcript", "--nope", "ses_1"}, 2, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    testing::ProgramResult r = h.Kesh(c.args);
    EXPECT_EQ(r.exit_code, c.code) << r.err;
    // Only the end of standard error is compared, so other text may stand before it. Standard
    // output has to stay empty in each case.
    EXPECT_TRUE(r.err.ends_with(c.err)) << r.err;
    EXPECT_EQ(r.out, "");
  }
}

TEST(TranscriptVerb, FollowsALiveSessionUntilItEnds) {
  Home h;
  const std::string cwd = h.home() + "/repo";
  std::filesystem::create_directories(cwd);
  const std::string native = "tx-follow";
  const std::string file = h.home() + "/.claude/projects/-w/" + native + ".jsonl";
  testing::WriteFile(file, TxUserLine(native, Now() - kSecond, "before the follow"));
  auto d = h.Daemon();
  ASSERT_TRUE(d->WaitErr(e2e::kServing, e2e::kStartWithin)) << d->Out() << d->Err();
  // Opened before the hook runs, so that the session is reported to a watcher that is already
  // listening.
  e2e::SessionsWatcher watcher(h.socket());
  ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                   R"({"session_id":")" + native + R"(","cwd":")" + cwd +
                       R"(","source":"startup","transcript_path":")" + file + R"("})")
                .exit_code,
            0);
  std::optional<e2e::SessionsWatcher::Seen> seen = watcher.WaitSession(native, nullptr, 10 * kSecond);
  ASSERT_TRUE(seen) << d->Err();
  const std::string id = seen->row.id.str();
  const std::vector<std::string> env = {"KESH_TEST_FOLLOW_TICK=50ms"};

  {
    testing::Background f({KESH_BINARY, "transcript", id, "--follow"}, h.Env(env));
    // Both waits come before the append. The old line and the live state must be out first, so
    // that the lines added below can only arrive through later looks of the running follow.
    ASSERT_TRUE(f.WaitOut("before the follow", 20 * kSecond)) << f.Err();
    ASSERT_TRUE(f.WaitOut("[tail live: the stream has everything the transcript file has]",
                          10 * kSecond))
        << f.Out() << f.Err();
    std::string lines;
    for (int i = 0; i < 3; ++i) lines += TxUserLine(native, Now(), "appended " + std::to_string(i));
    // Opened for appending, so the record already there stays. Closing the file flushes the three
    // new records before the wait begins.
    std::FILE* a = std::fopen(file.c_str(), "a");
    ASSERT_NE(a, nullptr);
    std::fwrite(lines.data(), 1, lines.size(), a);
    std::fclose(a);
    ASSERT_TRUE(f.WaitOut("appended 2", 10 * kSecond)) << f.Out() << f.Err();
    ASSERT_EQ(h.Kesh({"hook", "SessionEnd", "--runtime", "claude_code"},
                     R"({"session_id":")" + native + R"(","cwd":")" + cwd + R"(","reason":"exit"})")
                  .exit_code,
              0);
    ASSERT_TRUE(f.WaitOut("[follow ended: session_ended — this session has ended (", 20 * kSecond))
        << f.Out() << f.Err();
    EXPECT_EQ(f.Wait(10 * kSecond).value_or(-1), 0) << f.Err();
    const std::string out = f.Out();
    // The first and the last match are the same, so the live line was printed once, even though
    // events came in and more looks followed.
    EXPECT_EQ(out.find("[tail live:"), out.rfind("[tail live:")) << out;
    EXPECT_LT(out.find("appended 0"), out.find("appended 2")) << out;
  }
  {
    // Live again: a second start of the same session.
    ASSERT_EQ(h.Kesh({"hook", "SessionStart", "--runtime", "claude_code"},
                     R"({"session_id":")" + native + R"(","cwd":")" + cwd +
                         R"(","source":"resume","transcript_path":")" + file + R"("})")
                  .exit_code,
              0);
    // The follow may start only when the session's end time is cleared. Started earlier, it could
    // still find the session ended and leave with an end line, which the last check forbids.
    ASSERT_TRUE(watcher.WaitSession(native, [](const wire::Session& s) { return s.ended_at == Time{}; },
                                    10 * kSecond));
    testing::Background f({KESH_BINARY, "log", "--follow", id}, h.Env(env));
    // The state line proves that the follow is up and looping before the signal is sent.
    ASSERT_TRUE(f.WaitOut("[tail live:", 20 * kSecond)) << f.Out() << f.Err();
    f.Kill(SIGTERM);
    // An exit code of 0 shows that the signal was handled and the process left by itself. If it
    // has not ended within ten seconds, there is no value and -1 fails the check.
    EXPECT_EQ(f.Wait(10 * kSecond).value_or(-1), 0) << f.Err();
    EXPECT_EQ(f.Out().find("[follow ended"), std::string::npos) << f.Out();
  }
  e2e::StopAndExpectDrain(*d);
}

}  // namespace
}  // namespace kesh::cli
