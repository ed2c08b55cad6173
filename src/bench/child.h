#pragma once
// The daemon the bench measures, started by the bench itself as a child on
// a state folder that is not the owner's: its sealed environment, its
// profiling address, its start with a log and a lifeline, the proof that
// the process answering its socket is this child, stopping and killing it,
// its log's tail and its processor use.
//
// Thread safety: Stop, Kill, Exited and Pid may be called from any thread
// (the run's interrupt watch stops the child the phases read from); one
// waiter thread per child reaps it and raises its end once.

#include <sys/types.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "statefixture/layout.h"

namespace kesh::bench {

struct Paths {
  statefixture::Layout Layout;
  std::string Socket;
  std::string Log;     // the child's standard output and error
  std::string Pprof;   // a loopback host:port, or empty
  std::string BinDir;  // appended to the child's PATH; empty: made for git when needed
};

// Exactly the sealed entries, then TMPDIR, KESH_BUILD_TIMING,
// KESH_RECONCILE_INTERVAL (the bench's own, when set; KESH_BUILD_TIMING is
// "1" when the bench's is not set) and KESH_PPROF.
// getenv reads the bench's environment (tests replace it).
std::vector<std::string> ChildEnv(const Paths& p,
                                  const std::function<std::string(const char*)>& getenv = {});

// The child's profiling address for the bench's KESH_PPROF.
kesh::Result<std::string> PprofFor(std::string_view value);

struct CPU {
  double Percent = 0;
  Duration Time{};
};
// One processor sample of pid: ps's percentage, and the accumulated time from
// /proc/<pid>/stat (ps prints whole seconds), ps's time when that is unreadable.
kesh::Result<CPU> SampleCPU(pid_t pid);
// ps's "%cpu=,time=" output.
kesh::Result<CPU> ParsePS(std::string_view out);
// "12.34", "1:02.50", "1:02:03.00", "2-01:00:00".
kesh::Result<Duration> ParseCPUTime(std::string_view text);

// The process answering the Unix socket at path (SO_PEERCRED).
kesh::Result<pid_t> PeerPID(const std::string& path);

class Child {
 public:
  ~Child();
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;

  // How long the socket took to answer as this child; the child's exit or
  // the limit end it with the last 20 log lines.
  kesh::Result<Duration> WaitSocket(Duration limit);
  // SIGTERM to the group, SIGKILL after grace; an ended child returns at once.
  Status Stop(Duration grace);
  void Kill();
  std::string LogTail(int n) const;
  bool Exited() const;
  pid_t Pid() const { return pid_; }
  const std::string& LogPath() const { return log_path_; }
  const std::string& Socket() const { return socket_; }
  // The wait's result once ended ("exit status N", "signal: …").
  Status WaitErr() const;

 private:
  friend kesh::Result<std::unique_ptr<Child>> StartChild(const std::string& bin, Paths p);
  struct Shared;
  Child() = default;
  bool WaitDone(Duration d) const;
  pid_t pid_ = -1;
  std::string log_path_, socket_;
  int lifeline_ = -1;
  std::shared_ptr<Shared> shared_;
};

// Starts bin daemon in a new process group with ChildEnv, its output to
// p.Log (appended; refused unless a regular file of this user), the
// lifeline's read end alone at descriptor 3. A socket that already answers
// is refused naming its pid, before anything starts.
kesh::Result<std::unique_ptr<Child>> StartChild(const std::string& bin, Paths p);

}  // namespace kesh::bench
