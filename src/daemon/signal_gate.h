#pragma once
// The process-wide SIGINT/SIGTERM gate. Install blocks both signals in the
// calling thread (main, before any other thread starts, so every thread
// inherits the mask) and takes the watched ones on one gate thread: a signal
// kills the supervised child process groups, then ends the process by the
// same signal, or with 128 plus its number if it still runs 2 s later.
// Children get the default mask and dispositions back before they exec
// (supervise's runner resets both).

#include <functional>

namespace kesh::daemon {

class SignalGate {
 public:
  // Kills the supervised process groups; returns how many.
  using KillFn = std::function<int()>;

  // A signal ignored at this moment is not watched and stays ignored (what
  // arrives meanwhile is discarded), though blocked like the other.
  // kill defaults to the process-wide supervisor's Shutdown.
  static SignalGate& Install(KillFn kill = nullptr);
  // The installed gate, or null.
  static SignalGate* Installed();

  // Stops the gate thread and gives a signalfd that receives SIGINT and
  // SIGTERM (also when they were ignored at start) for the caller to read.
  int HandOver();
  // Stops the gate thread and unblocks both signals: the process gets
  // their default handling (or the caller's own handler) again.
  void Release();

 private:
  SignalGate() = default;
  void Stop();
};

// The descriptor SIGINT and SIGTERM arrive on from now on: the installed
// gate's HandOver, or without a gate a signalfd over the pair, blocked in
// the calling thread; -1 when none could be made.
int TakeSignals();

}  // namespace kesh::daemon
