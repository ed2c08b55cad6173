/*
 * Sends a question to a named agent's live session and reports no more about its arrival than the
 * channel proves. RunAsk parses the words, reads agents and sessions from the daemon's socket or
 * else from a local snapshot, and passes them to messaging::PerformAsk by way of
 * AskWithPlacedScope, which first settles the checkout a bare name belongs to. The outcome is
 * printed as JSON, or as text by the Print functions: files, addressee, then delivery. The exit
 * code is 2 for a bad command line, 1 when the ask didn't succeed and 0 when it did.
 */
#include "cli/messages/ask.h"

#include <fmt/format.h>

#include <cstdlib>
#include <memory>
#include <set>
#include <thread>

#include "base/json_time.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "config/config.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "cli/common/place_names.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "repos/keep_out.h"
#include "registry/ids.h"
#include "supervise/live_guard.h"
#include "wire/topics_sessions.h"

namespace kesh::cli {
namespace {

// The 10s named here is written by hand; the default that applies is the one RunAsk gives the wait
// flag, so the two change together.
constexpr std::string_view kAskUsage =
    R"(kesh ask <agent> "<your question>"

Sends a question to the live session working as that agent, over the session's
own socket. It wakes an idle agent — which is the whole point; a hook cannot,
because an idle session produces no events to hook.

  --wait <dur>     how long to wait for a receipt (default 10s; 0 to not wait)
  --interrupt      may interrupt what the agent is doing. Without it the run
                   keeps going and the question lands at the next boundary.
  --ref <path>     a file the question is about, referenced IN PLACE: the agent
                   reads it with its own tools and nothing is copied. Repeatable.
                   A relative path resolves against the agent's own cwd, and the
                   resolved absolute path is shown before anything is sent.
  --attach <path>  a file FROZEN into the thread: Kesh copies it (up to 30 MiB)
                   so the answer is about the file as it was when you asked,
                   even after the original changes. Repeatable. A relative path
                   resolves against YOUR cwd — an attach is "this exact file,
                   here". Copies live exactly as long as the thread does.
  --json           the whole result as JSON

Flags go before the question. Anything after the question is part of the
question — this command will say so if the text looks like a mis-placed flag.

A name means the agent of that name in the checkout you run this from: two
repositories can each declare an ostra, and they are two agents. Outside any
checkout a name that several agents carry is refused with their ids; type the
full id (agt_ostra@skeld-kesh) to name one from anywhere.

Exits non-zero when there is no addressee — no live session of that agent, or
more than one, between which Kesh will not choose.

The question is kept in the agent's thread, on this machine only and never
committed. 'kesh messages <agent>' reads it back. A session bound to no agent
has no thread: the message is still sent, and this says so rather than letting
it look kept.

Kesh holds a live messaging credential for each session it captured one from.
Anything that can read Kesh's state directory can speak into those sessions;
'kesh health' says how many are held.
)";

// Shown for the "queue" channel whether or not there is a receipt. The five blanks line the text
// up behind "SENT ", as in the other blocks.
constexpr std::string_view kQueuedLines =
    "     queued to the session's Codex thread. It is read at the session's next\n"
    "     turn boundary — which may be minutes away if the agent is mid-task.\n"
    "     `codex queue` exits 0 for a finished thread as cheerfully as for a live\n"
    "     one, so this proves a command ran and nothing more. The row stays `asked`\n"
    "     until Kesh finds the question in the session's own rollout, and ages to\n"
    "     `unanswered` in public if it never does. `kesh messages <agent>` shows it.\n";

// Shown when another channel gave no receipt. Silence is reported as unknown, neither as success
// nor as failure.
constexpr std::string_view kNoReceiptLines =
    "     written to the session's socket. No receipt came back inside the wait.\n"
    "     That is the good case AND the bad case: the runtime answers only when\n"
    "     something HAPPENS to a message — held, denied, dropped — so a message the\n"
    "     session simply accepted is silent, and so is one that never arrived.\n"
    "     Kesh wrote the bytes; it cannot prove more than that. Look at the session.\n";

constexpr std::string_view kHeldLines =
    "     held is not a failure — it is the recipient's consent model working. The\n"
    "     message is in their inbox, visible to them and to nobody else, waiting for\n"
    "     their approval. Their `crossSessionInbound` setting governs that door.\n";

// What --json prints: the resolution always (null when the send was never
// tried), the rest only when there is something.
struct AskVerbResult {
  std::optional<messaging::Resolution> resolution;
  std::optional<messaging::Delivery> delivery;
  std::optional<messaging::Receipt> receipt;
  std::vector<wire::MessageRef> refs;
  std::string thread;
  std::string error;
};
KESH_JSON_RECORD(AskVerbResult, KESH_F(resolution, "resolution"),
                 KESH_F(delivery, "delivery", json::kOmitEmpty),
                 KESH_F(receipt, "receipt", json::kOmitEmpty),
                 KESH_F(refs, "refs", json::kOmitEmpty),
                 KESH_F(thread, "thread", json::kOmitEmpty),
                 KESH_F(error, "error", json::kOmitEmpty));

// The braces fill AskVerbResult by position, so adding or moving a member there needs the same
// change here.
AskVerbResult AskResultOf(const messaging::AskOutcome& o) {
  return {o.Resolution, o.Delivery, o.Receipt, o.Refs, o.Thread, o.Err};
}

// The members of a daemon line the snapshot read looks at.
struct AskDaemonLine {
  std::string type;
  std::string topic;
  // Left undecoded until type and topic tell which shape it has.
  json::Raw data;
};
KESH_JSON_RECORD(AskDaemonLine, KESH_F(type, "type"), KESH_F(topic, "topic"),
                 KESH_F(data, "data"));

// The two topics of a snapshot's data; the others are passed over.
struct AskSnapshotTopics {
  std::optional<wire::Agents> agents;
  std::optional<wire::Sessions> sessions;
};
KESH_JSON_RECORD(AskSnapshotTopics, KESH_F(agents, "agents"), KESH_F(sessions, "sessions"));

// AskSnapshot stops after two topics have answered, so a topic added here needs its count changed
// as well.
constexpr std::string_view kAskSubscribe = R"({"type":"subscribe","topics":["agents","sessions"]})";

// One topic's data into its part: 1 when it decoded (null leaves the part
// absent), else 0.
template <class T>
int AskTake(std::string_view data, std::optional<T>& part) {
  // Null is a complete answer: it counts as taken, so reading needn't go on for a topic that has
  // no data. A failed decode gives 0, and the count then never reaches two.
  if (TrimSpace(data) == "null") {
    part.reset();
    return 1;
  }
  Result<T> v = json::Decode<T>(data);
  if (!v) return 0;
  part = std::move(*v);
  return 1;
}

// Empty when the current folder can't be read, for instance because it was deleted.
std::string AskStartFolder() { return path::Getwd().value_or(""); }

}  // namespace

// The waits between attempts to place the caller's folder. A test program may shorten them through
// the environment; elsewhere the variable is ignored, as is a value that doesn't parse or is
// negative.
PlaceSeams ProcessPlaceSeams() {
  PlaceSeams s;
  if (!supervise::IsTestProgram()) return s;
  const char* v = std::getenv(std::string(kTestPlacePauseEnv).c_str());
  if (v == nullptr) return s;
  Result<Duration> d = ParseDuration(v);
  if (!d || *d < Duration{}) return s;
  for (Duration& w : s.waits) {
    // Zero waits stay zero and none is dropped, so the number of attempts holds: 0, 2s, 3s with
    // "5ms" becomes 0, 5ms, 5ms.
    if (w > Duration{}) w = *d;
  }
  return s;
}

// True for " AGT_ostra@skeld-kesh", false for "ostra". A full id needs no checkout to tell which
// agent is meant.
bool NamesItsRecord(std::string_view agent) {
  return HasPrefix(ToLower(TrimSpace(agent)), "agt_");
}

// Fills in the scope of the checkout that holds folder. False means the place couldn't be read,
// and the request comes back unchanged. Being outside any repository is an answer too: true, with
// an empty scope.
std::pair<messaging::AskRequest, bool> AskRequestFor(const std::string& folder,
                                                     messaging::AskRequest req,
                                                     const PlaceFn& place) {
  const std::string abs = path::Abs(folder).value_or(folder);
  const outputs::CheckoutPlace p = place ? place(abs) : outputs::PlaceWorkingRepository(abs);
  if (!p.placed) return {std::move(req), false};
  req.Scope = p.repo ? registry::AgentScope(&*p.repo) : std::string();
  return {std::move(req), true};
}

// Tries to place the folder once per entry in seams.waits and sends at the first success, so at
// most one message goes out. The bool tells whether send was called, not whether it succeeded.
std::pair<messaging::AskOutcome, bool> AskWithPlacedScope(const std::string& folder,
                                                          const messaging::AskRequest& req,
                                                          const AskSendFn& send,
                                                          const PlaceSeams& seams) {
  // An id settles the agent, so git trouble in the current folder can't hold up the send.
  if (NamesItsRecord(req.Agent) || !TrimSpace(req.AgentID).empty()) return {send(req), true};
  bool noted = false;
  for (const Duration pause : seams.waits) {
    if (pause > Duration{}) {
      // Said once, and just before the first real pause, so a folder placed at once prints nothing
      // extra.
      if (!noted) {
        Put(seams.err,
            "kesh ask: Kesh cannot read which workspace you are in yet — reading it again for "
            "up to 10 seconds…\n");
        noted = true;
      }
      if (seams.sleep) {
        seams.sleep(pause);
      } else {
        std::this_thread::sleep_for(pause);
      }
    }
    // AskRequestFor gets a copy, so a later attempt starts from the caller's own request.
    auto [placed_req, placed] = AskRequestFor(folder, req, seams.place);
    if (placed) return {send(placed_req), true};
  }
  // Sending with no scope here could reach an agent of the same name in another repository, so the
  // ask ends with an error instead.
  messaging::AskOutcome out;
  out.Err = fmt::format(
      "Kesh could not read which workspace you are in (git did not answer in 10 seconds), so it "
      "cannot tell which {} you mean. Nothing was sent — try again.",
      req.Agent);
  return {std::move(out), false};
}

// The question has already been parsed, so a flag inside it is plain text. This tells the owner so
// and changes nothing in what is sent.
void WarnTrailingFlags(const FlagSet& fs, std::string_view question, std::FILE* err) {
  std::set<std::string, std::less<>> spellings;
  for (const std::string& name : fs.Names()) {
    spellings.insert("--" + name);
    spellings.insert("-" + name);
  }
  for (const std::string& word : Fields(question)) {
    // The whole word must match: "--wait" does, "--wait=5s" doesn't.
    if (!spellings.contains(word)) continue;
    Put(err, "note: the question contains " + Quote(word) +
                 ". Flags go BEFORE the question; this one is being sent as part of the text, "
                 "exactly as typed.\n");
    // One note is enough, for the first such word.
    return;
  }
}

// An encoding error goes to err, so whoever reads the JSON from out never gets a message in its
// place.
void PrintEncoded(const Result<std::string>& json, const AskStreams& s) {
  if (!json) {
    Put(s.err, "kesh ask: " + json.error().text() + "\n");
    return;
  }
  Put(s.out, *json + "\n");
}

void PrintRefs(const std::vector<wire::MessageRef>& refs, const AskStreams& s) {
  std::string text;
  for (const wire::MessageRef& r : refs) {
    text += "FILE " + r.path + "\n";
    // Any other kind is described as a reference.
    if (r.kind == "attachment") {
      text += "     frozen copy of " + r.origin + " — the answer stays about the file as it is now\n";
    } else {
      text += "     referenced in place — the agent reads it as it stands; nothing is copied\n";
    }
  }
  Put(s.out, text);
}

// An addressee goes to out, the lack of one to err. The time is passed in, so the age of the last
// run doesn't depend on the clock at printing.
void PrintResolution(const messaging::Resolution& r, Time now, const AskStreams& s) {
  // Both are checked: an outcome that says addressed but carries no addressee is printed as having
  // none.
  if (r.Outcome == messaging::kAddressed && r.Addressee) {
    std::string text = "TO   " + r.Addressee->Where() + "\n";
    if (!r.Addressee->Reachable) text += "     unreachable — " + r.Addressee->Unreachable + "\n";
    Put(s.out, text);
    return;
  }
  std::string text = "NO ADDRESSEE — " + r.Because + "\n";
  // Candidates are listed just for an ambiguous name; for the other outcomes the last run, if
  // known, is the useful hint.
  if (r.Outcome == messaging::kAmbiguous) {
    if (!r.Candidates.empty()) text += "\n";
    for (const messaging::Addressee& c : r.Candidates) {
      text += "  " + c.Where() + (c.Reachable ? "" : "  [unreachable]") + "\n";
    }
  } else if (r.LastRun) {
    text += fmt::format("  it last ran {} ago (session {})\n", HumanSince(now - r.LastRun->At),
                        r.LastRun->Session);
  }
  Put(s.err, text);
}

// The order of the cases matters: the queue channel first, as its lines hold with or without a
// receipt, then a missing receipt, then what the receipt says.
void PrintDelivery(const messaging::Delivery& d, const std::optional<messaging::Receipt>& receipt,
                   std::string_view thread, const AskStreams& s) {
  std::string text = d.FromMode.empty()
                         ? fmt::format("SENT {} · {}\n", d.MessageID, d.Channel)
                         : fmt::format("SENT {} · {} · from_mode {}\n", d.MessageID, d.Channel,
                                       d.FromMode);
  if (!thread.empty()) text += "     " + std::string(thread) + "\n";
  if (d.Channel == "queue") {
    Put(s.out, text + std::string(kQueuedLines));
    return;
  }
  if (!receipt) {
    Put(s.out, text + std::string(kNoReceiptLines));
    return;
  }
  text += "     " + receipt->State;
  if (!receipt->DropReason.empty()) text += " (" + receipt->DropReason + ")";
  if (!receipt->Sentence.empty()) text += " — " + receipt->Sentence;
  text += "\n";
  // Comes before the known states, so that an unrecognised receipt is quoted as it arrived and
  // gets no explanation that may not fit.
  if (!receipt->Understood()) {
    text +=
        "     Kesh did not recognise that receipt. The channel answered, so it is alive,\n"
        "     but its vocabulary has moved. The line it sent, verbatim:\n"
        "       " + receipt->Raw + "\n";
  } else if (receipt->State == "held") {
    text += kHeldLines;
  } else if (receipt->State == "dropped" && receipt->DropReason == "duplicate") {
    text +=
        "     the session drops a message identical to one it saw in the last 30 seconds.\n"
        "     Change a word, or wait.\n";
  }
  Put(s.out, text);
}

// Rounds down to one unit: 90 minutes is "1h", 47h59m is "47h", 48h is "2d" and 71h still "2d". A
// negative span, from a clock that moved, reads "less than a minute".
std::string HumanSince(Duration d) {
  if (d < kMinute) return "less than a minute";
  if (d < kHour) return fmt::format("{}m", d / kMinute);
  const int64_t hours = d / kHour;
  if (hours < 48) return fmt::format("{}h", hours);
  return fmt::format("{}d", hours / 24);
}


// Accepts two forms of reply: one "snapshot" line with the topics together, or a line per topic,
// gathered in built. Gives nullopt when no sessions were read, since agents alone can't name a
// live session.
std::optional<wire::Snapshot> AskSnapshot(const std::string& socket,
                                          const AskSnapshotBounds& bounds) {
  ReadBounds rb;
  rb.dial = bounds.dial;
  rb.line_cap = bounds.line_cap;
  AskSnapshotTopics built;
  int taken = 0;
  // Just the first line of a topic counts. Without these flags two agents lines would make taken 2
  // and end the read before any sessions came.
  bool took_agents = false, took_sessions = false;
  std::optional<wire::Snapshot> whole;
  bool whole_seen = false;
  // Every end of the exchange (done, a failed read, the deadline) leaves
  // what was read; only a dial or write failure gives nothing at all.
  (void)SocketRequestLine(socket, kAskSubscribe, bounds.exchange, [&](std::string_view line) -> Result<bool> {
    Result<AskDaemonLine> env = json::Decode<AskDaemonLine>(line);
    // False asks for the next line and true ends the exchange, so a line that doesn't decode is
    // passed over.
    if (!env) return false;
    if (env->type == "snapshot") {
      Result<AskSnapshotTopics> topics = json::Decode<AskSnapshotTopics>(env->data.bytes);
      if (!topics) return false;
      // Set even when the snapshot lacks sessions: it is the daemon's full answer, so the result
      // is then nullopt rather than whatever built holds.
      whole_seen = true;
      if (topics->sessions) {
        wire::Snapshot snap;
        if (topics->agents) snap.Set(std::make_shared<const wire::Agents>(std::move(*topics->agents)));
        snap.Set(std::make_shared<const wire::Sessions>(std::move(*topics->sessions)));
        whole = std::move(snap);
      }
      return true;
    }
    if (env->topic == wire::Agents::kTopic && !took_agents) {
      took_agents = true;
      taken += AskTake(env->data.bytes, built.agents);
    } else if (env->topic == wire::Sessions::kTopic && !took_sessions) {
      took_sessions = true;
      taken += AskTake(env->data.bytes, built.sessions);
    }
    // Two means both topics were answered, null included. Otherwise reading goes on until the
    // exchange ends by itself.
    return taken >= 2;
  }, rb);
  if (whole_seen) return whole;
  if (!built.sessions) return std::nullopt;
  wire::Snapshot snap;
  if (built.agents) snap.Set(std::make_shared<const wire::Agents>(std::move(*built.agents)));
  snap.Set(std::make_shared<const wire::Sessions>(std::move(*built.sessions)));
  return snap;
}

// Parses in two rounds, because flags may stand before the agent or between it and the question.
// The first word left over is the agent, the rest the question.
int RunAsk(const std::vector<std::string>& args) {
  VerbFlagOutput sink;
  FlagSet fs("ask", sink.stream());
  // This and the pointers below are filled by the parser; they are read after the second round,
  // which may still change them.
  Duration* wait = fs.Dur("wait", 10 * kSecond, "how long to wait for a receipt");
  bool* interrupt =
      fs.Bool("interrupt", false, "may interrupt the run; without it the run keeps going");
  std::string* session =
      fs.String("session", "", "which live session of the agent, when more than one runs");
  bool* as_json = fs.Bool("json", false, "print the result as JSON");
  std::vector<std::string>* refs =
      fs.List("ref", "a file the question is about, referenced in place (repeatable)");
  std::vector<std::string>* attach =
      fs.List("attach", "a file frozen into the thread as a copy (repeatable)");
  if (!sink.Parse(fs, args, kAskUsage, "ask")) return 2;
  if (fs.Args().empty()) {
    Put(stderr, kAskUsage);
    return 2;
  }
  const std::vector<std::string> rest = fs.Args();
  const std::string agent = rest[0];
  // Flags may also stand between the agent and the question.
  if (!sink.Parse(fs, std::vector<std::string>(rest.begin() + 1, rest.end()), kAskUsage, "ask")) return 2;
  // Words are joined by single blanks, so an unquoted `kesh ask ostra is it done` asks "is it
  // done".
  const std::string question(TrimSpace(Join(fs.Args(), " ")));
  if (question.empty()) {
    Put(stderr, "kesh ask: there is no question to send.\n");
    return 2;
  }
  WarnTrailingFlags(fs, question);
  // Up to here only the command line has been looked at; no session was read and nothing sent.
  if (StopAfterParse()) return 0;

  const config::Config cfg = config::Load();
  outputs::SetStayOut(true);
  std::optional<wire::Snapshot> snap = AskSnapshot(cfg.Socket);
  if (!snap) snap = LocalSnapshot();
  // A snapshot without sessions is refused as well: the place names and the topics below are built
  // from them.
  if (!snap || snap->Get<wire::Sessions>() == nullptr) {
    Put(stderr, "Kesh cannot read this machine's sessions, so it cannot say which one is " + agent +
                    ".\n`kesh sessions` will show the same failure with its reason.\n");
    return 1;
  }

  messaging::AskRequest req;
  req.Agent = agent;
  req.Session = *session;
  req.Text = question;
  req.Interrupt = *interrupt;
  req.RefPaths = *refs;
  req.AttachPaths = *attach;
  // The same folder decides which checkout a bare agent name belongs to.
  req.OwnCwd = AskStartFolder();
  req.Wait = *wait;
  // Places are named by their repositories, not by the scope's hash.
  const PlaceNames places(snap->Get<wire::Sessions>());
  // Points into snap and refers to places, so both must stay alive until the ask has returned.
  const messaging::Topics topics{snap->Get<wire::Agents>(), snap->Get<wire::Sessions>(),
                                 [&places](std::string_view scope) { return places.Of(scope); }};
  auto [outcome, called] = AskWithPlacedScope(
      req.OwnCwd, req,
      [&](const messaging::AskRequest& r) {
        return messaging::PerformAsk(topics, cfg.StateDir, r);
      },
      ProcessPlaceSeams());

  // The send was never tried, so the JSON has a null resolution and the error.
  if (!called) {
    if (*as_json) {
      PrintJSON(AskVerbResult{.error = outcome.Err});
    } else {
      Put(stderr, "kesh ask: " + outcome.Err + "\n");
    }
    return 1;
  }
  // Failures are printed as JSON too; the exit code tells them apart from a success.
  if (*as_json) {
    PrintJSON(AskResultOf(outcome));
    return outcome.OK ? 0 : 1;
  }
  const Time now = Now();
  if (outcome.OK) {
    PrintRefs(outcome.Refs);
    if (outcome.Resolution) PrintResolution(*outcome.Resolution, now);
    if (outcome.Delivery) PrintDelivery(*outcome.Delivery, outcome.Receipt, outcome.Thread);
    return 0;
  }
  if (outcome.Resolution) PrintResolution(*outcome.Resolution, now);
  const std::string because = outcome.Resolution ? outcome.Resolution->Because : std::string();
  // PrintResolution has already shown the reason, so an error with the same words isn't repeated.
  if (!outcome.Err.empty() && outcome.Err != because) {
    Put(stderr, "\nkesh ask: " + outcome.Err + "\nNothing was sent.\n");
  }
  return 1;
}

}  // namespace kesh::cli
