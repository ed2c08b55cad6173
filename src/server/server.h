#pragma once
// The daemon's socket server: one Unix-domain stream socket that the desktop
// app and the short-lived verbs connect to, one reader, one writer and one
// output queue per connection, and the function-typed members through which
// every request reaches the engine. The server never calls the engine
// directly: the daemon's start-up fills the callbacks before Serve, and tests
// fill them with fakes. An unset callback gets the fallback answer of its
// request.
//
// Life: construct, Listen, fill the callbacks, run Serve on a thread of its
// own, later Close (Serve returns) and join that thread, then destroy (which
// ends every connection and waits for their threads).
//
// Safety: the socket's folder is made 0700; the socket is bound under umask
// 0177 and a failed chmod to 0600 fails Listen; a file at the path is removed
// as stale only when it is a socket owned by this user and connecting to it
// is refused; every accepted peer must run as this user (SO_PEERCRED), else
// the connection is closed at once.
//
// Lock order, outermost first: the client-table lock (mu_), the send lock
// (send_mu_), a client's lock (Client::mu), a client's queue lock (inside
// its Outbox). A client's lock and its queue lock are never held together.
// No callback runs while any of these is held.
//
// Thread safety: every public member function is safe for concurrent use;
// the callbacks and settings must be set before Serve and not changed after.

#include <sys/types.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "server/outbox.h"
#include "supervise/admission.h"
#include "wire/snapshot.h"

namespace kesh::config {
struct Config;
}

namespace kesh::server {

struct Client;

// The server's timings and bounds; tests shorten them.
struct Settings {
  // How often an unchanged topic that takes heartbeats is sent again; 0 or
  // less means 30 s.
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
};

// The settings the configuration gives (heartbeat and tail interval).
Settings SettingsFrom(const config::Config& cfg);

class Server {
 public:
  Server(std::string path, Settings settings = {});
  ~Server();
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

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

  // Connections now in the client table.
  size_t ClientCount() const;

  // Runs job inside the work counter; false, without running it, once the
  // counter is closed (the daemon is stopping).
  bool Tracked(const std::function<void()>& job);
  supervise::Admission& work() { return work_; }

 private:
  friend struct Client;

  void RunConnection(std::shared_ptr<Client> c);
  void EndConnection(const std::shared_ptr<Client>& c);
  void HandleLine(Client& c, std::string_view line);

  void SetProtocol(Client& c, int level);

  // Queue a reply line / an error line on a connection.
  void SendLine(Client& c, std::string line);
  void SendErr(Client& c, std::string_view topic, std::string_view sentence);
  void SendErrAndClose(Client& c, std::string_view topic, std::string_view sentence);

  const std::string path_;
  const Settings settings_;

  int listen_fd_ = -1;
  int wake_[2] = {-1, -1};  // Close wakes the accept loop through this pipe
  dev_t bound_dev_ = 0;
  ino_t bound_ino_ = 0;
  std::atomic<bool> closed_{false};
  std::function<wire::Snapshot()> build_;

  std::atomic<int64_t> p2_clients_{0}, p3_clients_{0}, p4_clients_{0};
  std::atomic<bool> stopping_{false};
  supervise::Admission work_;

  mutable std::mutex mu_;  // the client-table lock
  // Guarded by mu_.
  std::set<std::shared_ptr<Client>> clients_;
  bool ending_ = false;  // the destructor runs: no new client enters

  std::mutex send_mu_;  // the send lock: held while published lines are queued

  WaitGroup conns_;  // one per connection thread
  WaitGroup serving_;
};

}  // namespace kesh::server
