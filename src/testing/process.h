#pragma once
// Runs a program from a test and collects what it did: exit status and both
// output streams. For end-to-end tests of the real binary and for fixtures
// built with real tools (git). Never a shell: argv[0] is looked up on PATH.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace kesh::testing {

struct ProgramResult {
  int exit_code = -1;  // -1 when ended by a signal
  long pid = -1;       // the process started
  std::string out;
  std::string err;
};

// Runs argv with exactly the given "NAME=value" environment, feeding input
// on standard input; an environment that names no COLUMNS gets
// COLUMNS=1000, so a report is laid out whole, whatever terminal runs the
// tests, unless a test asks for a width. Throws std::runtime_error when it
// cannot be started.
ProgramResult RunProgram(const std::vector<std::string>& argv,
                         const std::vector<std::string>& env, const std::string& input = "");

// Forks n children at once, child i exiting with body(i), and waits for all:
// their exit codes in order, -1 for one ended by a signal. For tests of two
// processes racing over one file; body must not return into the test.
std::vector<int> RunForked(int n, const std::function<int(int i)>& body);

// A forked child that does nothing until it is killed, for tests of process
// liveness and start times. Stop (or destruction) kills and reaps it; pid()
// keeps naming it afterwards.
class IdleChild {
 public:
  IdleChild();
  ~IdleChild() { Stop(); }
  IdleChild(const IdleChild&) = delete;
  IdleChild& operator=(const IdleChild&) = delete;

  void Stop();
  // The child's id; 0 or less when fork failed.
  long pid() const { return pid_; }

 private:
  long pid_;
  bool reaped_ = false;
};

// A kB field of /proc/<pid>/status ("VmRSS", "VmHWM"); -1 when the process
// or the field is missing.
int64_t StatusKB(long pid, std::string_view field);
// The same field of this process.
int64_t SelfStatusKB(std::string_view field);

}  // namespace kesh::testing
