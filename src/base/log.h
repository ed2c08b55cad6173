#pragma once
// The process-wide logger: each line goes to standard error after its time,
// RFC 3339 in the local zone with milliseconds and the zone's offset
// ("2027-01-02T14:26:27.123+01:00 "), in one write(2), so lines from many
// threads never interleave. Safe for concurrent use.
//
//   kesh::Log(fmt::format("tail: {} lines behind", n));

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/time.h"

namespace kesh {

class Clock;

// Writes prefix + line (+ '\n' unless line already ends with one).
void Log(std::string_view line);

// The time of a log line: "2006-01-02T15:04:05.000-07:00" in the local zone
// (a zero offset is "+00:00", as `date --rfc-3339` writes it). Every log the
// program writes, the team service's too, stamps its lines with it.
std::string LogTime(Time t);
// The prefix for the clock's time: LogTime and a blank (30 bytes).
std::string LogPrefix(const Clock& clock);

// Test seam: while a LogCapture lives, lines go to it instead of standard
// error (the latest capture wins; destroy captures in reverse order). The
// clock, when given, stamps the prefix instead of the system clock.
class LogCapture {
 public:
  explicit LogCapture(const Clock* clock = nullptr);
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Every line as written, prefix and newline included.
  std::vector<std::string> Lines() const;
  // Every line without the 20-byte prefix and the newline.
  std::vector<std::string> Messages() const;
  // Every message with its line feed, joined: what standard error would
  // show without the times.
  std::string Text() const;
  // True when some message contains needle.
  bool Contains(std::string_view needle) const;
  void Clear();

  struct State;  // internal

 private:
  std::shared_ptr<State> state_;
  std::shared_ptr<State> previous_;
};

}  // namespace kesh
