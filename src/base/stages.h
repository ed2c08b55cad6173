#pragma once
// A process-wide tally of wall time by named stage, for the whole-process
// benchmarks: off unless the environment names KESH_STAGES, and then the
// tally is printed to standard error at exit as "stage <name> <ns>" lines in
// first-seen order. Nested stages each count their own whole time. Safe for
// concurrent use; when off, a StageTimer costs one load of a flag.

#include <chrono>
#include <string>

namespace kesh {

bool StagesOn();
// Adds ns nanoseconds to the stage; name must outlive the process (a literal).
void AddStage(const char* name, int64_t ns);
// The tally as printed at exit.
std::string StagesText();

class StageTimer {
 public:
  explicit StageTimer(const char* name) : name_(StagesOn() ? name : nullptr) {
    if (name_) start_ = std::chrono::steady_clock::now();
  }
  ~StageTimer() { Stop(); }
  // Ends the stage early; once.
  void Stop() {
    if (!name_) return;
    AddStage(name_, std::chrono::duration_cast<std::chrono::nanoseconds>(
                        std::chrono::steady_clock::now() - start_)
                        .count());
    name_ = nullptr;
  }
  StageTimer(const StageTimer&) = delete;
  StageTimer& operator=(const StageTimer&) = delete;

 private:
  const char* name_;
  std::chrono::steady_clock::time_point start_{};
};

}  // namespace kesh
