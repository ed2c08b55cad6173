#pragma once
// The click clock follows one request of the desktop app (a click) through
// its stages and logs each as "click <id> <stage> +<µs> µs at=<time>". A
// small value, copied freely; the clock it reads must outlive it.

#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/time.h"
#include "daemon/progress.h"

namespace kesh::daemon {

// The id as it may appear in a log line: unchanged when 1 to 64 bytes of
// ASCII letters, digits, "-", "." or "_"; "-" otherwise.
std::string LogID(std::string_view id);

class ClickClock {
 public:
  ClickClock() = default;
  // Logs nothing when logf is unset.
  ClickClock(std::string id, Time start, LineSink logf, const Clock* clock);

  // A clock started now that has already logged "received".
  static ClickClock Start(std::string_view id, LineSink logf, const Clock& clock = SystemClock());
  // A clock started now that logs nothing (clicks retried after a lost
  // publication).
  static ClickClock Silent(std::string_view id, const Clock& clock = SystemClock());

  void Mark(std::string_view stage) const;
  void MarkAt(std::string_view stage, Time at) const;

  // The line MarkAt writes.
  std::string Line(std::string_view stage, Time at) const;

  const std::string& id() const { return id_; }
  Time start() const { return start_; }

 private:
  std::string id_ = "-";
  Time start_{};
  LineSink logf_;
  const Clock* clock_ = nullptr;
};

}  // namespace kesh::daemon
