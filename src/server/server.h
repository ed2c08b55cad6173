#pragma once
// The daemon's socket server: one Unix-domain stream socket that the desktop
// app and the short-lived verbs connect to, one reader, one writer and one
// output queue per connection, the publisher that sends topic updates and
// patches to subscribers, and the dispatcher over the socket's verb table
// (socket_verbs.h) through which every request reaches its handler. The
// server never calls the engine directly: the daemon's start-up swaps in the
// handlers of the table and fills the callbacks before Serve, and tests do
// the same with fakes. A verb nobody handles gets its table's default
// answer; an unset callback gets the fallback answer of its request.
//
// Life: construct, Listen, fill the callbacks, run Serve on a thread of its
// own, later Close (Serve returns) and join that thread, then destroy (which
// ends every connection and waits for the server's threads).
//
// Safety: the socket's folder is made 0700; the socket is bound under umask
// 0177 and a failed chmod to 0600 fails Listen; a file at the path is removed
// as stale only when it is a socket owned by this user and connecting to it
// is refused; every accepted peer must run as this user (SO_PEERCRED), else
// the connection is closed at once.
//
// Publishing: Broadcast and PublishFull render each topic of a snapshot once
// (when its change key moved, to answer clicks, to retry a failed rendering,
// as a heartbeat, or for subscribers owed a fresh rendering), keep the bytes
// for later subscribers and resyncs, and queue the same bytes on every
// subscribed connection. They never wait on a socket.
//
// Lock order, outermost first: the generation send lock (gen_send_),
// the client-table lock (mu_), the send lock (send_mu_), a client's lock
// (Client::mu), a client's queue lock (inside its Outbox). A client's lock
// and its queue lock are never held together. The in-flight table's lock
// (inflight_mu_) stands apart: it is held only to look up, add or remove a
// command id, with no other lock. No callback runs while any of these is
// held.
//
// Thread safety: every public member function is safe for concurrent use;
// the callbacks and settings must be set before Serve and not changed after.

#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/sync/mutex.h"
#include "server/transcript.h"
#include "base/thread.h"
#include "server/detail_reads.h"
#include "server/detail_records.h"
#include "server/outbox.h"
#include "server/patch.h"
#include "server/receipts.h"
#include "supervise/admission.h"
#include "verbs/verb.h"
#include "wire/commands/agents.h"
#include "wire/commands/ask.h"
#include "wire/commands/board.h"
#include "wire/commands/receipts.h"
#include "wire/commands/result.h"
#include "wire/commands/side.h"
#include "wire/lines.h"
#include "wire/snapshot.h"
#include "wire/transcript.h"

namespace kesh::config {
struct Config;
}
namespace kesh::journal {
struct Pending;
}

namespace kesh::supervise {
class SerialQueue;
}

namespace kesh::server {

struct Client;
struct Subscribe;
struct TopicState;
struct TopicSend;

// A connection closed for a request line left incomplete too long, or to
// make room for a newer one; the error's text is the line the peer gets.
inline constexpr Sentinel kErrLineStalled{"server: request line stalled", Code::kDeadlineExceeded};

// The server's timings and bounds; tests shorten them.
struct Settings {
  // How often an unchanged topic that takes heartbeats is sent again; 0 or
  // less means 30 s. The server keeps no timer: a heartbeat goes out only
  // when a publication carries the topic that long after its last send.
  Duration heartbeat = 30 * kSecond;
  // The transcript follow poll interval; 0 or less means 500 ms.
  Duration tail_interval = 500 * kMillisecond;
  // How long Listen waits for a live daemon at the path to let go, and how
  // often it looks again.
  Duration listen_wait = 90 * kSecond;
  Duration listen_retry = 400 * kMillisecond;
  Duration dial_timeout = 300 * kMillisecond;
  // The pause after a failed accept.
  Duration accept_pause = 200 * kMillisecond;
  OutboxLimits outbox;
  // The user every peer must run as.
  uid_t uid = ::geteuid();
  // Connections held at once; one more is refused at once (an error line,
  // then closed) rather than given threads. Subscriptions may take all but
  // a quarter of them, so one-shot verbs, which free their place within
  // moments, get through while subscribers fill theirs. 0 or less means 256.
  int max_connections = 256;
  // How long a request line may stay incomplete (counted from its first
  // byte, or from the accept for a connection that has sent nothing) before
  // the connection is closed with an error line; 0 or less means 5 s. Such
  // half-open connections may hold a quarter of the places: one more makes
  // room by closing the oldest of them, so a stalled crowd never locks out
  // a one-shot request.
  Duration line_deadline = 5 * kSecond;
  // Starts a thread as std::thread's constructor does, throwing
  // std::system_error when it cannot (a process or thread limit); the
  // server then closes the one connection that wanted it and goes on.
  // By default the process's thread seam; tests replace it.
  std::function<std::thread(std::function<void()> fn)> start_thread = [](std::function<void()> fn) {
    return StartThreadOrThrow(std::move(fn));
  };

  // How long a detail request may take, counted from its queueing; 0 or
  // less means 5 s.
  Duration detail_deadline = 5 * kSecond;
  // The clock that deadline runs on; null for the system clock. Borrowed:
  // it outlives the server.
  const Clock* deadline_clock = nullptr;
  // The server-wide places of the detail lanes: jobs waiting in the
  // connections' queues, and reads running at once.
  struct LanePlaces {
    int waiting = 0;
    int running = 0;
  };
  LanePlaces task_detail_places{64, 4};
  LanePlaces plan_places{64, 4};  // plan detail, plan documents, exploration, teammate's plan
  LanePlaces map_places{32, 2};

  // How long a subscription that asks for the current state waits for the
  // daemon to catch up with the stores (CatchUp) before the last
  // publication is served instead; 0 or less means 5 s.
  Duration catch_up_wait = 5 * kSecond;

  Duration CatchUpWait() const { return catch_up_wait > Duration::zero() ? catch_up_wait : 5 * kSecond; }
  int MaxConnections() const { return max_connections > 0 ? max_connections : 256; }
  // The subscriptions held at once: three quarters of the connections.
  int MaxSubscriptions() const { return std::max(1, MaxConnections() - MaxConnections() / 4); }
  // The half-open connections held at once: a quarter of the connections.
  int MaxHalfOpen() const { return std::max(1, MaxConnections() / 4); }
  Duration LineDeadline() const { return line_deadline > Duration::zero() ? line_deadline : 5 * kSecond; }
};

// The settings the configuration gives (heartbeat and tail interval).
Settings SettingsFrom(const config::Config& cfg);

class Server {
 public:
  Server(std::string path, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // --- Callbacks (each may be unset; see the fallback of its request) ---

  // Told when a subscriber was answered: true when no full publication had
  // happened yet (the daemon then starts a full build).
  std::function<void(bool cold)> OnSnapshotServed;
  // Asked before answering a subscription that wants the current state:
  // returns once every store write committed before the call is published,
  // false past the bound. Unset: the last publication is served.
  std::function<bool(Duration bound)> CatchUp;
  // Click ids a publication could not answer and a later one may.
  std::function<void(const std::vector<std::string>&)> OnCausesLost;
  // Topics whose values carry a generation, each with the reader of a
  // value's (0: none). A value with one is published only when its
  // generation is above the last one sent for its topic, and the topic's
  // subscribers are never owed a fresh rendering.
  std::map<std::string, std::function<uint64_t(const wire::TopicValue&)>, std::less<>> Generations;
  // The topics a subscribe that names none gets; set before Serve.
  std::vector<std::string> DefaultTopics;
  // The topic a publication's causes (the app's click ids) ride on; a
  // publication without it reports them lost (OnCausesLost). Empty: every
  // cause is lost. Set before Serve.
  std::string CausesTopic;

  // --- Commands: run once per request id, the reply sent with that id ---
  //
  // Each is an entry of the verb table that runs once (verbs::Run::kOnce);
  // its action gives its reply record, whose `ok` says whether the command
  // took effect, and only then is its receipt kept. An action given the
  // pending receipt (null without a receipt keeper or a request id) may hand
  // it to the store write that makes the change, which then records the
  // receipt with the change and holds it: its recorded line is the reply
  // sent. Until swapped, an action answers with its request's fallback
  // record, not done.

  // Swaps a once-only command's action and the connection lane it runs on
  // (made by its name on first use; empty: the reader); logs a verb the
  // table lacks or one that does not run once. Before Serve, never after.
  void HandleOnce(std::string_view verb, verbs::OnceAction action, std::string lane = "");

  // The kept receipts and the operations log, shared with the daemon's
  // engine; without a keeper a resent command runs again. Set before Serve.
  void SetReceiptKeeper(std::shared_ptr<ReceiptKeeper> k) { keeper_ = std::move(k); }
  void SetOperationReader(std::shared_ptr<OperationReader> r) { operations_ = std::move(r); }

  // --- Transcripts (each runs on the connection's transcript queue; an
  // error's text goes to the client on an error line of the request's type)

  // A "transcript" request's page.
  std::function<Result<wire::TranscriptPage>(const wire::TranscriptRequest&)> OnTranscript;
  // A "fetch" request's slice of one cut field.
  std::function<Result<wire::FetchResult>(const wire::TranscriptRequest&)> OnFetch;
  // One look of a follow: the events from `from` on and the follow's state.
  // Called every tail interval of every follow, so it must be cheap.
  std::function<Result<wire::Tail>(const std::string& session, int64_t from)> OnTail;

  // --- Detail reads (each on a queue of the connection, within the detail
  // deadline, which the context carries; each callback must return and
  // should give up when its context ends). The families declare theirs
  // (detail_reads.h); the map request is the server's own.

  // An action on a repository's agent map; its answer is sent as it is,
  // even when the deadline passed meanwhile (the action may have been done).
  // Unset: the reply says this daemon does not generate agent maps.
  std::function<RepositoryMapAnswer(const Context&, const RepositoryMapRequest&)> OnRepositoryMap;
  // Takes a family's detail read (a DetailRead, detail_reads.h) for the
  // verb, added to the table as a read the dispatcher serves on the read's
  // lane, or sets OnRepositoryMap from a verb entry's read
  // (verbs::Entry::read) holding a std::function of its type; logs a read
  // of another type. Before Serve, never after.
  void TakeRead(std::string_view verb, const std::any& read);

  // The socket's verb table, SocketVerbs() at first: swap handlers and add
  // verbs before Serve, never after.
  verbs::Table& verbs() { return verbs_; }
  // Swaps the handler of a verb of the table; logs a verb it lacks, and a
  // command that runs once (HandleOnce swaps its action).
  void Handle(std::string_view verb, verbs::Handler h);

  // --- Life ---

  // Opens the socket safely (see the header comment). Errors: the folder's
  // creation, a path too long for a socket, a file at the path that is not a
  // stale socket of ours ("server: <path> exists and is not a socket ..."),
  // "another Kesh daemon is already listening on <path>" after
  // listen_wait, binding, or the chmod to 0600.
  [[nodiscard]] Status Listen();
  // Runs the accept loop until Close. build makes a full snapshot; it is
  // used only when OnSnapshotServed is unset.
  void Serve(std::function<wire::Snapshot()> build = nullptr);
  // Closes the listening socket and removes its file (when it is still the
  // one this server bound); Serve then returns. Nothing when never listened.
  void Close();
  const std::string& Addr() const { return path_; }
  const Settings& settings() const { return settings_; }

  // --- Publishing ---

  // A partial publication of the topics present in the snapshot.
  void Broadcast(const wire::Snapshot& snap);
  // A full publication: a topic absent from it is forgotten (its revision
  // continues upward when it comes back).
  void PublishFull(const wire::Snapshot& snap);
  // Closed once a full publication has happened.
  std::shared_ptr<const Signal> FullPublished() const;
  // The bytes kept of a topic for the next snapshot; none when none are.
  Bytes KeptOf(std::string_view topic) const;
  // A value of the topic of a generation; dropped unless the generation is
  // above the last one sent for the topic.
  void BroadcastGeneration(std::string_view topic, const wire::TopicValue& value, uint64_t gen, Time now);

  // Connections now in the client table.
  size_t ClientCount() const;
  // Connections refused at once since the start because the bound was
  // reached.
  int64_t RefusedConnections() const { return refused_total_.load(); }

  // --- Stopping (the daemon's drain calls these in this order) ---

  // Marks the server stopping, for good: from then on reads are answered as
  // usual, nudges (poke, refresh_limits, draw_assets, the onboarding reads,
  // upkeep_spent) are dropped and every other request gets its refusal
  // reply saying nothing was done. Work admitted before goes on.
  void BeginShutdown();
  bool Stopping() const { return stopping_.load(std::memory_order_acquire); }
  // Waits until no admitted command or background job runs, or ctx ends,
  // and closes the work counter either way. Returns how many still ran.
  int64_t DrainWork(const Context& ctx);
  // Waits, looking every 10 ms, until no connection has a reply line queued
  // or being written, or ctx ends. Returns how many connections still had
  // one (0: all was written).
  int64_t Flush(const Context& ctx);

  // Runs job inside the work counter; false, without running it, once the
  // counter is closed (the daemon is stopping).
  bool Tracked(const std::function<void()>& job);

  // Task detail jobs holding a waiting place now. A closed connection's
  // queued jobs give theirs back on its own worker, after the reader has gone.
  int TaskDetailPlacesWaiting();

 private:
  friend struct Client;
  struct Coalesced;
  struct LatestWins;

  void RunConnection(std::shared_ptr<Client> c);
  // Answers with one error line, without waiting, and closes.
  void RefuseConnection(int fd);
  // Tells a peer, without waiting, that no thread could be started for it.
  static void SayBusy(int fd);
  // Closes the half-open connection whose line has been open longest; false
  // when there is none.
  bool EvictOldestHalfOpen();
  // The connection's read function: waits for bytes no longer than its open
  // line's deadline and keeps the half-open count.
  wire::LineReader::ReadFn ConnectionReader(Client& c);
  void SetLineOpen(Client& c, bool open);
  // settings_.start_thread with its failure as a value.
  Result<std::thread> StartThread(std::function<void()> fn);
  void EndConnection(const std::shared_ptr<Client>& c);
  // The dispatcher: the one place a handler's error becomes an error line.
  void HandleLine(Client& c, std::string_view line);
  void Run(Client& c, const verbs::Entry& e, std::string_view line);
  // The verbs the dispatcher serves itself (the entry has no handler).
  void Own(Client& c, const Subscribe& head, std::string_view line);
  void Answer(Client& c, std::string_view verb, std::string_view line,
              const Result<verbs::Reply>& reply);
  // The error line of err, then the connection ends once it is written.
  void AnswerAndHangUp(Client& c, const Error& err);

  // Subscriptions.
  void SetProtocol(Client& c, int level);
  void AskSnapshot(Client& c, const std::vector<std::string>& topics);
  void SnapshotLoop(Client& c);
  void BuildSnapshot(Client& c);
  void AnswerSubscribe(Client& c);
  struct Served {
    bool served = false;
    bool failed = false;
    std::shared_ptr<const Signal> wait;
  };
  // behind: the snapshot answers a catch-up that ran past its bound.
  Served ServeLast(Client& c, bool behind = false);

  // Publishing.
  void Publish(bool full, const wire::Snapshot& snap);
  void BroadcastEntry(std::string_view topic, const wire::TopicValue& value, Time now);
  [[nodiscard]] Result<std::optional<TopicSend>> Decide(std::string_view topic,
                                                        const wire::TopicValue& value, Time now,
                                                        std::vector<std::string> causes);
  [[nodiscard]] Status Render(TopicSend& s);
  void RenderPatch(TopicSend& s);
  void RenderFailed(std::string_view topic, Time now, const Error& err);
  void KeepLocked(TopicSend& s) KESH_REQUIRES(mu_);
  void Send(const TopicSend& s);
  void CausesLost(const std::vector<std::string>& causes, bool retry);
  void Resync(Client& c, const std::vector<std::string>& topics);
  int64_t PatchersAt(int level) const;

  // Commands (command.cpp): a once-only entry's request, on its lane.
  void RunOnce(Client& c, const verbs::Entry& e, std::string_view line);
  static supervise::SerialQueue* LaneOf(Client& c, std::string_view lane);
  // The gate: refused (refuse sends the refusal) while the daemon stops,
  // else one command of an id at a time, answered from its receipt when
  // it ran before, its receipt kept when it is applied now.
  void Command(Client& c, std::string_view verb, const wire::RequestID& id,
               const std::function<std::string()>& hash,
               const std::function<Result<verbs::Reply>()>& refuse,
               const std::function<verbs::Outcome(journal::Pending*)>& action);
  // Answers a command of an id that has a receipt.
  void Replay(Client& c, std::string_view verb, const wire::RequestID& id,
              const std::string& hash, const journal::Receipt& kept);
  void SendReply(Client& c, std::string_view verb, const Result<std::string>& line);
  // Waits while another command holds the id, then holds it until the
  // returned release runs.
  std::function<void()> Claim(const std::string& id, std::string_view verb);
  struct RunningCommand {
    std::string verb;
    Time at;
  };
  std::optional<RunningCommand> RunningOf(std::string_view id);

  // The receipts request (receipts.cpp).
  void HandleReceipts(Client& c, std::string_view line);
  void AttachOperations(std::map<std::string, wire::ReceiptEntry>& entries,
                        const std::vector<std::string>& ids);

  // Detail requests (detail_jobs.cpp).
  struct Places;
  enum class Lane { kTaskDetail, kPlan, kMap };
  Places& PlacesOf(Lane lane);
  Duration DetailDeadline() const;
  const Clock& DeadlineClock() const;
  void HandleRepositoryMap(Client& c, std::string_view line);
  // A family's detail read of the line (detail_reads_), on its lane.
  void HandleDetailRead(Client& c, const DetailRead& read, std::string_view line);
  void QueueDetailJob(Client& c, DetailLane lane,
                      std::function<void(std::string_view, std::string)> fail,
                      std::string_view busy, std::string_view late, std::string_view name,
                      std::function<void(const Context&)> run);
  void QueueRepositoryMap(Client& c, RepositoryMapRequest req);
  template <class Rec>
  void SendRecord(Client& c, const Rec& rec);

  // Stopping (stopping.cpp): a command's refusal from its entry.
  void Refuse(Client& c, const verbs::Entry& e, std::string_view line);

  // Queue a line on a connection (error lines come from Answer alone).
  void SendLine(Client& c, std::string line);

  const std::string path_;
  const Settings settings_;
  // Transcript pages, fetches and follows (transcript.cpp).
  TranscriptServing transcripts_;

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // Close wakes the accept loop through this pipe
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  std::atomic<bool> closed_{false};
  std::function<wire::Snapshot()> build_;

  std::atomic<int64_t> p2_clients_{0}, p3_clients_{0}, p4_clients_{0};
  // Connections with a thread (counted before it starts) and connections
  // that subscribed; the bounds of Settings apply to these.
  std::atomic<int> held_conns_{0}, subscribers_{0}, half_open_{0};
  // Refusals since the last logged one: a flood logs a line per hundred.
  std::atomic<int64_t> refused_conns_{0}, refused_total_{0};
  std::atomic<bool> stopping_{false};  // set by BeginShutdown, never cleared
  supervise::Admission work_;

  Mutex gen_send_;  // keeps a topic's publications in generation order
  std::map<std::string, uint64_t, std::less<>> sent_gens_ KESH_GUARDED_BY(gen_send_);

  mutable kesh::Mutex mu_;  // the client-table lock
  // Guarded by mu_.
  std::set<std::shared_ptr<Client>> clients_ KESH_GUARDED_BY(mu_);
  // Topic states are never erased (a forgotten topic keeps its revision), so
  // a pointer to one stays valid for the server's life.
  std::map<std::string, std::unique_ptr<TopicState>, std::less<>> held_ KESH_GUARDED_BY(mu_);
  Time last_full_at_ KESH_GUARDED_BY(mu_){};
  std::shared_ptr<Signal> full_ch_ KESH_GUARDED_BY(mu_);
  bool ending_ KESH_GUARDED_BY(mu_) = false;  // the destructor runs: no new client or worker

  kesh::Mutex send_mu_;  // the send lock: held while published lines are queued

  // The command ids being carried out now.
  struct Running {
    std::shared_ptr<Signal> done;  // closed once the id is released
    std::string verb;
    Time at;
  };
  Mutex inflight_mu_;
  std::map<std::string, Running, std::less<>> inflight_ KESH_GUARDED_BY(inflight_mu_);


  std::shared_ptr<ReceiptKeeper> keeper_;         // may be null
  std::shared_ptr<OperationReader> operations_;   // may be null

  verbs::Table verbs_;
  // The families' detail reads by verb; filled before Serve (TakeRead),
  // only read after.
  std::map<std::string, DetailRead, std::less<>> detail_reads_;
  // The workers of the verbs run later, made at first use. Nodes are never
  // erased while the server lives.
  struct VerbWorkers {
    std::unique_ptr<Coalesced> coalesced;
    std::unique_ptr<LatestWins> latest;
  };
  // A coalesced slot of `workers` workers is made on first use of its name.
  VerbWorkers& Workers(const std::string& verb, int workers = 1);
  Mutex workers_mu_;  // stands apart: held only to find or make a node
  std::map<std::string, VerbWorkers, std::less<>> workers_ KESH_GUARDED_BY(workers_mu_);
  bool workers_stopped_ KESH_GUARDED_BY(workers_mu_) = false;

  // The detail lanes' places, made at first use and kept for the server's
  // life.
  Mutex places_mu_;  // stands apart: held only to find or make a lane
  std::unique_ptr<Places> places_[3] KESH_GUARDED_BY(places_mu_);

  WaitGroup conns_;  // one per connection thread
  WaitGroup jobs_;   // one per draw-assets thread
  WaitGroup serving_;
};

}  // namespace kesh::server
