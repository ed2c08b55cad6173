#pragma once
// One connection's record. Internal to the server; the lock order is the
// server's (server.h): Client::mu is taken after the server's locks and never
// together with the outbox's queue lock.

#include <atomic>
#include <condition_variable>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <thread>

#include "base/context.h"
#include "base/sync/mutex.h"
#include "server/conn.h"
#include "server/outbox.h"
#include "supervise/serial_worker.h"

namespace kesh::server {

class Server;

struct Client {
  Client(Server& srv, int fd, const OutboxLimits& limits);

  Server& srv;
  Conn conn;
  std::atomic<int> proto{0};
  Outbox out;
  // Cancelled when the connection goes; detail jobs watch it.
  Context detail_ctx;
  CancelFunc detail_cancel;
  supervise::ConnectionQueues queues;

  kesh::Mutex mu;  // guards the fields below
  std::set<std::string> topics KESH_GUARDED_BY(mu);  // served; receive updates
  std::set<std::string> wanted KESH_GUARDED_BY(mu);  // asked for, not yet served
  bool current KESH_GUARDED_BY(mu) = false;          // the next answer catches up first
  std::string name KESH_GUARDED_BY(mu) = "-";
  bool gone KESH_GUARDED_BY(mu) = false;
  // Session id to the stop signal of that session's running follow.
  std::map<std::string, std::shared_ptr<Signal>> follows KESH_GUARDED_BY(mu);
  // Every follow thread not yet joined, with its end flag (set as the
  // thread's last act, so a flagged thread joins at once).
  struct FollowThread {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::list<FollowThread> follow_threads KESH_GUARDED_BY(mu);

  std::thread writer;

  // When the request line being read began (steady clock nanoseconds); 0
  // while no line is open. Changed only by exchange, each change from or to
  // 0 counted in the server's half-open connections.
  std::atomic<int64_t> line_open_since{0};
  // Closed to make room for a newer connection.
  std::atomic<bool> evicted{false};

  // The snapshot builder: a one-slot channel of snapshot requests and the
  // thread that serves them, started at the first subscribe.
  Mutex snap_mu;  // taken before the outbox's lock
  CondVar snap_cv;
  bool snap_signal KESH_GUARDED_BY(snap_mu) = false;
  bool snap_closed KESH_GUARDED_BY(snap_mu) = false;
  bool subscribed KESH_GUARDED_BY(snap_mu) = false;  // counted in the server's subscriptions
  // Started under snap_mu; joined once snap_closed is set, when no start
  // can come.
  std::thread snap_thread;
};

}  // namespace kesh::server
