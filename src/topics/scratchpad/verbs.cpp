/*
 * Turns one scratchpad request into a stored mark or seen time, then rebuilds the page from what
 * the engine already holds. ScratchpadVerb checks the verb and resolves the repository, then hands
 * over to scratchpadSeen or scratchpadMark. Both copy what they need from the state under mu,
 * release it for the registry write, and take it again to record what was written. The handler
 * made by scratchpadVerbs starts a republish when the answer says something changed, and that
 * republish lays the recorded marks and seen times over the held inputs, so recording has to come
 * first.
 */
#include "topics/scratchpad/verbs.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <utility>

#include "base/context.h"
#include "base/log.h"
#include "base/strings.h"
#include "base/thread.h"
#include "base/utf8.h"
#include "engine/engine.h"
#include "engine/rules/rules_bridge.h"
#include "engine/family_needs.h"
#include "journal/receipts.h"
#include "registry/model.h"
#include "registry/pins.h"
#include "registry/store.h"
#include "server/record_command.h"
#include "topics/scratchpad/build.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/pass.h"
#include "topics/scratchpad/topic.h"
#include "wire/commands/result.h"
#include "work/core/repository.h"
#include "topics/scratchpad/tables/tables.h"

namespace kesh::topics::scratchpad {
namespace {

constexpr std::string_view kGitHub = "github.com";
constexpr std::string_view kNotSaved = "Kesh could not save that just now, so nothing changed. Try again in a moment.";
// Ends without a full stop because callers append a tail such as "; nothing was marked"; the seen
// verb uses it bare.
constexpr std::string_view kNotBuilt = "Kesh has not built this repository's scratchpad yet";
// A free pin sent again within this long by the same pinner and session is
// the same pin.
constexpr Duration kRepinWindow = 120 * kSecond;

// The republishes under way; the engine's way out waits for them.
struct scratchRepublishes {
  std::mutex mu;
  bool stopped = false;  // guarded by mu
  WaitGroup running;

  // The test of stopped and the Add share one lock, so a republish is either counted before Stop
  // sets the flag, and waited for, or turned away. Every true return must be matched by one
  // running.Done().
  bool Enter() {
    std::lock_guard lock(mu);
    if (stopped) return false;
    running.Add();
    return true;
  }
  void Stop() {
    {
      std::lock_guard lock(mu);
      stopped = true;
    }
    // Waits with mu released, so a late Enter gets its false at once instead of blocking until the
    // last republish ends.
    running.Wait();
  }
};

bool offers(const std::vector<std::string>& actions, std::string_view verb) {
  return std::find(actions.begin(), actions.end(), verb) != actions.end();
}

// The resolved repository id, or the refusal.
struct resolved {
  std::string id;
  std::string refusal;
};

// Fills either id or refusal. The id is the key as the inputs hold it, not the text that was asked
// for, so later map lookups by it succeed.
resolved resolveRepository(ScratchpadState& st, std::string_view asked, std::string_view verb) {
  const std::string tail = verb == "pin" ? "; nothing was pinned" : "; nothing was changed";
  const std::string text(TrimSpace(asked));
  const std::string lower = ToLower(text);
  // The lower-cased copy serves this test alone. A bare prefix names no repository: " PATH: "
  // trims and lowers to "path:" and is refused here.
  if (lower.empty() || lower == "remote:" || lower == "path:") {
    return {.refusal = fmt::format("a {} names a repository: its id as Kesh shows it (remote:{}/owner/name){}", verb,
                                   kGitHub, tail)};
  }
  std::lock_guard lock(st.mu);
  const scratchpadMemory& m = st.scratchpadLast;
  // An exact key wins before the looser scan below, which compares with SameRepository and takes
  // the first match.
  if (m.inputs.contains(text)) return {.id = text};
  for (const auto& [id, in] : m.inputs) {
    if (kesh::work::SameRepository(id, text)) return {.id = id};
  }
  // An unknown repository and a daemon that has built no page yet get different answers, told
  // apart by whether any inputs are held.
  if (!m.inputs.empty()) return {.refusal = "Kesh does not know the repository " + text + tail};
  return {.refusal = std::string(kNotBuilt) + tail};
}

// What a mark verb reads of the held page, copied under mu.
struct heldPage {
  bool held = false;
  std::string shortName;
  TimeZone loc;
  std::vector<ScratchpadMark> marks;  // the logged marks applied
  std::optional<scratchMarkable> line;          // the request's item among the markable lines
  std::vector<kesh::work::ScratchpadTask> tasks;
  std::optional<Error> boardErr;
  std::vector<scratchPR> prs;
};

// Returns copies, so the checks and the registry write that follow run with mu free. When ends is
// false, tasks, boardErr and prs stay empty; a pin is the verb that passes true, since its end is
// checked against them.
heldPage readHeld(ScratchpadState& st, const std::string& repo, const std::string& item, bool ends) {
  heldPage out;
  std::lock_guard lock(st.mu);
  const scratchpadMemory& m = st.scratchpadLast;
  auto it = m.inputs.find(repo);
  if (it == m.inputs.end()) return out;
  out.held = true;
  const scratchpadInputs& in = it->second;
  out.shortName = in.ShortName;
  out.loc = in.Loc;
  // Only the marks are replayed: a copy holding them alone.
  scratchpadInputs marks;
  // Replaying the log over the held marks makes edits since the last pass count: a pin just made
  // can be unpinned before any republish.
  marks.Marks = in.Marks;
  (void)withMarksLocked(m, repo, marks);
  out.marks = std::move(marks.Marks);
  // line stays unset for an empty item and for one that is not markable, and callers refuse on
  // that.
  if (auto lines = m.markable.find(repo); lines != m.markable.end() && !item.empty()) {
    if (auto l = lines->second.find(item); l != lines->second.end()) out.line = l->second;
  }
  if (ends) {
    out.tasks = in.Tasks;
    out.boardErr = in.BoardErr;
    out.prs = in.PRs;
  }
  return out;
}

// Whether a pin's end is still open, else why not (without the tail).
std::optional<std::string> scratchEndsOpen(const registry::PinEnds& end, const heldPage& in) {
  if (end.Kind == "pr") {
    std::string_view bare = end.Ref;
    // Numbers are compared without the hash and URLs against the whole reference, so "#308"
    // matches Number "308".
    if (bare.starts_with('#')) bare.remove_prefix(1);
    for (const scratchPR& p : in.prs) {
      // The first pull request that matches decides the answer.
      if (p.Number != bare && p.URL != end.Ref) continue;
      if (p.State == "merged" || p.State == "closed") return "pull request " + end.Ref + " has already closed";
      return std::nullopt;
    }
    return "Kesh knows no pull request " + end.Ref + " in this repository";
  }
  if (end.Kind == "task") {
    // Comes before the search because an unread board proves nothing: a task missing from the list
    // would otherwise be reported as unknown.
    if (in.boardErr) {
      if (HasCode(*in.boardErr, Code::kDeadlineExceeded)) {
        return "Kesh ran out of time before it read the board to check " + end.Ref;
      }
      return "Kesh could not read the board to check " + end.Ref;
    }
    for (const kesh::work::ScratchpadTask& t : in.tasks) {
      if (t.ID != end.Ref) continue;
      if (t.Closed()) return end.Ref + " has already closed";
      return std::nullopt;
    }
    return "Kesh knows no open " + end.Ref + " in this repository";
  }
  // Other ends, such as a date or none at all, name no task or pull request to look up.
  return std::nullopt;
}

// Arranges the receipt's reply before the write: a copy of the result as it
// stands, with ok set, kept in the write's own transaction.
void scratchReplyOnWrite(journal::Pending* receipt, wire::ScratchpadResult result) {
  if (receipt == nullptr) return;
  result.ok = true;
  // The closure owns its copy of the result and the command id, so later moves of the caller's
  // answer do not reach it. The caller's own ok is not touched here.
  receipt->reply = [result = std::move(result), id = receipt->command_id]() -> Result<std::string> {
    return wire::ReplyLine(result, wire::RequestID(id));
  };
}

// Whether the request's pinner is a session the registry knows as that
// agent; true when it names none.
bool pinnerKnown(engine::Engine& e, const wire::ScratchpadRequest& req) {
  const std::string agent(TrimSpace(req.agent));
  const std::string agent_id(TrimSpace(req.agent_id));
  const std::string session(TrimSpace(req.session));
  if (agent.empty() && agent_id.empty() && session.empty()) return true;
  std::shared_ptr<const registry::State> state = e.Reg()->Model().Snapshot();
  // Past the early return the request names a pinner, and a session is required to back it: agent
  // "reviewer" with an empty session is refused.
  if (!state || session.empty()) return false;
  const registry::Session* s = state->FindSession(session);
  if (s == nullptr) return false;
  if (!agent_id.empty() && s->AgentID != agent_id) return false;
  // The name is checked through the session's own agent, so a session bound to no agent cannot pin
  // under an agent's name.
  if (!agent.empty()) {
    const registry::Agent* a = s->AgentID.empty() ? nullptr : state->FindAgent(s->AgentID);
    if (a == nullptr || a->Name != agent) return false;
  }
  return true;
}

// For a removal the mark carries just Fingerprint and RepoKey, which is enough to delete the row
// and to log the removal.
struct markWrite {
  ScratchpadMark mark;
  bool del = false;
};

// Keeps the verb, item and repository already in the answer, and clears ok because the seen verb
// sets it before its write can fail.
scratchpadVerbAnswer refuse(scratchpadVerbAnswer a, std::string sentence) {
  a.result.ok = false;
  a.result.detail = std::move(sentence);
  return a;
}

// Stores (or removes) the mark with the receipt, then logs it for a pass
// under way. The answer is the sentence already in a.
scratchpadVerbAnswer writeMark(engine::Engine& e, journal::Pending* receipt, scratchpadVerbAnswer a,
                               const std::string& repo, markWrite w) {
  // The reply is a copy taken now, so item and detail must be final before writeMark is called.
  scratchReplyOnWrite(receipt, a.result);
  registry::Registry& reg = *e.Reg();
  Status st = Ok();
  if (w.del) {
    // Tests the Result, not the bool inside it: a delete that reports false without an error still
    // counts as done.
    if (Result<bool> gone = ScratchpadTables(reg).DeleteScratchpadMarkFor(receipt, repo, w.mark.Fingerprint); !gone) {
      st = Fail(std::move(gone).error());
    }
  } else {
    st = ScratchpadTables(reg).PutScratchpadMarkFor(receipt, w.mark);
  }
  // Cleared on both outcomes. The arranged reply says ok true, which would be wrong to leave on
  // the receipt after a failed write.
  if (receipt != nullptr) receipt->reply = nullptr;
  if (!st) {
    Log(fmt::format("scratchpad: {} on {}: {}", a.result.verb, repo, st.error().text()));
    return refuse(std::move(a), std::string(kNotSaved));
  }
  ScratchpadState& state = scratchpadStateOf(e);
  {
    std::lock_guard lock(state.mu);
    // Reached only after the registry took the write, so a failed one leaves the log as it was.
    // The mark is moved away here and must not be read afterwards.
    state.scratchpadLast.marks.Append(repo, scratchMarkOp{.mark = std::move(w.mark), .del = w.del});
  }
  a.result.ok = true;
  a.changed = true;
  return a;
}

// Checks run in a fixed order (pinner, line, words, length, end) and the first to fail gives the
// sentence. A pin of a line gets an id made from the item, so pinning that line again addresses
// the same mark; free words get a fingerprint of their own.
scratchpadVerbAnswer pinVerb(engine::Engine& e, Time now, journal::Pending* receipt, scratchpadVerbAnswer a,
                             const wire::ScratchpadRequest& req, const std::string& repo, const std::string& item,
                             const heldPage& page) {
  constexpr std::string_view tail = "; nothing was pinned";
  if (!pinnerKnown(e, req)) {
    const std::string as = req.agent.empty() ? req.agent_id : req.agent;
    return refuse(std::move(a), fmt::format("Kesh does not know session {} as {}{}", req.session, as, tail));
  }
  std::string words = registry::CleanPinWords(req.words);
  std::string id;
  if (!item.empty()) {
    if (!page.line) return refuse(std::move(a), "that line is not on this scratchpad" + std::string(tail));
    if (!offers(page.line->Actions, "pin")) return refuse(std::move(a), "that line offers no pin" + std::string(tail));
    // Words sent with the request win over the line's own, and both go through the same cleaning.
    if (words.empty()) words = registry::CleanPinWords(page.line->Words);
    id = "pin-of:" + item;
  }
  if (words.empty()) return refuse(std::move(a), "a pin needs your words" + std::string(tail));
  // Counts code points after cleaning, not bytes, so 500 two-byte letters pass although they take
  // 1000 bytes.
  if (RuneCount(words) > registry::PinWordsMax) {
    return refuse(std::move(a),
                  fmt::format("a pin holds at most {} characters{}", registry::PinWordsMax, tail));
  }
  // The page's time zone is used here and again in Said below, so an end is read and worded in the
  // same zone.
  Result<registry::PinEnds> end = registry::ParsePinEnds(req.ends, now, page.loc);
  if (!end) return refuse(std::move(a), end.error().text() + std::string(tail));
  if (std::optional<std::string> closed = scratchEndsOpen(*end, page)) {
    return refuse(std::move(a), *closed + std::string(tail));
  }
  const std::string agent(TrimSpace(req.agent));
  // Without an agent name the mark is stored as by "you", the same word kept and dismiss use.
  const std::string pinner = agent.empty() ? "you" : agent;
  const std::string session(TrimSpace(req.session));
  const std::string phrase = end->Said(now, page.loc);

  // Shared by the new pin and the repeated one. Without an agent name the answer is short, as in
  // "Pinned, until T-60 closes."; an agent is also told which page took the pin, the stored words
  // and how they are shown.
  auto sentence = [&](std::string_view done) {
    if (agent.empty()) return phrase.empty() ? fmt::format("{}.", done) : fmt::format("{}, {}.", done, phrase);
    std::string shown = agent + ", at your word";
    if (!phrase.empty()) shown += " · " + phrase;
    return fmt::format("{} to the {} Scratchpad: \u201c{}\u201d, shown as \u201c{}\u201d. Your owner can unpin it there.",
                       done, page.shortName, words, shown);
  };

  if (item.empty()) {
    for (const ScratchpadMark& m : page.marks) {
      if (m.Kind != kScratchMarkPinned || m.Words != words || m.By != pinner || m.SessionID != session) continue;
      // A mark later than now is skipped too; its negative age would otherwise pass as recent
      // after the clock was set back. An age of 119 s matches, while exactly 120 s makes a new
      // pin.
      if (m.At > now || now - m.At >= kRepinWindow) continue;
      a.result.ok = true;
      a.result.item = m.Fingerprint;
      a.result.detail = sentence("Already pinned");
      return a;
    }
    // The time is part of the fingerprint, so the same words pinned again after the window get a
    // second mark instead of replacing the first.
    const std::array<std::string, 5> parts = {repo, words, pinner, session, FormatRFC3339Nano(now)};
    id = registry::PinFingerprint(parts);
  }
  ScratchpadMark mark;
  mark.Fingerprint = id;
  mark.RepoKey = repo;
  mark.Kind = std::string(kScratchMarkPinned);
  mark.At = now;
  mark.By = pinner;
  // Copied rather than moved, because sentence reads words again below.
  mark.Words = words;
  mark.EndsKind = end->Kind;
  mark.EndsRef = end->Ref;
  mark.EndsDate = end->Date;
  mark.AgentID = std::string(TrimSpace(req.agent_id));
  mark.SessionID = session;
  a.result.item = id;
  a.result.detail = sentence("Pinned");
  return writeMark(e, receipt, std::move(a), repo, {.mark = std::move(mark)});
}

scratchpadVerbAnswer scratchpadMark(engine::Engine& e, Time now, journal::Pending* receipt, scratchpadVerbAnswer a,
                                    const wire::ScratchpadRequest& req, const std::string& repo) {
  const std::string item(TrimSpace(req.item));
  const std::string& verb = req.verb;
  const heldPage page = readHeld(scratchpadStateOf(e), repo, item, verb == "pin");
  if (!page.held) return refuse(std::move(a), std::string(kNotBuilt) + "; nothing was marked");
  if (verb == "pin") return pinVerb(e, now, receipt, std::move(a), req, repo, item, page);
  if (verb == "unpin") {
    // Looks among the marks, not the lines, because the item is a pin's fingerprint. The Kind test
    // keeps unpin from removing a kept or dismissed mark.
    const bool pinned = !item.empty() && std::any_of(page.marks.begin(), page.marks.end(), [&](const auto& m) {
      return m.Kind == kScratchMarkPinned && m.Fingerprint == item;
    });
    if (!pinned) return refuse(std::move(a), "that pin is not on this scratchpad; nothing was unpinned");
    a.result.detail = "Unpinned.";
    return writeMark(e, receipt, std::move(a), repo, {.mark = {.Fingerprint = item, .RepoKey = repo}, .del = true});
  }
  // "kept" and "dismiss".
  if (item.empty()) return refuse(std::move(a), fmt::format("a {} names the line it marks; nothing was marked", verb));
  if (!page.line) return refuse(std::move(a), "that line is not on this scratchpad; nothing was marked");
  if (!offers(page.line->Actions, verb)) {
    return refuse(std::move(a), fmt::format("that line offers no {}; nothing was marked", verb));
  }
  const bool kept = verb == "kept";
  ScratchpadMark mark;
  mark.Fingerprint = item;
  mark.RepoKey = repo;
  mark.Kind = std::string(kept ? kScratchMarkKept : kScratchMarkDismissed);
  mark.At = now;
  mark.By = "you";
  // Kept and dismissed marks carry the line's CheckVersion; pinVerb leaves it empty.
  mark.CheckVersion = page.line->CheckVersion;
  a.result.detail = kept ? "Kept. It leaves the list and is named under Kept this week."
                         : "Dismissed. It comes back only if something new happens to it.";
  return writeMark(e, receipt, std::move(a), repo, {.mark = std::move(mark)});
}

// Moves the person's seen time forward to the newest line on the held page. Answers carry no
// detail on success, and changed stays false unless the stored time really moved.
scratchpadVerbAnswer scratchpadSeen(engine::Engine& e, Time now, journal::Pending* receipt, scratchpadVerbAnswer a,
                                    const std::string& repo) {
  const identity::Identity who = e.Rules().Who();
  const std::string person = who.Login.empty() ? who.Display : who.Login;
  if (person.empty()) return refuse(std::move(a), "this machine has no identity to keep a mark for");
  ScratchpadState& st = scratchpadStateOf(e);
  bool held = false;
  std::string id;
  Time newest{};
  Time through{};
  {
    std::lock_guard lock(st.mu);
    const scratchpadMemory& m = st.scratchpadLast;
    // The page is held for one person. If the identity has changed since it was built, its times
    // belong to someone else, so it is treated as not built.
    if (auto it = m.inputs.find(repo); it != m.inputs.end() && m.person == person) {
      held = true;
      id = it->second.RepoID;
      through = it->second.SeenThrough;
      // The recorded time can be ahead of the one in the inputs, which may date from before the
      // last seen request; the later of the two counts.
      if (auto s = m.seen.find(repo); s != m.seen.end()) through = std::max(through, s->second);
      if (auto n = m.newest.find(repo); n != m.newest.end()) newest = n->second;
    }
  }
  a.result.ok = true;
  // Unlike the marking verbs, seen keeps ok true here: having no page yet is not a failure.
  if (!held) {
    a.result.detail = std::string(kNotBuilt);
    return a;
  }
  // With nothing newer than what was seen there is no write and no republish; equal times count as
  // seen.
  if (IsZero(newest) || newest <= through) return a;
  scratchReplyOnWrite(receipt, a.result);
  // The registry row is written under the inputs' RepoID, while the maps in memory are keyed by
  // repo.
  Result<SeenMove> moved = ScratchpadTables(*e.Reg()).MarkScratchpadSeenFor(receipt, id, person, newest, now);
  if (receipt != nullptr) receipt->reply = nullptr;
  if (!moved) {
    Log(fmt::format("scratchpad: seen on {}: {}", repo, moved.error().text()));
    return refuse(std::move(a), std::string(kNotSaved));
  }
  if (!moved->moved) return a;
  {
    std::lock_guard lock(st.mu);
    scratchpadMemory& m = st.scratchpadLast;
    // mu was free during the write, so the page may now be held for another person, whose seen
    // time must not be moved.
    if (m.person == person) {
      Time& seen = m.seen[repo];
      // A missing entry starts as a default Time. The maximum keeps a slower request from setting
      // the time back.
      seen = std::max(seen, moved->stored);
    }
  }
  a.changed = true;
  return a;
}

}  // namespace

wire::ScratchpadResult ScratchpadAnswer(const wire::ScratchpadRequest& r, std::string_view why) {
  wire::ScratchpadResult out;
  out.verb = r.verb;
  out.item = r.item;
  out.detail = std::string(why);
  return out;
}

scratchpadVerbAnswer ScratchpadVerb(engine::Engine& e, Time now, journal::Pending* receipt,
                                    const wire::ScratchpadRequest& req) {
  scratchpadVerbAnswer a;
  a.result.verb = req.verb;
  a.result.item = req.item;
  const std::string& verb = req.verb;
  // The comparison is exact: "Seen" and "seen " are both unknown.
  if (verb != "pin" && verb != "kept" && verb != "seen" && verb != "unpin" && verb != "dismiss") {
    return refuse(std::move(a), "unknown scratchpad verb " + verb);
  }
  // Must precede the verbs, which dereference the registry without testing it again.
  if (e.Reg() == nullptr) return refuse(std::move(a), std::string(kNoScratchpad));
  resolved r = resolveRepository(scratchpadStateOf(e), req.repository, verb);
  std::string repo = req.repository;
  if (r.id.empty()) {
    // An unresolved seen goes on with the request's raw text, finds no page under it and answers
    // that none is built, with ok true and an empty repository.
    if (verb != "seen") return refuse(std::move(a), std::move(r.refusal));
  } else {
    repo = r.id;
    a.result.repository = r.id;
  }
  if (verb == "seen") return scratchpadSeen(e, now, receipt, std::move(a), repo);
  return scratchpadMark(e, now, receipt, std::move(a), req, repo);
}

std::optional<wire::Snapshot> ScratchpadRepublish(engine::Engine& e, const std::string& repo) {
  ScratchpadState& st = scratchpadStateOf(e);
  return e.WithLock([&]() -> std::optional<wire::Snapshot> {
    std::lock_guard lock(st.mu);
    scratchpadMemory& m = st.scratchpadLast;
    if (!m.pub.topic) return std::nullopt;
    auto it = m.inputs.find(repo);
    // Looks up the exact key, so another spelling of the same repository yields nothing here.
    if (it == m.inputs.end()) return std::nullopt;
    // A copy, so the held inputs stay as they were until recordLocked or the assignment below
    // replaces them.
    scratchpadInputs in = it->second;
    (void)withSeenLocked(m, repo, in);
    (void)withMarksLocked(m, repo, in);
    // Edits a copy of the list, since the published topic may still be shared with readers.
    std::vector<wire::ScratchpadRepository> repos = m.pub.topic->repositories;
    bool built = false;
    for (wire::ScratchpadRepository& r : repos) {
      if (r.repository_id != repo) continue;
      const scratchpadPage page = buildScratchpadReads(in).first;
      r = projectScratchpad(page);
      // Should the id appear twice in the list, both entries are replaced but the build is
      // recorded once.
      if (!built) recordLocked(m, repo, in, page);
      built = true;
    }
    // With no entry for this repository in the topic, the inputs with marks and seen time applied
    // are still kept.
    if (!built) m.inputs[repo] = std::move(in);
    // The entry just projected replaced the old one along with its stale flag, so the reasons are
    // put back before the comparison for publishing.
    if (!m.overdue.empty()) {
      for (wire::ScratchpadRepository& r : repos) {
        auto why = m.overdue.find(r.repository_id);
        if (why == m.overdue.end()) continue;
        r.stale = true;
        r.stale_because = why->second;
      }
    }
    // An unchanged topic gives no snapshot, so the caller has nothing to send.
    if (!publishScratchLocked(m.pub, std::move(repos))) return std::nullopt;
    st.held.store(true);
    wire::Snapshot snap;
    snap.Set(m.pub.topic);
    snap.read_at = e.clock().Now();
    return snap;
  });
}

void scratchpadRepublishAside(engine::Engine& e, std::string repo) {
  scratchRepublishes& g = e.Needs().StateOf<scratchRepublishes>();
  if (!g.Enter()) return;
  // The thread uses the engine and its state after this function has returned, so both must
  // outlive it; scratchpadStopRepublish is the wait that ensures this.
  engine::Engine* eng = &e;
  Status started = StartDetached("a scratchpad republish", [eng, &g, repo = std::move(repo)] {
    // An exception leaving the thread's function would end the process, and skipping Done would
    // leave Stop waiting for good.
    try {
      if (ScratchpadRepublish(*eng, repo)) eng->Needs().MarkInteractive({std::string(scratchpadTopicName)});
    } catch (const std::exception& ex) {
      Log(fmt::format("scratchpad: republishing {} failed: {}", repo, ex.what()));
    }
    g.running.Done();
  });
  if (!started) {
    // The thread did not start, so its Done will not run; the count taken by Enter is given back
    // here.
    g.running.Done();
    scratchpadSay(started.error());
  }
}

void scratchpadStopRepublish(engine::Engine& e) { e.Needs().StateOf<scratchRepublishes>().Stop(); }

std::vector<verbs::Entry> scratchpadVerbs(engine::Engine& e) {
  engine::Engine* eng = &e;
  std::function<wire::ScratchpadResult(const wire::ScratchpadRequest&, journal::Pending*)> fn =
      [eng](const wire::ScratchpadRequest& req, journal::Pending* receipt) {
        // The clock is read per request, so marks carry the time the verb ran, not the time the
        // entry was made.
        scratchpadVerbAnswer a = ScratchpadVerb(*eng, eng->clock().Now(), receipt, req);
        // The request's own text: a page held under exactly it is rebuilt
        // now; otherwise the logged mark reaches the next pass.
        if (a.changed) scratchpadRepublishAside(*eng, req.repository);
        return std::move(a.result);
      };
  verbs::Entry entry = server::RecordCommand<wire::ScratchpadRequest, wire::ScratchpadResult>(
      ScratchpadAnswer, std::string(kNoScratchpad), std::move(fn));
  // One connection's edits run in their order, off its reader.
  entry.lane = "scratchpad";
  std::vector<verbs::Entry> out;
  out.push_back(std::move(entry));
  return out;
}

}  // namespace kesh::topics::scratchpad
