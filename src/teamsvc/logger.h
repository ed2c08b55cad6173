#pragma once
// The team service's structured log on standard output: one record a line,
// as a JSON object ("json") or as key=value text (any other word), each with
// its time, level, message and attributes in order. Safe for concurrent use:
// a record is one write.

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/time.h"

namespace kesh::teamsvc {

struct LogAttr {
  std::string key;
  std::variant<std::string, int64_t> value;
};
using LogAttrs = std::vector<LogAttr>;

class Logger {
 public:
  // write: where each finished line goes (standard output when empty);
  // now: the clock of the time field (the wall clock when empty).
  Logger(bool json, std::function<void(std::string_view)> write = nullptr, std::function<Time()> now = nullptr);
  void Info(std::string_view msg, const LogAttrs& attrs = {}) const { Record("INFO", msg, attrs); }
  void Warn(std::string_view msg, const LogAttrs& attrs = {}) const { Record("WARN", msg, attrs); }
  void Error(std::string_view msg, const LogAttrs& attrs = {}) const { Record("ERROR", msg, attrs); }
  // The line a record is written as, without its line end.
  std::string Line(std::string_view level, std::string_view msg, const LogAttrs& attrs) const;

 private:
  void Record(std::string_view level, std::string_view msg, const LogAttrs& attrs) const;
  bool json_;
  std::function<void(std::string_view)> write_;
  std::function<Time()> now_;
};

// "json" gives the JSON logger; any other word the text one.
std::unique_ptr<Logger> TeamLogger(std::string_view format);

}  // namespace kesh::teamsvc
