#include "base/log.h"

#include <unistd.h>

#include <cerrno>
#include <mutex>

#include "base/clock.h"
#include "base/files.h"
#include "base/time.h"

namespace kesh {

struct LogCapture::State {
  std::mutex mu;
  std::vector<std::string> lines;  // guarded by mu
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

constexpr size_t kPrefixLen = 20;

}  // namespace

std::string LogPrefix(const Clock& clock) {
  Time now = clock.Now();
  Civil c = ToCivil(now, LocalOffset(now));
  char buf[32];
  int y = static_cast<int>(c.year % 10000);
  buf[0] = static_cast<char>('0' + y / 1000);
  buf[1] = static_cast<char>('0' + y / 100 % 10);
  buf[2] = static_cast<char>('0' + y / 10 % 10);
  buf[3] = static_cast<char>('0' + y % 10);
  auto put2 = [&](int at, int v) {
    buf[at] = static_cast<char>('0' + v / 10);
    buf[at + 1] = static_cast<char>('0' + v % 10);
  };
  buf[4] = '/';
  put2(5, c.month);
  buf[7] = '/';
  put2(8, c.day);
  buf[10] = ' ';
  put2(11, c.hour);
  buf[13] = ':';
  put2(14, c.minute);
  buf[16] = ':';
  put2(17, c.second);
  buf[19] = ' ';
  return std::string(buf, kPrefixLen);
}

void Log(std::string_view line) {
  Logger& logger = TheLogger();
  std::shared_ptr<LogCapture::State> capture;
  {
    std::lock_guard<std::mutex> lock(logger.mu);
    capture = logger.capture;
  }
  const Clock& clock = capture && capture->clock ? *capture->clock : SystemClock();
  std::string buf = LogPrefix(clock);
  buf.reserve(buf.size() + line.size() + 1);
  buf += line;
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
    m.remove_prefix(std::min(kPrefixLen, m.size()));
    if (!m.empty() && m.back() == '\n') m.remove_suffix(1);
    out.emplace_back(m);
  }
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
