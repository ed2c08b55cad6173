/*
 * Gets the onboard topic as JSON from the daemon's socket or, failing that, from a local engine,
 * so that after the decode both sources follow one path through OnboardReport. The topic is then
 * re-emitted as JSON, or laid out for the terminal and as Markdown by two functions that share
 * Body and OpeningText. RunOnboard and InstallReport both reach this path by filling in
 * OnboardOpts. Both waits run under a Heartbeat that is stopped before the report is printed,
 * since its thread uses the same writer. Printing comes before writing, writing before announcing,
 * and the app opener last, because later steps need the path or the check of earlier ones.
 */
#include "cli/install/onboard_verb.h"
#include "cli/install/onboard_text.h"
#include "cli/install/open_app.h"

#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#include "atomicfile/atomicfile.h"
#include "base/human_duration.h"
#include "base/os/env.h"
#include "base/files.h"
#include "base/flags.h"
#include "base/json_record.h"
#include "base/log.h"
#include "base/path.h"
#include "base/scope_exit.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "config/config.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "integrate/notes.h"
#include "cli/common/daemon_reads.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "onboard/compose.h"
#include "onboard/opening.h"
#include "platform/dirs.h"
#include "platform/words.h"
#include "selfreport/announce.h"
#include "wire/envelope.h"
#include "wire/lines.h"
#include "wire/snapshot.h"
#include "wire/topics_workspaces.h"

namespace kesh::cli {
namespace {

constexpr std::string_view kHelp =
    "kesh onboard — the install report: the three things Kesh can tell you now\n"
    "\n"
    "  kesh onboard              print the report\n"
    "  kesh onboard --json       print the `onboard` topic in the snapshot envelope\n"
    "  kesh onboard --announce   also announce the written report (kesh outputs lists it)\n"
    "  kesh onboard --statement  print first run's data statement (reads, stays, sends)\n"
    "                            as JSON, at once, with no daemon and nothing written\n"
    "\n"
    "The report is read from the running daemon. With no daemon it is composed here,\n"
    "once, from the same engine `kesh health` uses — and says so.\n"
    "Every run writes <state>/onboard/report-YYYYMMDD-HHMM.md; only --announce puts\n"
    "it in the review queue a second time.\n";

// Takes the place of the numbered sections in the printed and the Markdown form alike when the
// topic has no slots.
constexpr std::string_view kNoSlots =
    "this daemon does not compose the three things yet — only the repository answer is on "
    "file. Update Kesh and run `kesh onboard` again.";
constexpr std::string_view kDaemonLabel = "waiting for the daemon to finish reading your sessions…";
constexpr std::string_view kLocalLabel =
    "no daemon is running here, so Kesh is reading your session history itself — a minute or "
    "two on a large machine";
constexpr std::string_view kSubscribe = R"({"type":"subscribe","topics":["onboard"]})";
// 4 << 20 is 4,194,304 bytes; AskDaemon adds one to it for the line feed that ends a line.
constexpr size_t kLineMax = 4 << 20;
constexpr Duration kConnectWithin = 2 * kSecond;

// Zero and negative durations count as unset, so a zero notice gives the 5 s fallback and not an
// immediate label.
Duration Or(Duration d, Duration fallback) { return d > Duration::zero() ? d : fallback; }

// ---- The daemon exchange ----

struct SnapshotOnboard {
  // Kept undecoded, so the topic's text can be handed on as it came and judged by Blank first.
  json::Raw onboard;
};
KESH_JSON_RECORD(SnapshotOnboard, KESH_F(onboard, "onboard"));

// Empty text, white space and a literal null all mean no topic; an empty object `{}` is not blank
// and counts as an answer.
bool Blank(std::string_view raw) {
  const std::string_view t = TrimSpace(raw);
  return t.empty() || t == "null";
}

// The answer one envelope line gives: none to read on, an answer, or the end
// (a snapshot without the topic).
enum class LineVerdict { kSkip, kAnswer, kNone };

// Sets answer only together with kAnswer. A line that cannot be decoded is skipped, and so is one
// like {"type":"hello"}, which is neither a snapshot nor about onboard. A snapshot settles the
// matter either way: when its onboard member is missing, null or unreadable, the verdict is kNone
// and not kSkip.
LineVerdict ReadEnvelope(const std::string& line, std::string& answer) {
  auto env = wire::DecodeLine<wire::Envelope>(line);
  if (!env) return LineVerdict::kSkip;
  if (env->type == wire::kTypeSnapshot) {
    auto snap = json::Decode<SnapshotOnboard>(env->data.bytes);
    if (!snap || Blank(snap->onboard.bytes)) return LineVerdict::kNone;
    answer = snap->onboard.bytes;
    return LineVerdict::kAnswer;
  }
  // From here on the type is not looked at: a line whose topic is onboard counts whatever its type
  // is called.
  if (env->topic != "onboard") return LineVerdict::kSkip;
  if (Blank(env->data.bytes)) return LineVerdict::kNone;
  answer = env->data.bytes;
  return LineVerdict::kAnswer;
}

// Gives none for an empty socket path, a failed exchange and a kNone verdict alike; the caller
// answers all three with a local build.
std::optional<std::string> AskDaemon(const OnboardOpts& opts, std::FILE* out) {
  if (opts.socket.empty()) return std::nullopt;
  std::function<void()> stop =
      Heartbeat(out, std::string(kDaemonLabel), Or(opts.notice, kOnboardNotice), kSecond);
  // Stops and joins the heartbeat on each way out, so no late beat can land in the report's text.
  ScopeExit stop_beat([&stop] { stop(); });
  ReadBounds bounds;
  bounds.dial = kConnectWithin;
  bounds.line_cap = kLineMax + 1;
  std::optional<std::string> answer;
  const Status st = SocketRequestLine(
      opts.socket, kSubscribe, Or(opts.wait, kOnboardWait),
      [&answer](std::string_view line) -> Result<bool> {
        // remove_suffix needs at least one character, so this relies on lines arriving with their
        // terminator.
        line.remove_suffix(1);  // its line feed
        std::string got;
        switch (ReadEnvelope(std::string(line), got)) {
          case LineVerdict::kAnswer:
            answer = std::move(got);
            return true;
          case LineVerdict::kNone:
            // Ends the reading with answer still unset: a later envelope on the same connection is
            // not considered.
            return true;
          case LineVerdict::kSkip:
            break;
        }
        return false;
      },
      bounds);
  if (!st) return std::nullopt;
  return answer;
}

// ---- The local build ----

std::string SystemTemp() {
  // The fallback is the empty string, so an unset and an empty TMPDIR meet in one test and both
  // give /tmp.
  std::string t = GetenvOr("TMPDIR", "");
  return t.empty() ? std::string("/tmp") : t;
}

// Copies the state folder's own files (the stores with their logs, the hook
// spool, the selection) into scratch, so a build there counts what a build in
// the folder itself would, and the folder is left as it was: nothing is
// opened in it. Locks, shared-memory companions, sockets, links and
// subfolders are not taken.
bool CopyStateFiles(const std::string& from, const std::string& scratch) {
  std::error_code ec;
  std::filesystem::directory_iterator it(from, ec);
  // A folder that exists but cannot be listed fails the build; taken as empty, it would give a
  // report with wrong counts.
  if (ec) return ec == std::errc::no_such_file_or_directory;  // nothing yet: an empty state
  for (const std::filesystem::directory_entry& e : it) {
    // is_regular_file follows links, so a link to a regular file passes the first test and needs
    // the second to be left out.
    if (!e.is_regular_file(ec) || e.is_symlink(ec)) continue;
    const std::string name = e.path().filename().string();
    // Of a.db, a.db-wal, a.db-shm and a.lock, the first two are copied.
    if (name.ends_with(".lock") || name.ends_with("-shm")) continue;
    // One failed copy fails the whole, and BuildLocally then drops the scratch folder. copy_file
    // also reports an existing target as an error, so scratch has to start out empty.
    if (!std::filesystem::copy_file(e.path(), path::Join(scratch, name), ec)) return false;
  }
  return true;
}

// Returns the topic's JSON, or none as soon as a step fails. A set localBuild replaces everything
// below, the loading of the configuration included.
std::optional<std::string> BuildLocally(const OnboardOpts& opts, Time at) {
  if (opts.localBuild) return opts.localBuild(opts, at);
  config::Config cfg = config::Load();
  std::string scratch;
  if (opts.scratch) {
    std::string tmpl = path::Join(SystemTemp(), std::string(kScratchPrefix) + "XXXXXX");
    // mkdtemp overwrites the six X in place, which is why the template is a mutable string, and
    // creates the folder for this user alone.
    if (::mkdtemp(tmpl.data()) == nullptr) return std::nullopt;
    scratch = tmpl;
    if (!CopyStateFiles(cfg.StateDir, scratch)) {
      // The guard that removes scratch is declared further down, so this early return has to clean
      // up by itself.
      std::error_code ec;
      std::filesystem::remove_all(scratch, ec);
      return std::nullopt;
    }
    // These must change together before PrepareWith: the state folder and socket move into scratch
    // and Index is emptied, so none of the three keeps its configured value.
    cfg.StateDir = scratch;
    cfg.Socket = path::Join(scratch, "kesh.sock");
    cfg.Index.clear();
  }
  // The folder goes only after the engine is closed (declared first, so it
  // runs last).
  ScopeExit remove_scratch([&scratch] {
    // The name is empty unless mkdtemp made a folder, so the real state folder is not what gets
    // removed.
    if (scratch.empty()) return;
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  });
  std::unique_ptr<daemon::OneShot> one = daemon::PrepareWith(cfg, false, at);
  ScopeExit close_engine([&one] {
    if (one) one->Close();
  });
  if (!one) return std::nullopt;
  // The scan has to come before the snapshot, which is taken once: repositories found later would
  // not be in it.
  one->RescanRepos(at);
  const wire::Snapshot snap = one->engine().Snapshot(at);
  if (!snap.onboard) return std::nullopt;
  Result<std::string> js = snap.onboard.JSON();
  if (!js) return std::nullopt;
  return *std::move(js);
}

// ---- The layout ----

std::string UpperFirst(std::string_view s) {
  if (s.empty()) return {};
  // Cuts after the first code point and not the first byte, so a leading é keeps its two bytes
  // together; fenlow becomes Fenlow.
  const size_t n = static_cast<size_t>(DecodeRune(s).size);
  return ToUpper(s.substr(0, n)) + std::string(s.substr(n));
}

// Makes a sentence to append to a slot's first line. No next step, an unknown kind, or an empty
// field that the kind needs gives an empty string: author_chart with a command gives "Run `...`.",
// without one it gives nothing.
std::string PointerText(const std::optional<wire::OnboardNext>& next) {
  if (!next) return {};
  if ((next->kind == "open_agent" || next->kind == "open_chart") && !next->agent.empty())
    return "See " + UpperFirst(next->agent) + " " + std::string(platform::kWords.agent_page_place) +
           ".";
  if (next->kind == "author_chart" && !next->command.empty())
    return "Run `" + next->command + "`.";
  if (next->kind == "open_dashboard") return std::string(platform::kWords.dashboard_pointer);
  return {};
}

// Gives one slot's paragraphs in order: the lines, or else the absence, then the suggestion. A
// pointer is added only to a slot that has lines and no suggestion, so a slot with both a
// suggestion and a next step shows the suggestion alone.
std::vector<std::string> Body(const wire::OnboardSlot& s) {
  std::vector<std::string> out;
  const bool suggestion = !TrimSpace(s.suggestion).empty();
  if (!s.lines.empty()) {
    out = s.lines;
    // out[0] exists because this branch is entered only with lines present.
    if (const std::string p = PointerText(s.next); !p.empty() && !suggestion) out[0] += " " + p;
  } else if (!TrimSpace(s.absence).empty()) {
    out.push_back(s.absence);
  }
  if (suggestion) out.push_back(s.suggestion);
  return out;
}

// Stops at the first bad slot and refuses the whole topic, so a report is not printed with a slot
// left out.
Status CheckSlots(const wire::Onboard& t) {
  for (const wire::OnboardSlot& s : t.three) {
    if (TrimSpace(s.source).empty())
      return Fail(Error("the " + Quote(s.slot) + " slot names no source, so it is not printed"));
    const bool absence = !TrimSpace(s.absence).empty();
    // Equal sides are the two bad cases. With neither, both sides are true; with lines and an
    // absence, both are false. A slot with lines alone gives false and true, and passes.
    if (s.lines.empty() == !absence)
      return Fail(Error("the " + Quote(s.slot) + " slot must say exactly one of lines or absence"));
  }
  return Ok();
}

// A missing and a blank opening both give the fixed sentence, so the layouts can rely on text
// here.
std::string OpeningText(const wire::Onboard& t) {
  if (t.opening && !TrimSpace(t.opening->text).empty()) return t.opening->text;
  return "Kesh is installed.";
}

std::string AgentsWords(int64_t n) {
  // Zero is worded without a number, unlike SessionWords, which gives "0 sessions".
  if (n == 0) return "no agents";
  if (n == 1) return "1 agent declared";
  return Comma(n) + " agents declared";
}

std::string SessionWords(int64_t n) {
  return n == 1 ? std::string("1 session") : Comma(n) + " sessions";
}

// ---- The file ----

int OffsetOf(Time at) { return LocalOffset(at); }

// The folder is made first because the atomic write needs it. file is assigned before the write is
// tried, so it names the path on a failed write too, and a second run in the same minute replaces
// the first one's file.
Status WriteReport(const OnboardOpts& opts, const wire::Onboard& topic, Time at,
                   std::string& file) {
  const std::string dir = path::Join(opts.stateDir, "onboard");
  KESH_TRY(MkdirPrivate(dir));
  file = OnboardReportPath(opts.stateDir, at);
  return atomicfile::Write(file, OnboardMarkdown(topic, at, opts.announce), 0600);
}

// The announcement refers to the report by its path, so the file has to be written before this is
// called.
Status AnnounceReport(const std::string& file, Time at) {
  const config::Config cfg = config::Load();
  selfreport::AnnounceArgs a;
  a.Kind = "report";
  a.Ref = file;
  a.Title = "Kesh install report — " + FormatDate(at, OffsetOf(at));
  a.Source = "announce";
  a.For = "owner";
  Result<selfreport::Announcement> done = selfreport::Announce(selfreport::AnnounceEnvOf(cfg), a);
  if (!done) return Fail(done.error());
  return Ok();
}

// Writes to standard error and not to the report's writer, which keeps error text out of
// redirected output. It returns the exit code so that callers can return it directly.
int ReportFailed(const OnboardOpts& opts, const std::string& line) {
  Put(stderr, line + "\n");
  if (opts.failed) opts.failed->add("Install report", line, "", "");
  return 1;
}

}  // namespace

// ---- The heartbeat ----

std::function<void()> Heartbeat(std::FILE* w, std::string label, Duration after, Duration every) {
  // Shared by the thread and all copies of the stop function: mu guards stopped, cv wakes the
  // thread, and joined lets a single call do the join.
  struct Beat {
    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    std::thread t;
    std::once_flag joined;
  };
  auto b = std::make_shared<Beat>();
  // Tested once, up front; a null writer counts as no terminal, since fileno needs a stream.
  const bool terminal = w != nullptr && ::isatty(::fileno(w)) == 1;
  // The thread borrows b: the stop joins it before the last owner lets go.
  Result<std::thread> t = StartThread("the heartbeat", [beat = b.get(), w, label = std::move(label), after, every, terminal] {
    // The lock is held during the prints too and released only while waiting, so a stop takes
    // effect between prints and not in the middle of one.
    std::unique_lock lock(beat->mu);
    auto stopped = [beat] { return beat->stopped; };
    // wait_for returns the predicate's value: true means stopped within the delay, so nothing is
    // printed. The predicate also covers a stop that comes before the thread first waits, and
    // spurious wakeups.
    if (beat->cv.wait_for(lock, std::chrono::nanoseconds(after.count()), stopped)) return;
    Put(w, label + "\n");
    // A file or pipe gets the label once, since redrawn lines would pile up in it; the thread then
    // sleeps until the stop.
    if (!terminal) {
      beat->cv.wait(lock, stopped);
      return;
    }
    // Counted from the label and not from the start of the wait: after a 5 s delay and a 1 s
    // interval the first redraw says about 1 s.
    const auto since = std::chrono::steady_clock::now();
    bool drawn = false;
    while (!beat->cv.wait_for(lock, std::chrono::nanoseconds(every.count()), stopped)) {
      const auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                            std::chrono::steady_clock::now() - since)
                            .count();
      // The carriage return and the erase sequence clear the current line, and no line feed
      // follows, so each beat replaces the one before.
      Put(w, "\r\x1b[2K  still reading — " + HumanDuration(secs * kSecond));
      drawn = true;
    }
    // Leaves the cursor on an empty line, so the report starts clean; the label above stays.
    if (drawn) Put(w, "\r\x1b[2K");
  });
  // Only the heartbeat is lost: the wait goes on without it.
  if (t) b->t = std::move(*t);
  else Log("kesh: no heartbeat during the wait: " + t.error().text());
  // Must be called before its last copy goes away, because destroying a std::thread that is still
  // joinable ends the process.
  return [b] {
    {
      // Setting the flag under the mutex keeps the thread from testing it and falling asleep just
      // before the notify. The block then ends, because the thread needs the mutex to leave its
      // wait and a join under the lock would deadlock.
      std::lock_guard lock(b->mu);
      b->stopped = true;
    }
    b->cv.notify_all();
    // A second caller waits here until the first has joined, so a returned stop means a finished
    // thread. When the thread could not be started, joinable is false and the stop does nothing.
    std::call_once(b->joined, [&b] {
      if (b->t.joinable()) b->t.join();
    });
  };
}

// ---- The layout ----

Result<std::string> OnboardPrinted(const std::vector<std::string>& notes,
                                   const wire::Onboard& topic) {
  // Checked before any text is built, so a bad slot gives an error and no partial report.
  KESH_TRY(CheckSlots(topic));
  std::string out = OpeningText(topic) + "\n";
  for (const std::string& n : notes)
    if (!n.empty()) out += n + "\n";
  if (topic.three.empty()) return out + "\n" + OnboardIndent(kNoSlots) + "\n";
  int i = 0;
  for (const wire::OnboardSlot& s : topic.three) {
    out += "\n" + std::to_string(++i) + " · " + s.title + "\n";
    for (const std::string& l : Body(s)) out += OnboardIndent(l) + "\n";
    // WrapNote breaks the source line by its own rules, so the margin that OnboardIndent gives the
    // body is added by hand.
    out += "  " + integrate::WrapNote(s.source) + "\n";
  }
  return out;
}

std::string OnboardReportPath(const std::string& state_dir, Time at) {
  // The stamp goes down to the minute in local time: 10:00 on 4 March 2026 gives
  // report-20260304-1000.md.
  return path::Join(state_dir, "onboard",
                    "report-" + FormatLayout(at, "20060102-1504", OffsetOf(at)) + ".md");
}

// Uses the same Body paragraphs as the printed form but leaves them unwrapped, with a blank line
// after each so that Markdown keeps them apart.
std::string OnboardMarkdown(const wire::Onboard& t, Time at, bool announced) {
  std::string md = "# Kesh install report — " + FormatDate(at, OffsetOf(at)) + "\n\n";
  md += OpeningText(t) + "\n";
  if (t.three.empty()) md += "\n" + std::string(kNoSlots) + "\n";
  int i = 0;
  for (const wire::OnboardSlot& s : t.three) {
    md += "\n## " + std::to_string(++i) + " · " + s.title + "\n\n";
    for (const std::string& l : Body(s)) md += l + "\n\n";
    md += "*" + s.source + "*\n";
  }
  if (t.repos) {
    const wire::OnboardRepos& r = *t.repos;
    // Counted from the candidates themselves: with three listed and one selected the sentence
    // reads "1 of the 3". Excluded folders are in neither number.
    int64_t selected = 0;
    for (const wire::OnboardCandidate& c : r.candidates) selected += c.selected ? 1 : 0;
    md += "\n## Repositories\n\n";
    md += "Kesh will write in " + std::to_string(selected) + " of the " +
          std::to_string(r.candidates.size()) + " repositories it has seen.\n\n";
    for (const wire::OnboardCandidate& c : r.candidates) {
      md += std::string("- [") + (c.selected ? "x" : " ") + "] " +
            (c.display.empty() ? c.path : c.display) + " — " + AgentsWords(c.declared) + " · " +
            SessionWords(c.sessions) + "\n";
    }
    for (const wire::OnboardExcluded& x : r.excluded)
      md += "\nnot offered: " + SessionWords(x.sessions) + " in " + x.reason + "\n";
    if (!r.seen_since_install.empty()) {
      md += "\nSeen since install, and never written in:\n\n";
      for (const wire::OnboardSeen& s : r.seen_since_install)
        md += "- " + (s.display.empty() ? s.path : s.display) + " — first seen " +
              FormatDate(s.first_seen) + "\n";
    }
    md += "\nChange this with `kesh repos` in a terminal.\n";
  }
  md += announced ? "\n---\n\nthis report is in the review queue: `kesh outputs` lists it with the rest.\n"
                  : "\n---\n\n`kesh onboard --announce` puts this report in the review queue, which `kesh "
                    "outputs` lists.\n";
  return md;
}

int PrintOnboardStatement(std::FILE* w, bool envelope) {
  const wire::Onboard st = onboard::Statement();
  // Both forms start from the same record and differ in the wrapping alone.
  if (envelope) return EmitTopic(wire::Onboard::kTopic, st, w);
  Result<std::string> js = wire::EncodeLikeLast(st);
  if (!js) {
    Put(stderr, "kesh onboard: the statement could not be written: " + js.error().text() + "\n");
    return 1;
  }
  Put(w, *js + "\n");
  return 0;
}

int OnboardReport(const OnboardOpts& opts) {
  std::FILE* out = opts.out != nullptr ? opts.out : stdout;
  std::optional<std::string> js = AskDaemon(opts, out);
  // Noted now because js is filled from either source, and the printed notes must still tell them
  // apart.
  const bool from_daemon = js.has_value();
  if (!js) {
    std::function<void()> stop =
        Heartbeat(out, std::string(kLocalLabel), Or(opts.notice, kOnboardNotice), kSecond);
    js = BuildLocally(opts, IsZero(opts.now) ? Now() : opts.now);
    // Joined before the first message or report line, on failure as well as success.
    stop();
  }
  if (!js) return ReportFailed(opts, "kesh onboard: no daemon answered and no snapshot could be built here");

  Result<wire::Onboard> topic = json::Decode<wire::Onboard>(*js);
  if (!topic)
    return ReportFailed(opts, "kesh onboard: the onboard topic could not be read: " + topic.error().text());
  // The topic in the envelope every verb that shows a topic prints.
  if (opts.asJSON) return EmitTopic(wire::Onboard::kTopic, *topic, out);

  std::vector<std::string> notes;
  if (opts.writtenIn) {
    if (topic->opening) {
      // The number and the sentence are changed together so that they agree; a topic without an
      // opening gets the note alone.
      topic->opening->written_in = *opts.writtenIn;
      topic->opening->text = onboard::WithWrittenIn(topic->opening->text, *opts.writtenIn);
    }
    notes.push_back("(counted from the selection above — nothing was written)");
  }
  // A dry run installed nothing: its opening says what a real run would.
  if (opts.dryRun) {
    // This follows the count replacement, so AsDryRun rewords a sentence that already carries the
    // selection's number. A missing opening is created here to hold the reworded default sentence.
    if (!topic->opening) topic->opening.emplace();
    topic->opening->text = onboard::AsDryRun(OpeningText(*topic));
  }
  if (opts.print) {
    if (!from_daemon) notes.push_back("(the daemon is not running; this is a one-time read)");
    // A slot that breaks the layout returns here, before anything is printed and before the file
    // is written.
    Result<std::string> printed = OnboardPrinted(notes, *topic);
    if (!printed) return ReportFailed(opts, "kesh onboard: " + printed.error().text());
    Put(out, FitLines(*printed + "\n", OutputColumns()));
  }
  std::string written;
  if (opts.write) {
    // Read once for the file name, the heading and the announcement's title, so they agree even
    // when the clock passes midnight during the run.
    const Time at = IsZero(opts.now) ? Now() : opts.now;
    if (Status st = WriteReport(opts, *topic, at, written); !st)
      return ReportFailed(opts, "kesh onboard: the report could not be written: " + st.error().text());
    // Nested under write: announce without write has no effect, as there is no file to refer to.
    if (opts.announce) {
      if (Status st = AnnounceReport(written, at); !st)
        return ReportFailed(opts, "kesh onboard: the report was written to " + written +
                              " but not announced: " + st.error().text());
    }
  }
  if (opts.print) {
    // The report ends by taking the owner to the app, where it waits.
    openAppOpts o;
    o.out = out;
    o.stateDir = opts.stateDir;
    o.dryRun = opts.dryRun;
    // Set only when this run wrote a file and did not announce it; in the other cases there is no
    // such path to show.
    if (opts.write && !opts.announce) o.unannounced = platform::ShortHome(written, platform::HomeDir());
    if (opts.open) {
      o.daemonFix = opts.open->daemonFix;
      o.reposFix = opts.open->reposFix;
    }
    openApp(o);
  }
  return 0;
}

int InstallReport(const InstallOpts& opts, const onboard::Selection& sel) {
  OnboardOpts o;
  o.stateDir = opts.stateDir;
  o.socket = config::Load().Socket;
  o.now = opts.Now();
  o.out = opts.out;
  o.print = opts.via != "app";
  // A real install writes and announces; a dry run does neither and sets scratch instead.
  o.write = o.announce = !opts.dryRun;
  o.dryRun = o.scratch = opts.dryRun;
  o.open = opts.open;
  o.failed = opts.failed;
  // Left unset on a real install, because its mere presence makes OnboardReport replace the count
  // and add the "nothing was written" note.
  if (opts.dryRun) o.writtenIn = static_cast<int>(sel.Writable().size());
  return OnboardReport(o);
}

// The members point at values that Parse fills in, so they are to be read after it.
OnboardFlags DefineOnboardFlags(FlagSet& flags) {
  OnboardFlags f;
  f.as_json = flags.Bool("json", false, "print the onboard topic verbatim");
  f.announce =
      flags.Bool("announce", false, "announce the written report to the review queue again");
  f.statement = flags.Bool("statement", false, "print the data statement as JSON and nothing else");
  return f;
}

int RunOnboard(const std::vector<std::string>& args) {
  // The parser's own messages are discarded, because the error and the help are printed below and
  // would otherwise appear twice.
  std::FILE* sink = std::fopen("/dev/null", "w");
  if (sink == nullptr) sink = stderr;
  // Declared before flags and so run after flags is gone, which keeps the stream open for as long
  // as the parser holds it. Standard error is left open.
  ScopeExit close_sink([sink] {
    if (sink != stderr) std::fclose(sink);
  });
  FlagSet flags("onboard", sink);
  const OnboardFlags f = DefineOnboardFlags(flags);
  if (Status st = flags.Parse(args); !st) {
    // Asking for help is a success with code 0; other parse errors print the same help after the
    // message and give 2.
    if (Is(st.error(), kErrHelp)) {
      Put(stderr, kHelp);
      return 0;
    }
    Put(stderr, st.error().text() + "\n" + std::string(kHelp));
    return 2;
  }
  if (StopAfterParse()) return 0;
  // Handled before the configuration is loaded, so the statement needs none of it; --json here
  // selects the envelope.
  if (*f.statement) return PrintOnboardStatement(stdout, *f.as_json);
  const config::Config cfg = config::Load();
  OnboardOpts o;
  o.stateDir = cfg.StateDir;
  o.socket = cfg.Socket;
  o.now = Now();
  o.asJSON = *f.as_json;
  // --json turns off both printing and writing, and with them the announcement: --json --announce
  // gives the JSON alone.
  o.print = o.write = !*f.as_json;
  o.announce = *f.announce && !*f.as_json;
  return OnboardReport(o);
}

}  // namespace kesh::cli
