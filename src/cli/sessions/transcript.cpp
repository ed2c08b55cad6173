/*
 * Prints one session's transcript, or the payload behind one ref, using an engine built for this
 * run. RunTranscript puts the arguments in order and takes one of three paths: a single fetch, the
 * counts, or a page that can be filled out and then followed. PrintEvent makes one line of an
 * event, and in text mode the page and the live tail both print through PrintEvents.
 * FollowTranscript starts at the page's next seq and asks again on each tick until a signal, an
 * error or the transcript's end stops it.
 */
#include "cli/sessions/transcript.h"

#include <poll.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <memory>

#include <fmt/format.h>

#include "base/flags.h"
#include "base/json.h"
#include "base/strings.h"
#include "blindlog/log.h"
#include "daemon/oneshot.h"
#include "daemon/signal_gate.h"
#include "engine/engine.h"
#include "engine/family_needs.h"
#include "cli/common/bounds.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "repos/keep_out.h"
#include "platform/dirs.h"
#include "txread/txread.h"

namespace kesh::cli {

namespace {

// The limit --fetch sends, 1,073,741,824, so that one request normally brings the whole payload;
// RunTranscript still checks for an answer that was cut.
constexpr int64_t kFetchWhole = 1 << 30;

constexpr std::string_view kTranscriptUsage =
    "kesh transcript <session> [--from N] [--limit N] [--follow] [--json] [--count]\n"
    "kesh transcript --fetch tx:<session>:<seq>:<input|result|text>\n"
    "\n"
    "  Everything the transcript holds, in the daemon's own order — main agent and\n"
    "  subagents stitched into one stream, marked with their thread.\n"
    "\n"
    "  --count  the numbers metric 10 is measured on: events, tool calls, threads\n"
    "  --follow live tail; it says when it is behind the file or has stopped\n"
    "  --full   fetch every truncated payload rather than printing the bound\n"
    "  --fetch  the rest of one truncated payload, by its ref\n";

// Exit code 1 stands for a failed read; wrong usage exits with 2.
int TxFailed(const Error& e) {
  Put(stderr, "kesh transcript: " + e.text() + "\n");
  return 1;
}

// The ref is printed as it came, so a reader can hand it straight to --fetch. A payload that is
// not truncated adds nothing to its line.
std::string TxMark(bool truncated, int64_t full_bytes, const std::string& ref) {
  if (!truncated) return "";
  return fmt::format(" [truncated, {} bytes; fetch {}]", full_bytes, ref);
}

// A tool's input as text: a JSON string (what a cut input is) by its value,
// any other JSON as written.
std::string InputText(const json::Raw& input) {
  // A string that starts with a quote but does not decode falls through and is shown as its raw
  // bytes.
  std::string_view b = TrimSpace(input.bytes);
  if (b.starts_with('"')) {
    if (Result<std::string> s = json::Decode<std::string>(b)) return *s;
  }
  return std::string(b);
}

// The whole payload behind ref, or the fetch's error; `still_cut` says the
// last answer still had more to give.
Result<std::string> FetchWhole(const FetchFn& fetch, const std::string& ref,
                               const FillBounds& bounds, bool* still_cut) {
  // Gathers the payload slice by slice: 250 bytes with a slice of 100 take requests at offsets 0,
  // 100 and 200, and the third answer is no longer truncated. If bounds.requests runs out first,
  // the bytes so far are returned with still_cut true; a failed request drops them and returns its
  // error.
  std::string whole;
  int64_t offset = 0;
  *still_cut = true;
  for (int i = 0; i < bounds.requests; ++i) {
    wire::TranscriptRequest req;
    req.type = "fetch";
    req.ref = ref;
    req.limit = bounds.slice;
    req.offset = offset;
    KESH_ASSIGN_OR_RETURN(wire::FetchResult r, fetch(req));
    whole += r.content;
    // The next offset follows from what the answer says it delivered, not from the limit asked
    // for, so a shorter slice leaves no gap.
    offset = r.offset + r.bytes;
    if (!r.truncated) {
      *still_cut = false;
      break;
    }
  }
  return whole;
}

}  // namespace

// Moves flags and their values ahead of the other words and keeps the order within each group, so
// flags may follow the session: "s1 --limit 5 --json" becomes "--limit 5 --json s1".
std::vector<std::string> Reorder(const std::vector<std::string>& args) {
  std::vector<std::string> flags, rest;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-")) {
      rest.push_back(a);
      continue;
    }
    flags.push_back(a);
    if (a.find('=') != std::string::npos) continue;
    // Strips the leading dashes, one or two alike; an argument made only of dashes gives an empty
    // name and so takes no value.
    const std::string name = a.substr(a.find_first_not_of('-') == std::string::npos
                                          ? a.size()
                                          : a.find_first_not_of('-'));
    // These are the flags that take a value. A new one must be added here as well as in
    // DefineTranscriptFlags, or its value would be moved away from it to the positional words. The
    // value is taken even if it starts with a dash, and a flag at the very end is left for the
    // parser to judge.
    if ((name == "from" || name == "limit" || name == "fetch") && i + 1 < args.size()) {
      flags.push_back(args[++i]);
    }
  }
  flags.insert(flags.end(), rest.begin(), rest.end());
  return flags;
}

// Keeps an event on a single line whatever its payload holds. Trimming comes last and the newline
// mark is not a blank, so "a\n" becomes "a ⏎".
std::string OneLine(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\n') {
      out += " ⏎ ";
    } else if (c == '\t') {
      out += ' ';
    } else {
      out += c;
    }
  }
  return std::string(TrimSpace(out));
}


using blindlog::CauseWords;

// A record of the runtime's own that carries no text: its raw line says
// nothing to a reader, its type does.
std::string SystemText(const wire::TxEvent& e, std::string_view text) {
  // Text that opens with a brace is taken for a raw line and replaced by a short label; anything
  // else is returned untrimmed.
  if (!TrimSpace(text).starts_with('{')) return std::string(text);
  if (e.role == "unparsed") return fmt::format("[a line that is not a record, {} bytes]", text.size());
  return fmt::format("[{} record, no text]", e.role.empty() ? std::string("untyped") : e.role);
}

// The kind alone does not pick the layout: a tool_call without a tool, or a tool_result without a
// result, takes the last branch and prints as plain text, possibly empty.
std::string PrintEvent(const wire::TxEvent& e) {
  const std::string thread = e.thread ? "th:" + Truncate(*e.thread, 12) : "main";
  const std::string head = fmt::format("{:>6}  {}  {:<9} {:<14}", e.seq, Stamp(e.at), e.kind, thread);
  std::string line;
  if (e.kind == "tool_call" && e.tool) {
    const wire::TxTool& t = *e.tool;
    // Two cuts are at work here. Truncate shortens the line for display only, while TxMark reports
    // that the payload itself arrived incomplete, so a long input can be shortened without a mark.
    line = fmt::format("{} {} {}{}", head, t.name, Truncate(OneLine(InputText(t.input)), 110),
                       TxMark(t.truncated, t.full_bytes, t.full_ref));
  } else if (e.kind == "tool_result" && e.result) {
    const wire::TxResult& r = *e.result;
    line = fmt::format("{} {} {}{}", head, r.ok ? "ok" : "ERROR", Truncate(OneLine(r.output), 110),
                       TxMark(r.truncated, r.full_bytes, r.full_ref));
  } else {
    const wire::TxText none;
    const wire::TxText& t = e.text ? *e.text : none;
    const std::string value = e.kind == "system" ? SystemText(e, t.value) : t.value;
    line = fmt::format("{} {}{}", head, Truncate(OneLine(value), 118),
                       TxMark(t.truncated, t.full_bytes, t.full_ref));
  }
  line += '\n';
  return line;
}

std::string NotSeenLine(const wire::BlindRef& b) {
  // A zero end means the unwatched stretch is still open, so there is no end time to print.
  if (IsZero(b.to)) {
    return fmt::format("        NOT SEEN — Kesh has not been watching since {} ({}); the events below came in "
                       "then\n",
                       Stamp(b.from), CauseWords(b.cause));
  }
  return fmt::format("        NOT SEEN — Kesh was not watching {} → {} ({}); the events below up to {} came in "
                     "then\n",
                     Stamp(b.from), Stamp(b.to), CauseWords(b.cause), Stamp(b.to));
}

// The caller's named remembers the last stretch announced, so a stretch that spans several calls
// gets its line once. With nullptr that memory lasts for this call only.
std::string PrintEvents(std::span<const wire::TxEvent> events, std::optional<wire::BlindRef>* named) {
  std::optional<wire::BlindRef> local;
  if (named == nullptr) named = &local;
  std::string out;
  for (const wire::TxEvent& e : events) {
    // Every event of an unwatched stretch carries it: the stretch is named
    // once, above the first of them.
    if (e.not_seen && *named != e.not_seen) out += NotSeenLine(*e.not_seen);
    // Events without a stretch leave named alone: for stretches A, A, none, A, B the line is
    // printed above the first A and above B, not above the A that follows the gap.
    if (e.not_seen) *named = e.not_seen;
    out += PrintEvent(e);
  }
  return out;
}

std::string PrintPage(const wire::TranscriptPage& p) {
  std::string out = fmt::format("{} · {} events · showing {} from seq {} · {} threads\n", p.session,
                                p.total, p.events.size(), p.from_seq, p.threads.size());
  for (const wire::TxThread& t : p.threads) {
    out += fmt::format("  thread {}  {} events  {}\n", t.id, t.events, Truncate(t.brief, 90));
  }
  // An incomplete page says so before its events, so a reader does not take the list for the whole
  // transcript.
  if (!p.complete) out += "  INCOMPLETE: " + p.note + "\n";
  for (const wire::BlindPeriod& b : p.blind) {
    out += fmt::format("  NOT SEEN {} → {} ({})\n", Stamp(b.from), Stamp(b.to), CauseWords(b.cause));
  }
  out += '\n';
  out += PrintEvents(p.events);
  return out;
}

// Replaces each truncated payload in place. A fetch that fails leaves the cut payload and its
// truncated mark as they were, and the remaining payloads are still tried.
void FillFull(const FetchFn& fetch, wire::TranscriptPage& page, const FillBounds& bounds) {
  for (wire::TxEvent& e : page.events) {
    bool cut = false;
    if (e.tool && e.tool->truncated) {
      if (Result<std::string> whole = FetchWhole(fetch, e.tool->full_ref, bounds, &cut)) {
        // A whole input is the call's JSON; bytes gathered short of the end
        // are not, and stay a JSON string.
        if (!cut && json::Valid(*whole)) {
          e.tool->input = json::Raw::Trusted(std::move(*whole));
        } else {
          // Encoding the partial bytes as a JSON string keeps the input field valid JSON, and
          // InputText decodes it again for display.
          e.tool->input = json::Raw::Trusted(json::Encode(*whole).value_or("\"\""));
        }
        // Stays true when the requests ran out before the end, so the printed line still carries
        // the mark and the ref.
        e.tool->truncated = cut;
      }
    }
    if (e.result && e.result->truncated) {
      if (Result<std::string> whole = FetchWhole(fetch, e.result->full_ref, bounds, &cut)) {
        e.result->output = std::move(*whole);
        e.result->truncated = cut;
      }
    }
    if (e.text && e.text->truncated) {
      if (Result<std::string> whole = FetchWhole(fetch, e.text->full_ref, bounds, &cut)) {
        e.text->value = std::move(*whole);
        e.text->truncated = cut;
      }
    }
  }
}

int FollowTranscript(const TailFn& tail, const std::string& session, int64_t from, bool as_json,
                     const FollowSeams& seams) {
  // A descriptor passed in through seams stays the caller's and is never closed here; one taken by
  // this function is closed on every return through own.
  const int sigfd = seams.signal_fd >= 0 ? seams.signal_fd : daemon::TakeSignals();
  std::unique_ptr<int, void (*)(int*)> own(seams.signal_fd >= 0 ? nullptr : new int(sigfd),
                                           [](int* fd) {
                                             if (*fd >= 0) ::close(*fd);
                                             delete fd;
                                           });
  using Steady = std::chrono::steady_clock;
  const auto period = std::chrono::duration_cast<Steady::duration>(seams.tick);
  Steady::time_point next = Steady::now() + period;
  std::string last_state;
  std::optional<wire::BlindRef> named;  // the unwatched stretch already named
  int64_t seq = from;
  for (;;) {
    // Wait for the tick, or a signal.
    for (;;) {
      const auto left = next - Steady::now();
      if (left <= Steady::duration::zero()) break;
      // Rounds up so that 0.4 ms left waits 1 ms; rounding down would give poll a zero timeout and
      // spin until the tick.
      const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
      pollfd p{sigfd, POLLIN, 0};
      // Without a signal descriptor poll watches nothing and only sleeps. An interrupted or early
      // return goes round again with the time left worked out afresh.
      const int r = ::poll(&p, sigfd >= 0 ? 1 : 0, static_cast<int>(ms));
      if (r > 0 && (p.revents & POLLIN) != 0) return 0;
    }
    // The next tick is counted from the planned time, not from now, so the time spent reading does
    // not add up to a drift.
    next += period;
    Result<wire::Tail> t = tail(session, seq);
    if (!t) {
      Put(seams.err, "kesh transcript: " + t.error().text() + "\n");
      return 1;
    }
    // Each read starts where the last one ended, so an event is printed once.
    seq = t->next_seq;
    // last_state starts empty, so the first state with a name is reported too; after that a status
    // goes out only when the state differs from the one before.
    const bool changed = t->state != last_state;
    last_state = t->state;
    const Time now = Now();
    if (as_json) {
      for (const wire::TxEvent& e : t->events) {
        (void)Emit(wire::TranscriptEvent{.session = session, .event = e, .at = now,
                                         .state = t->state, .behind_s = t->behind_s},
                   seams.out, seams.err);
      }
      if (changed) {
        wire::TranscriptFollowStatus s;
        s.session = session;
        s.at = now;
        s.state = t->state;
        s.behind_s = t->behind_s;
        s.detail = t->detail;
        s.next_seq = t->next_seq;
        s.total = t->total;
        (void)Emit(s, seams.out, seams.err);
      }
    } else {
      std::string text;
      text += PrintEvents(t->events, &named);
      if (changed) text += fmt::format("[tail {}: {}]\n", t->state, t->detail);
      Put(seams.out, text);
    }
    // Checked after the events are written, so those that came with the final answer appear before
    // the notice that the follow has ended.
    if (t->ended) {
      if (as_json) {
        wire::TranscriptFollowEnded end;
        end.session = session;
        end.reason = t->end_reason;
        end.detail = t->detail;
        end.at = now;
        end.next_seq = t->next_seq;
        end.total = t->total;
        (void)Emit(end, seams.out, seams.err);
      } else {
        Put(seams.out, fmt::format("[follow ended: {} — {}]\n", t->end_reason, t->detail));
      }
      return 0;
    }
  }
}

TranscriptFlags DefineTranscriptFlags(FlagSet& flags) {
  TranscriptFlags f;
  f.from = flags.Int("from", 0, "start at this seq");
  f.limit = flags.Int("limit", 200, "how many events (0 = all)");
  f.follow = flags.Bool("follow", false, "live tail: print events as they are written");
  f.as_json = flags.Bool("json", false, "emit transcript_page messages as JSON");
  f.utc = flags.Bool("utc", false, "print times in UTC instead of the local zone");
  f.count = flags.Bool("count", false, "print only the counts — events, tool calls, threads");
  f.fetch = flags.String(
      "fetch", "", "fetch the full payload behind a truncated one: tx:<session>:<seq>:<part>");
  f.full = flags.Bool("full", false, "do not truncate: fetch every truncated payload in the page");
  return f;
}

int RunTranscript(const std::vector<std::string>& args) {
  FlagSet flags("transcript", stderr);
  const TranscriptFlags f = DefineTranscriptFlags(flags);
  // Asking for help exits with 0, any other parse error with 2.
  if (Status st = flags.Parse(Reorder(args)); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (f.fetch->empty() && flags.Args().empty()) {
    Put(stderr, kTranscriptUsage);
    return 2;
  }
  if (StopAfterParse()) return 0;
  SetUTCDisplay(*f.utc);
  outputs::SetStayOut(true);

  // eng and the lambdas below refer into this object, so it must live until the function returns,
  // the follow included.
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(false);
  engine::Engine& eng = one->engine();
  const FetchFn fetcher = [&eng](const wire::TranscriptRequest& r) { return eng.Needs().TranscriptFetch(r); };

  // A ref names its own session, so --fetch comes first and any session, --count or --follow given
  // with it is not used.
  if (!f.fetch->empty()) {
    wire::TranscriptRequest req;
    req.type = "fetch";
    req.ref = *f.fetch;
    req.limit = kFetchWhole;
    Result<wire::FetchResult> r = eng.Needs().TranscriptFetch(req);
    if (!r) return TxFailed(r.error());
    if (*f.as_json) return Emit(*r);
    Put(stdout, r->content);
    // The note goes to stderr so that stdout holds nothing but the payload and can be redirected
    // to a file.
    if (r->truncated) {
      Put(stderr, fmt::format("\n[{} of {} bytes; the rest is one more fetch away]\n", r->bytes,
                              r->total_bytes));
    }
    return 0;
  }
  const std::string session = flags.Args()[0];

  if (*f.count) {
    // Counts come from the loaded transcript, not from a page, so --from and --limit do not change
    // them.
    Result<engine::Engine::LoadedTranscript> lt = eng.Needs().Transcript(session);
    if (!lt) return TxFailed(lt.error());
    const txread::Transcript& tx = *lt->tx;
    const std::vector<wire::TxFile> files = tx.Files();
    const int64_t out_of_order =
        tx.View([](const txread::TranscriptState& st) { return st.OutOfOrder; });
    std::string text = session + "\n";
    text += fmt::format("  events       {}\n", tx.Len());
    text += fmt::format("  tool calls   {}\n", tx.ToolCalls());
    text += fmt::format("  threads      {}\n", tx.Threads().size());
    text += fmt::format("  files        {}\n", files.size());
    text += fmt::format(
        "  out of order {}  (events whose own timestamp is older than the one before them in seq "
        "order)\n",
        out_of_order);
    for (const wire::TxFile& file : files) {
      // An exclamation mark in front of a path flags a file that could not be read.
      text +=
          fmt::format("  {} {:<90} {:>8} events  thread={}\n", file.readable ? " " : "!",
                      ShortRef(file.path), file.events, file.thread.empty() ? "—" : file.thread);
    }
    Put(stdout, text);
    return 0;
  }

  wire::TranscriptRequest req;
  req.type = "transcript";
  req.session = session;
  req.from_seq = *f.from;
  req.limit = *f.limit;
  if (*f.limit == 0) {
    // "0 = all": the page read's own default of 200 stays for socket
    // clients; this verb asks for the whole length.
    Result<engine::Engine::LoadedTranscript> lt = eng.Needs().Transcript(session);
    if (!lt) return TxFailed(lt.error());
    // An empty transcript has length 0 and asks for 1, so the 0 that means "all" here is never
    // passed on as a limit.
    req.limit = std::max<int64_t>(1, static_cast<int64_t>(lt->tx->Len()));
  }
  Result<wire::TranscriptPage> page = eng.Needs().TranscriptPage(req);
  if (!page) return TxFailed(page.error());
  // Filling comes before either output, so text and JSON both show the full payloads.
  if (*f.full) FillFull(fetcher, *page);
  if (*f.as_json) {
    if (int code = Emit(*page); code != 0) return code;
  } else {
    Put(stdout, PrintPage(*page));
  }
  if (!*f.follow) return 0;
  FollowSeams seams;
  seams.tick = BoundFromEnv("KESH_TEST_FOLLOW_TICK", seams.tick);
  // The follow starts at the page's next_seq, so no event is repeated or skipped between the page
  // and the tail, even when --limit ended the page early.
  return FollowTranscript(
      [&eng](const std::string& s, int64_t seq) { return eng.Needs().TranscriptTail(s, seq); }, session,
      page->next_seq, *f.as_json, seams);
}

}  // namespace kesh::cli
