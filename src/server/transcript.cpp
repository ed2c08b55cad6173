// Transcript requests: pages and fetches answered through the callbacks on
// the connection's transcript queue, and live follows, each polling its
// session on a thread of its own and pushing what is new.

#include <fmt/format.h>

#include <exception>
#include <string>

#include "base/log.h"
#include "server/client.h"
#include "server/transcript.h"
#include "verbs/verb.h"
#include "wire/lines.h"

namespace kesh::server {
namespace {

// Each of these three sentences goes out as the error text when the matching callback is unset, so
// a client can tell an unserved request from one that failed.
constexpr std::string_view kNoTranscripts = "this daemon does not serve transcripts";
constexpr std::string_view kNoFetch = "this daemon does not serve fetch";
constexpr std::string_view kNoTail = "this daemon does not serve a live tail";
// This sentence and the next stand in only when a follow ends with an empty detail; a detail given
// by the tail or an error wins over them.
constexpr std::string_view kErrorDetail =
    "the stream stopped because the daemon could not go on reading it";
constexpr std::string_view kUnsubscribedDetail =
    "you asked to stop following this session; nothing is broken and the transcript is still there";

// A line of the record, or nothing (logged) when it cannot be encoded.
template <class T>
std::optional<std::string> LineOfRecord(const T& rec, std::string_view what) {
  Result<std::string> line = wire::MarshalLine(rec);
  if (!line) {
    Log(fmt::format("kesh: a {} line could not be encoded: {}", what, line.error().text()));
    return std::nullopt;
  }
  return std::move(*line);
}

}  // namespace

// Zero and negative settings both fall back to 500 ms, so a follow never polls without a pause.
// The value also goes to the client as poll_s: 10 ms is reported as 0.01.
Duration TranscriptServing::TailInterval() const {
  return needs_.tail_interval > Duration{} ? needs_.tail_interval : 500 * kMillisecond;
}

void TranscriptServing::Handle(Client& c, std::string_view type, std::string_view line) {
  Result<wire::TranscriptRequest> req = wire::DecodeLine<wire::TranscriptRequest>(line);
  if (!req) {
    needs_.answer(c, "", line, Fail(verbs::BadRequest(req.error())));
    return;
  }
  // Before any transcript request no follow can exist to stop.
  if (type == "transcript_unfollow" && !c.queues.transcripts.Running()) return;
  // The request moves into the queued task and type is only a view, so this copy is what the
  // refusal below can still name once the push has failed.
  std::string t(type);
  req->type = t;
  // The task holds the client by reference, so the client must outlive whatever its queue still
  // runs.
  bool pushed = c.queues.transcripts.Push([this, &c, r = std::move(*req)] {
    {
      // The lock covers only the check. Step may call StartFollow or StopFollow, which take the
      // same lock, and a callback may read for a long time.
      kesh::MutexLock lock(c.mu);
      if (c.gone) return;
    }
    try {
      Step(c, r);
    } catch (const std::exception& e) {
      Log(fmt::format("kesh: {}: {}", r.type, e.what()));
      needs_.answer(c, r.type, "", Fail(verbs::LineError(r.type, "internal error")));
    }
  });
  if (!pushed) {
    needs_.answer(c, t, "",
           Fail(verbs::LineError(
               t, "this connection has more transcript requests queued than this daemon will "
                  "hold for it, so " +
                      t + " was not taken; the ones already queued are still coming — ask again")));
  }
}

// Runs on the transcript queue. Unfollow, follow and page are matched by name, and any other type
// is treated as a fetch, so a new request type needs its own branch before the last else.
void TranscriptServing::Step(Client& c, const wire::TranscriptRequest& req) {
  const std::string& t = req.type;
  if (t == "transcript_unfollow") {
    StopFollow(c, req.session);
    return;
  }
  if (t == "transcript_follow") {
    // The pointer itself must be set; what may be empty is the function it points to. It is looked
    // at here, when the request runs, because the callbacks are filled in late.
    if (!*needs_.tail) {
      needs_.answer(c, t, "", Fail(verbs::LineError(t, std::string(kNoTail))));
      return;
    }
    StartFollow(c, req);
    return;
  }
  std::optional<std::string> line;
  if (t == "transcript") {
    if (!*needs_.page) {
      needs_.answer(c, t, "", Fail(verbs::LineError(t, std::string(kNoTranscripts))));
      return;
    }
    Result<wire::TranscriptPage> page = (*needs_.page)(req);
    if (!page) {
      needs_.answer(c, t, "", Fail(verbs::LineError(t, page.error().text())));
      return;
    }
    line = LineOfRecord(*page, "transcript page");
  } else {
    if (!*needs_.fetch) {
      needs_.answer(c, t, "", Fail(verbs::LineError(t, std::string(kNoFetch))));
      return;
    }
    Result<wire::FetchResult> got = (*needs_.fetch)(req);
    if (!got) {
      needs_.answer(c, t, "", Fail(verbs::LineError(t, got.error().text())));
      return;
    }
    line = LineOfRecord(*got, "fetch result");
  }
  // LineOfRecord has already logged the cause, so the client gets only a general sentence, but it
  // does get an answer.
  if (!line) {
    needs_.answer(c, t, "", Fail(verbs::LineError(t, "could not encode the reply")));
    return;
  }
  needs_.send_line(c, std::move(*line));
}

// Makes the first look on the queue's own thread and starts the polling thread only after that
// look has been pushed, so the backlog goes out ahead of anything the thread finds. A failed first
// look returns before the follow map is touched, leaving an earlier follow of the session running.
void TranscriptServing::StartFollow(Client& c, const wire::TranscriptRequest& req) {
  const std::string& session = req.session;
  const auto [from, given] = req.From();
  Result<wire::Tail> tail = (*needs_.tail)(session, from);
  if (!tail) {
    needs_.answer(c, req.type, "", Fail(verbs::LineError(req.type, tail.error().text())));
    return;
  }
  // Without from_seq a follow starts at the end: only what comes later.
  if (!given) {
    // With 12 events in the transcript the follow begins at next_seq 12, and the push below sends
    // just the opening status.
    tail->events.clear();
    tail->next_seq = tail->total;
  }
  // Shared because the map entry may be erased or replaced while the follow's thread is still
  // waiting on the signal.
  auto stop = std::make_shared<Signal>();
  // The empty last state makes the first non-empty state count as a change, which is what produces
  // the opening status line.
  std::string state = PushTail(c, session, "", *tail, *stop);
  if (tail->ended) {
    EndFollowDetail(c, session, "session_ended", tail->detail, tail->next_seq, tail->total);
    return;
  }
  std::shared_ptr<Signal> older;
  std::list<Client::FollowThread> finished;
  {
    kesh::MutexLock lock(c.mu);
    // The older signal must be taken before the entry is overwritten, or nobody could close it and
    // the replaced follow would poll on.
    if (auto it = c.follows.find(session); it != c.follows.end()) older = it->second;
    c.follows[session] = stop;
    for (auto it = c.follow_threads.begin(); it != c.follow_threads.end();) {
      // The successor is taken first because splice moves the node into the other list, where
      // stepping on from it would leave this one.
      auto next = std::next(it);
      if (it->ended->load()) finished.splice(finished.end(), c.follow_threads, it);
      it = next;
    }
  }
  // Closed outside the connection's lock: a closing signal wakes waiters
  // through the output queue's lock.
  if (older) older->Close();
  // Destroying a std::thread that is still joinable terminates the process, so each one is joined
  // before the list goes. These have set their flag as their last step, so the wait is short.
  for (Client::FollowThread& f : finished) f.thread.join();

  auto ended = std::make_shared<std::atomic<bool>>(false);
  // The session is captured as a copy: here it is a reference into the request, which is gone long
  // before the thread ends.
  Result<std::thread> th = needs_.start_thread(
      [this, &c, session, stop, ended, next = tail->next_seq, state, total = tail->total] {
        try {
          FollowLoop(c, session, stop, next, state, total);
        } catch (const std::exception& e) {
          Log(fmt::format("kesh: following {}: {}", session, e.what()));
          StopFollowSilently(c, session, stop.get());
        }
        // Set after the catch as well, so a follow that threw is also collected by the sweep in a
        // later StartFollow.
        ended->store(true);
      });
  if (!th) {
    StopFollowSilently(c, session, stop.get());
    EndFollowDetail(c, session, "error", th.error().text(), tail->next_seq, tail->total);
    return;
  }
  kesh::MutexLock lock(c.mu);
  c.follow_threads.push_back(Client::FollowThread{std::move(*th), ended});
}

// Each turn waits, looks from next and carries the new position on. From 12, two appended events
// move next to 14, and the following look asks from 14.
void TranscriptServing::FollowLoop(Client& c, const std::string& session, const std::shared_ptr<Signal>& stop,
                        int64_t next, std::string last, int64_t total) {
  const Duration interval = TailInterval();
  for (;;) {
    // The pause and the stop are one wait, so a stop takes effect without sitting out the
    // interval. No entry is removed here, because whoever closes the signal has already erased,
    // replaced or swapped it out.
    if (stop->WaitFor(interval)) {
      EndFollowDetail(c, session, "unsubscribed", "", next, total);
      return;
    }
    Result<wire::Tail> tail = (*needs_.tail)(session, next);
    if (!tail) {
      EndFollowDetail(c, session, "error", tail.error().text(), next, total);
      StopFollowSilently(c, session, stop.get());
      return;
    }
    last = PushTail(c, session, last, *tail, *stop);
    next = tail->next_seq;
    total = tail->total;
    if (tail->ended) {
      EndFollowDetail(c, session, "session_ended", tail->detail, next, total);
      StopFollowSilently(c, session, stop.get());
      return;
    }
  }
}

// Half of max_queued is the room waited for, with a floor of 1: a bound of 1 would otherwise halve
// to 0.
std::string TranscriptServing::PushTail(Client& c, const std::string& session, const std::string& last,
                             const wire::Tail& tail, const Signal& stop) {
  // A tail holds up to 2000 events and the output queue drops the
  // connection past its bound, so each event waits for the writer to drain
  // the queue below half of it.
  const size_t room = std::max<size_t>(1, needs_.max_queued / 2);
  wire::TranscriptEvent pushed;
  pushed.session = session;
  pushed.state = tail.state;
  pushed.behind_s = tail.behind_s;
  for (const wire::TxEvent& ev : tail.events) {
    c.out.WaitRoom(room, stop);
    pushed.event = ev;
    pushed.at = Now();
    if (std::optional<std::string> line = LineOfRecord(pushed, "transcript event")) {
      needs_.send_line(c, std::move(*line));
    }
  }
  // The status follows the events, so its next_seq covers what was just sent. An ended tail gets
  // none, since the end line reports it. An empty state sends nothing but is still returned as the
  // last one, so live, empty, live announces live twice.
  if (!tail.state.empty() && tail.state != last && !tail.ended) {
    wire::TranscriptFollowStatus st;
    st.session = session;
    st.at = Now();
    st.state = tail.state;
    st.behind_s = tail.behind_s;
    st.poll_s = Seconds(TailInterval());
    st.detail = tail.detail;
    st.next_seq = tail.next_seq;
    st.total = tail.total;
    if (std::optional<std::string> line = LineOfRecord(st, "follow status")) {
      needs_.send_line(c, std::move(*line));
    }
  }
  return tail.state;
}

void TranscriptServing::EndFollowDetail(Client& c, const std::string& session, std::string_view reason,
                             std::string detail, int64_t next, int64_t total) {
  if (detail.empty()) {
    if (reason == "error") detail = kErrorDetail;
    if (reason == "unsubscribed") detail = kUnsubscribedDetail;
  }
  wire::TranscriptFollowEnded end;
  end.session = session;
  end.reason = std::string(reason);
  end.detail = std::move(detail);
  end.at = Now();
  end.next_seq = next;
  end.total = total;
  if (std::optional<std::string> line = LineOfRecord(end, "follow end")) {
    needs_.send_line(c, std::move(*line));
  }
}

// Only closes the signal; the follow's own thread then writes the end line, with the position it
// had reached.
void TranscriptServing::StopFollow(Client& c, const std::string& session) {
  std::shared_ptr<Signal> stop;
  {
    kesh::MutexLock lock(c.mu);
    auto it = c.follows.find(session);
    if (it == c.follows.end()) return;
    stop = std::move(it->second);
    c.follows.erase(it);
  }
  stop->Close();
}

// Compares signals, not just names: after a second follow of the same session the entry belongs to
// the newer one, and the older must leave it alone.
void TranscriptServing::StopFollowSilently(Client& c, const std::string& session, const Signal* own) {
  kesh::MutexLock lock(c.mu);
  auto it = c.follows.find(session);
  if (it != c.follows.end() && it->second.get() == own) c.follows.erase(it);
}

void TranscriptServing::StopAll(Client& c) {
  std::map<std::string, std::shared_ptr<Signal>> follows;
  std::list<Client::FollowThread> threads;
  {
    kesh::MutexLock lock(c.mu);
    follows.swap(c.follows);
    threads.swap(c.follow_threads);
  }
  // All signals are closed before the first join, so the threads wind down together. The joins run
  // without the lock because a finishing follow takes it in StopFollowSilently.
  for (auto& [session, stop] : follows) stop->Close();
  for (Client::FollowThread& f : threads) f.thread.join();
}

}  // namespace kesh::server
