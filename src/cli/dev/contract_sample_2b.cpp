// The "2b" sample: an event-woken agent fixing an empty-PDF export, with
// the outputs its sessions produced and one of each transcript reply.

#include <memory>
#include <utility>

#include "base/duration.h"
#include "base/zone.h"
#include "cli/dev/contract_sample.h"
#include "cli/dev/contract_sample_zone.h"
#include "outputs/row_class.h"
#include "outputs/row_people.h"
#include "outputs/titles.h"
#include "repos/checkout_resolver.h"
#include "wire/records.h"
#include "wire/topics_outputs.h"
#include "wire/topics_sessions.h"

namespace kesh::cli {
namespace sample_2b {
namespace {

// The one instant the sample hangs on: the other times are offsets back from it through Ago2b, so
// moving it moves them together. Ago2b(40 * kMinute) is 23:42:27 on 18 August. Dates written
// inside paths are plain text and do not follow.
const Time kNow2b = FromCivil(2026, 8, 19, 0, 22, 27);
Time Ago2b(Duration d) { return kNow2b - d; }

constexpr std::string_view kAgent = "agt_tarnkeeper";
constexpr std::string_view kRepoName = "skeld/folio";
constexpr std::string_view kPR1700 = "https://github.com/skeld/folio/pull/1700";
constexpr std::string_view kPR1692 = "https://github.com/skeld/folio/pull/1692";
constexpr std::string_view kPDFSource = "Packages/FolioKit/Sources/FolioKit/Export/PDFReport.swift";
constexpr std::string_view kProjectDir = "/Users/owner/.claude/projects/-Users-owner-src-folio";
// Joins three places: the evidence of the pull request row, the transcript's tool call and that
// call's result. They must carry the same id to be read as one event.
constexpr std::string_view kGhToolUse = "toolu_01Hq7RkVb3xT9mWcL2pNfY4s";
// Ties the edited source file's evidence to the transcript's thread, its thinking event and the
// subagent's file.
constexpr std::string_view kThread = "a0dc2fe3";

// The short form of the gap that Page() spells out under the same id: from 18:22:27 to 19:22:27 on
// 18 August. Id, bounds and cause are written in both places and have to agree.
wire::BlindRef Blind2() {
  return wire::BlindRef{"blind_2", Ago2b(6 * kHour), Ago2b(5 * kHour), "daemon_not_running", false};
}

// Fills the evidence of a row whose tool call was seen. The thread is not set here; a row produced
// in a subagent adds it afterwards.
wire::OutputEvidence Seen(std::string_view tool_call, std::string_view session, Time at, int64_t seq,
                          std::string_view tool, std::string_view detail) {
  wire::OutputEvidence e;
  e.tool_call_id = tool_call;
  e.session = session;
  e.at = at;
  e.seq = seq;
  e.tool = tool;
  e.detail = detail;
  return e;
}

// The same short hash is the ref of the commit row and the version in the agent's charter, so
// change them together.
wire::OutputVersion Commit() { return {"commit", "3f9c1e2", ""}; }

// The eight literal rows with their per-row facts, in the sample's order.
std::vector<wire::Output> LiteralRows() {
  // Sized once and never grown: r1 to r8 below are references into this vector, and a push_back
  // could leave them dangling.
  std::vector<wire::Output> rows(8);
  // Sets what the eight rows have in common. Each starts out owned by kAgent, and a row without an
  // agent has to clear that afterwards, as r5 does.
  auto base = [](wire::Output& r, std::string_view id, std::string_view session, std::string_view kind,
                 std::string_view ref, Duration age) {
    r.id = id;
    r.agent = std::string(kAgent);
    r.session = session;
    r.kind = kind;
    r.ref = ref;
    r.created_at = Ago2b(age);
    r.observed_at = kNow2b;
  };
  // This helper and the next two set the flags and the state text together, so that the two cannot
  // disagree within a row.
  auto both = [](wire::Output& r) {
    r.announced = r.detected = true;
    r.state = "announced_and_detected";
  };
  auto announced = [](wire::Output& r) {
    r.announced = true;
    r.state = "announced_only";
  };
  auto detected = [](wire::Output& r) {
    r.detected = true;
    r.state = "detected_only";
  };
  // A pending row always gets its reason with the flag. AgentsTopic later gathers the ids of
  // pending rows as the agent's waiting work.
  auto pending = [](wire::Output& r, std::string_view because) {
    r.pending = true;
    r.pending_because = because;
  };
  constexpr std::string_view kWrite = "written by a Write tool call";

  wire::Output& r1 = rows[0];
  base(r1, "out_9f21c0d4a1b8", "ses_41", "report", "docs/reports/quality-2026-08-16.md", 40 * kMinute);
  r1.title = "empty-PDF fix — what changed";
  both(r1);
  r1.reviewed = true;
  r1.reviewed_at = Ago2b(10 * kMinute);
  r1.version = Commit();
  r1.evidence = Seen("toolu_01Xa4bQm8RkT2vNc6LpWz9Jd", "ses_41", r1.created_at, 3184, "Write", kWrite);

  wire::Output& r2 = rows[1];
  base(r2, "out_2c7be1490fa3", "ses_41", "file", kPDFSource, 31 * kMinute);
  detected(r2);
  r2.version = wire::OutputVersion{"uncommitted", "", ""};
  r2.evidence = Seen("toolu_01Pz3cVn5QwE8rTy1UkMs7Hb", "ses_41", r2.created_at, 3402, "Edit",
                     "written by an Edit tool call");
  r2.evidence->thread = kThread;

  wire::Output& r3 = rows[2];
  base(r3, "out_5d10a7e33c92", "ses_41", "document", "docs/handoff/2026-08-19.md", 12 * kMinute);
  r3.title = "handoff 40 → 41";
  announced(r3);
  pending(r3, "the agent says this exists and Kesh cannot see it");
  // The evidence of an announced row points at the announcement, not at the deliverable, which is
  // why its detail says so at length.
  r3.evidence = Seen("toolu_01Lk9dFr2GhJ6sWq4ZxCv8Nm", "ses_41", r3.created_at, 3990, "Bash",
                     "this is the announce call itself. Kesh did not see the deliverable it names "
                     "in any session's tool calls — it may exist and have been produced somewhere "
                     "Kesh cannot watch, or it may not exist");

  wire::Output& r4 = rows[3];
  base(r4, "out_71ff0c85ab26", "ses_41", "pull_request", kPR1700, 8 * kMinute);
  both(r4);
  r4.pr_bound_by = "observation";
  r4.pr_state = "open";
  pending(r4, "an open pull request");
  r4.version = wire::OutputVersion{"pr_open", "1700", std::string(kPR1700)};
  r4.evidence = Seen(kGhToolUse, "ses_41", r4.created_at, 4108, "Bash",
                     "the `gh pr create` call in this session returned this URL");

  wire::Output& r5 = rows[4];
  base(r5, "out_c04e6b2f8817", "ses_adhoc_3", "commit", "3f9c1e2", 3 * kHour);
  // Work from a session outside the agent's: the owner set by base is removed, and ses_adhoc_3 is
  // also absent from the session map in OutputsTopic.
  r5.agent.reset();
  detected(r5);
  r5.version = Commit();
  r5.evidence = Seen("toolu_01Rb6tYu8IoP3aSd5FgHj2Kl", "ses_adhoc_3", r5.created_at, 211, "Bash",
                     "git reported this commit in the output of the call that made it");
  r5.blind = {Blind2()};

  wire::Output& r6 = rows[5];
  base(r6, "out_8a3d5e6710bc", "ses_40", "pull_request", kPR1692, 26 * kHour);
  announced(r6);
  r6.pr_bound_by = "commit_trailer";
  r6.pr_state = "merged";
  pending(r6, "the agent says this exists and Kesh cannot see it");
  r6.version = wire::OutputVersion{"pr_merged", "1692", std::string(kPR1692)};
  // Built by hand, not through Seen, because no tool call stands behind this row. Only the session
  // and the detail are filled, and seq is emptied so that it does not pass for a real position.
  r6.evidence = wire::OutputEvidence{};
  r6.evidence->session = "ses_40";
  r6.evidence->seq.reset();
  r6.evidence->detail =
      "announced through `kesh announce`. Kesh saw neither the deliverable nor the announce call in "
      "any session's tool calls";
  r6.blind = {Blind2()};

  wire::Output& r7 = rows[6];
  base(r7, "out_3e91d7c2b405", "ses_41", "file",
       "/Users/owner/src/folio/docs/live-matrix/runs/20260819/open-pr-status.md", 52 * kMinute);
  detected(r7);
  r7.version = Commit();
  r7.evidence = Seen("toolu_01Mn2bVc4XzL7kJh9GfDs3Aq", "ses_41", r7.created_at, 2907, "Write", kWrite);

  wire::Output& r8 = rows[7];
  base(r8, "out_4b8e2d6f19a0", "ses_41", "report", "docs/reports/empty-pdf-verification.md", 20 * kMinute);
  r8.title = "empty-PDF fix — verification";
  both(r8);
  pending(r8, "produced and not reviewed yet");
  r8.version = Commit();
  r8.evidence = Seen("toolu_01Qw5eRt7YuI9oPa1SdFg3Hj", "ses_41", r8.created_at, 3890, "Write", kWrite);
  return rows;
}

// Takes the literal rows through the daemon's own operations, which write their results back into
// the rows, then adds the counts. Call it only while a SampleRowsZone is alive, or freshness would
// follow the machine's zone.
Result<wire::Outputs> OutputsTopic() {
  std::vector<wire::Output> rows = LiteralRows();
  // What and summary of three rows, as the daemon cleans and caps them.
  const std::pair<std::string_view, std::pair<std::string_view, std::string_view>> said[] = {
      {"out_9f21c0d4a1b8",
       {"a report on one fix",
        "The export wrote an empty file because the report was rendered before its pages were "
        "laid out. The fix lays the pages out first and checks the page count before writing."}},
      {"out_5d10a7e33c92",
       {"a handoff",
        "Session 40 found why the PDF came out empty; session 41 takes over the fix and its "
        "verification."}},
      {"out_8a3d5e6710bc",
       {"", "Adds a failing test for the empty PDF export, so the fix that follows has something "
            "to turn green."}},
  };
  // Matches by id, so the table need not follow the order of the rows, and a row it does not name
  // keeps its what and summary unset. An id changed in LiteralRows but not in the table would lose
  // its text without an error.
  for (wire::Output& r : rows) {
    for (const auto& [id, pair] : said) {
      if (r.id != id) continue;
      r.what = outputs::CleanWhat(pair.first);
      r.summary = outputs::CapSummary(pair.second).text;
    }
    // Six of the eight rows get the task; those of ses_adhoc_3 and ses_40 have none.
    if (r.session == "ses_41") r.task = wire::OutputTask{"T-41", "PDF export writes an empty file"};
  }

  outputs::DecideFresh(rows, kNow2b);
  wire::Outputs topic;
  topic.fresh_window_hours = outputs::FreshWindowAt(kNow2b) / kHour;
  // Each row adds to exactly one of the four counters, so these sum to 8. The last branch takes
  // whatever class is not named above it, so a class added to Classify would be counted as routine
  // until it gets a branch here.
  for (wire::Output& r : rows) {
    outputs::RowClass c = outputs::Classify(r);
    r.class_ = c.cls;
    r.class_because = c.because;
    // Default facts are passed, so the answer rests on the row itself.
    outputs::Whose w = outputs::WhoseOf(r, outputs::WhoseFacts{});
    r.whose = w.whose;
    r.teammate = w.teammate;
    if (r.class_ == "review") {
      ++topic.counts.needs_review;
    } else if (r.class_ == "document") {
      ++topic.counts.documents;
    } else if (r.class_ == "working") {
      ++topic.counts.working;
    } else {
      ++topic.counts.routine;
    }
  }
  // An id other than kAgent gives an empty name, the sample having a single agent.
  const outputs::AgentNameFn agent_name = [](const std::string& id) {
    return id == kAgent ? std::string("tarn-keeper") : std::string();
  };
  const outputs::SessionAgents session_agent = {{"ses_41", std::string(kAgent)},
                                                {"ses_40", std::string(kAgent)}};
  // These three need the complete set of rows, so they run before the vector is moved into the
  // topic; after that move rows must not be read.
  outputs::AttachFamilies(rows);
  outputs::DecideReview(rows, kNow2b, agent_name, session_agent);
  outputs::AttachProducers(rows, agent_name, session_agent);

  topic.outputs = std::move(rows);
  // These counts are literal and must follow LiteralRows by hand. Detected only: r2, r5 and r7.
  // Announced only: r3 and r6. Pending: r3, r4, r6 and r8. The remaining r1, r4 and r8 are both
  // announced and detected, which makes 3 + 2 + 3 = 8.
  topic.counts.total = 8;
  topic.counts.detected_only = 3;
  topic.counts.announced_only = 2;
  topic.counts.pending = 4;
  topic.rows = 8;
  topic.window = 100;
  // The first argument repeats the window set just above; keep the two equal.
  topic.rule = wire::OutputOrderRuleFor(100, 50);
  topic.scanned = wire::OutputScan{
      25, 123, 418339201, 86400, Ago2b(24 * kHour),
      "detection reads the tool spine of every session active inside the horizon, newest first, "
      "and remembers how far it read; a session outside the horizon was not looked at"};
  return topic;
}

// The status of an agent that is quiet with work waiting: accepted only
// with pending work of one item or more and a source.
Result<wire::Status> Idle(Time since, wire::Evidence evidence, const wire::PendingWork& work) {
  wire::Status s{std::string(wire::kStateIdle), since, std::move(evidence)};
  // The pending work goes in before CheckStatus runs, so the check sees the status exactly as it
  // will be sent.
  s.evidence.pending_work = work;
  if (work.items <= 0 || work.source.empty() || !wire::CheckStatus(s)) {
    // This text travels up through Sample2b to EmitIndented, which prints it and ends with 1.
    return Fail(Error("sample2b: wire.Idle refused the pending work this sample built for it"));
  }
  return s;
}

// Reads the finished outputs, so the agent's waiting work is drawn from the same rows the document
// shows.
Result<wire::Agents> AgentsTopic(const wire::Outputs& outs) {
  wire::PendingWork work;
  for (const wire::Output& r : outs.outputs) {
    if (r.pending) work.refs.push_back(r.id);
  }
  // Counted from the refs, so the two cannot differ. LiteralRows marks four rows pending.
  work.items = static_cast<int64_t>(work.refs.size());
  // Written by hand to describe those four: r4 is the pull request, r8 the report, r3 and r6 the
  // two never seen. Changing which rows are pending means rewriting it.
  work.summary = "an open pull request, a report not yet reviewed, and two deliverables announced but never seen";
  work.source = "outputs";

  wire::Evidence ev;
  ev.last_event_at = Ago2b(22 * kMinute);
  ev.at_turn_boundary = true;
  // The 22 minutes since the last event, in seconds: 22 * 60 = 1320.
  ev.quiet_for_s = 1320;

  wire::Agent a;
  // A refused status returns the error from here and no agent is built. Visibility is worked out
  // next because it reads the accepted state.
  KESH_ASSIGN_OR_RETURN(a.status, Idle(Ago2b(22 * kMinute), ev, work));
  a.visibility = wire::Visible(a.status.state, &work, "");
  a.id = kAgent;
  a.name = "tarn-keeper";
  a.purpose = "triages and fixes production issues";
  a.kind = "event_woken";
  a.owner = wire::Owner{"person", "usr_il", "Ilvane"};
  a.charter = wire::Charter{"repo:" + std::string(kRepoName) + "@.claude/agents/tarn-keeper.md", "3f9c1e2", "ok"};
  a.first_seen_at = Ago2b(21 * 24 * kHour);
  a.last_seen_at = Ago2b(22 * kMinute);
  a.session_count = 41;
  a.bound_by = "env";
  a.model_history = {wire::Segment{"codex", "gpt-5.6-sol", Ago2b(24 * kHour), Ago2b(22 * kMinute),
                                   {"ses_41"}, "handoff"}};
  wire::Agents topic;
  topic.agents.push_back(std::move(a));
  return topic;
}

// One page at the end of a transcript, with four events numbered 4180 to 4183. next_seq is one
// past the last of them and equals total, which fits complete being true.
wire::TranscriptPage Page() {
  const std::string main_file = std::string(kProjectDir) + "/9c1e2f7.jsonl";
  const std::string sub_file = std::string(kProjectDir) + "/9c1e2f7/subagents/agent-a0dc2fe3.jsonl";
  wire::TranscriptPage p;
  p.at = kNow2b;
  p.session = "ses_41";
  p.from_seq = 4180;
  p.next_seq = 4184;
  p.total = 4184;
  p.complete = true;

  wire::TxEvent said;
  said.seq = 4180;
  said.at = Ago2b(9 * kMinute);
  said.kind = "assistant";
  said.role = "assistant";
  said.model = "claude-fable-5";
  said.text = wire::TxText{"I will open the pull request now.", false, 0, ""};
  said.usage = wire::Tokens{12, 210, 88010, 2200};

  wire::TxEvent call;
  // Sample2b copies this event by its position, the second in p.events, as the example of a
  // streamed event.
  call.seq = 4181;
  call.at = Ago2b(9 * kMinute);
  call.kind = "tool_call";
  call.role = "assistant";
  call.tool = wire::TxTool{"Bash",
                           json::Raw{R"({"command":"gh pr create --fill","description":"open the PR"})"},
                           false, 0, "", std::string(kGhToolUse)};

  wire::TxEvent result;
  result.seq = 4182;
  result.at = Ago2b(8 * kMinute);
  result.kind = "tool_result";
  result.role = "user";
  result.result = wire::TxResult{};
  result.result->ok = true;
  result.result->error_stated = true;
  result.result->output = kPR1700;
  result.result->truncated = true;
  result.result->full_bytes = 41022;
  // The ref names session, event number and part, so it has to change with seq. The fetch reply in
  // Sample2b asks for this same ref and repeats 41022 as its total.
  result.result->full_ref = "tx:ses_41:4182:result";
  result.result->tool_use_id = kGhToolUse;

  wire::TxEvent thought;
  thought.seq = 4183;
  thought.at = Ago2b(8 * kMinute);
  thought.thread = std::string(kThread);
  thought.kind = "thinking";
  thought.role = "assistant";
  thought.text = wire::TxText{"The PDF was empty because the report had no pages.", true, 20481,
                              "tx:ses_41:4183:text"};
  thought.not_seen = Blind2();

  p.events = {said, call, result, thought};
  p.threads = {wire::TxThread{std::string(kThread), "fix the empty-PDF bug in PDFReport.swift", 214,
                              Ago2b(30 * kMinute), Ago2b(8 * kMinute), sub_file}};
  // The figures 3970 and 214 add up to the page's total of 4184, and 214 is also the figure given
  // for the thread above.
  p.files = {wire::TxFile{main_file, "", 9493894, 3970, true, ""},
             wire::TxFile{sub_file, std::string(kThread), 611204, 214, true, ""}};
  wire::BlindPeriod gap;
  gap.id = "blind_2";
  gap.from = Ago2b(6 * kHour);
  gap.to = Ago2b(5 * kHour);
  gap.cause = "daemon_not_running";
  // One hour, the distance between from and to, and the same 1h the detail states in words.
  gap.duration_s = 3600;
  gap.detail = "the daemon was not running for 1h; anything that happened in that time was not seen as it happened";
  p.blind = {gap};
  return p;
}

}  // namespace
}  // namespace sample_2b

// Builds the outputs first, since the agent's pending work is read from them, and then the
// replies, which reuse parts of the page. An error from either topic is returned as it is, and no
// partial document leaves the function.
Result<Sample2bDoc> Sample2b() {
  using namespace sample_2b;
  // Freshness reads the hour in the rows' zone: UTC here, so the document
  // does not change with the machine's zone.
  SampleRowsZone utc;
  KESH_ASSIGN_OR_RETURN(wire::Outputs outs, OutputsTopic());
  KESH_ASSIGN_OR_RETURN(wire::Agents agents, AgentsTopic(outs));

  Sample2bDoc doc;
  doc.at = kNow2b;
  doc.data.Set(std::make_shared<const wire::Agents>(std::move(agents)));
  // Moves outs away, so whatever needs the outputs has to be built above this line.
  doc.data.Set(std::make_shared<const wire::Outputs>(std::move(outs)));
  doc.transcript_page = Page();

  doc.transcript_event.session = "ses_41";
  // Needs the page to be filled already. Index 1 is the tool call with seq 4181, so reordering the
  // page's events changes what this reply shows.
  doc.transcript_event.event = doc.transcript_page.events[1];
  doc.transcript_event.at = kNow2b;
  doc.transcript_event.state = "live";

  // The stream replies show different conditions at one and the same instant: live, behind and
  // ended. They are separate examples, not a sequence.
  wire::TranscriptFollowStatus& st = doc.transcript_follow_status;
  st.session = "ses_41";
  st.at = kNow2b;
  st.state = "behind";
  // The detail below repeats these 7 seconds in words, so edit both together.
  st.behind_s = 7;
  st.poll_s = 0.5;
  st.detail = "the transcript was written 7s after the newest event this tail could read out of it; the stream is behind the file";
  st.next_seq = 4184;
  st.total = 4184;

  wire::TranscriptFollowEnded& end = doc.transcript_follow_ended;
  end.session = "ses_41";
  end.reason = "session_ended";
  end.detail = "this session has ended (runtime_reported), so the transcript is complete: nothing more will be written to it";
  end.at = kNow2b;
  // The same end position as in the page and the follow status, 4184 in all three.
  end.next_seq = 4184;
  end.total = 4184;

  wire::FetchResult& f = doc.fetch_result;
  f.ref = "tx:ses_41:4182:result";
  // The reply covers the start of the result: from offset 0, 16384 of 41022 bytes, which leaves
  // 24638 and is why truncated is true.
  f.bytes = 16384;
  f.content = std::string(kPR1700) + "\n…";
  f.truncated = true;
  f.at = kNow2b;
  f.offset = 0;
  f.total_bytes = 41022;
  return doc;
}

}  // namespace kesh::cli
