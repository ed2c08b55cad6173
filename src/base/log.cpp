/*
 * Sends each log line, stamped with local time, either to standard error or to the newest live
 * capture. The logger's mutex guards the choice of capture and orders the writes to standard
 * error; each capture's own mutex guards its lines. The two are taken one after the other, never
 * nested, so they cannot deadlock. Captures form a chain through the previous one each remembers.
 */
#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/time.h"

namespace kesh {

struct LogCapture::State {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
  // Borrowed: it must outlive the capture. Null means the system clock.
  const Clock* clock = nullptr;
};

namespace {

struct Logger {
  std::mutex mu;  // orders lines from this process; guards capture
  std::shared_ptr<LogCapture::State> capture;
};

Logger& TheLogger() {
  static auto* logger = new Logger();  // leaked: logging works during exit
  return *logger;
}

// Length of what LogPrefix writes: 29 bytes of time and a blank. Change it together with the
// format in LogTime.
constexpr size_t kPrefixLen = 30;

}  // namespace

std::string LogTime(Time t) {
  const int offset = LocalOffset(t);
  const Civil c = ToCivil(t, offset);
  // Sign and size are split so the digits stay positive: -18000 seconds gives '-', 05 and 00;
  // 19800 gives '+', 05 and 30.
  const int off = offset < 0 ? -offset : offset;
  return fmt::format("{:04d}-{:02d}-{:02d}T{:02d}:{:02d}:{:02d}.{:03d}{}{:02d}:{:02d}", c.year % 10000, c.month,
                     c.day, c.hour, c.minute, c.second, c.nanosecond / 1000000, offset < 0 ? '-' : '+',
                     off / 3600, off / 60 % 60);
}

std::string LogPrefix(const Clock& clock) {
  std::string out = LogTime(clock.Now());
  out.push_back(' ');
  return out;
}

void Log(std::string_view line) {
  Logger& logger = TheLogger();
  // The shared pointer keeps the state alive if the capture is destroyed on another thread before
  // the line is stored.
  std::shared_ptr<LogCapture::State> capture;
  {
    std::lock_guard<std::mutex> lock(logger.mu);
    capture = logger.capture;
  }
  const Clock& clock = capture && capture->clock ? *capture->clock : SystemClock();
  std::string buf = LogPrefix(clock);
  buf.reserve(buf.size() + line.size() + 1);
  buf += line;
  // The prefix is already in buf, so back() is valid even for an empty line.
  if (buf.back() != '\n') buf.push_back('\n');
  if (capture) {
    std::lock_guard<std::mutex> lock(capture->mu);
    capture->lines.push_back(std::move(buf));
    return;
  }
  std::lock_guard<std::mutex> lock(logger.mu);
  (void)WriteAll(STDERR_FILENO, buf);  // nowhere left to report it
}

LogCapture::LogCapture(const Clock* clock) : state_(std::make_shared<State>()) {
  state_->clock = clock;
  Logger& logger = TheLogger();
  std::lock_guard<std::mutex> lock(logger.mu);
  previous_ = logger.capture;
  // Published last, with the clock already set, so a logging thread cannot see a half-made state.
  logger.capture = state_;
}

LogCapture::~LogCapture() {
  Logger& logger = TheLogger();
  std::lock_guard<std::mutex> lock(logger.mu);
  logger.capture = previous_;
}

std::vector<std::string> LogCapture::Lines() const {
  std::lock_guard<std::mutex> lock(state_->mu);
  return state_->lines;
}

std::vector<std::string> LogCapture::Messages() const {
  std::vector<std::string> out;
  std::lock_guard<std::mutex> lock(state_->mu);
  for (const std::string& l : state_->lines) {
    std::string_view m(l);
    // The min keeps remove_prefix within the line, since removing more than its size is undefined.
    m.remove_prefix(std::min(kPrefixLen, m.size()));
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    out.emplace_back(m);
  }
  return out;
}

std::string LogCapture::Text() const {
  std::string out;
  // Messages takes the lock; holding it here too would deadlock.
  for (const std::string& m : Messages()) out += m + "\n";
  return out;
}

bool LogCapture::Contains(std::string_view needle) const {
  for (const std::string& m : Messages())
    if (m.find(needle) != std::string::npos) return true;
  return false;
}

void LogCapture::Clear() {
  std::lock_guard<std::mutex> lock(state_->mu);
  state_->lines.clear();
}

}  // namespace kesh
