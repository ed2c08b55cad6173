/*
 * Builds one log line from a level, a message and attributes, as JSON or key=value text, and
 * passes it with its newline to the write function. The constructor puts a default in place of an
 * empty write or clock function, so the other methods call both without a check.
 */
#include "teamsvc/logger.h"

#include <unistd.h>

#include "base/files.h"
#include "base/json.h"
#include "base/log.h"
#include "base/strconv.h"

namespace kesh::teamsvc {
namespace {

std::string jsonText(std::string_view s) {
  std::string out;
  json::Writer w(out);
  w.String(s);
  return out;
}

// A text value is quoted (as Quote does) when it is empty or holds a blank, a
// quote, an equals sign or anything unprintable.
std::string textValue(std::string_view s) {
  bool plain = !s.empty();
  for (unsigned char c : s)
    if (c <= ' ' || c == '"' || c == '=' || c == 0x7f || c >= 0x80) plain = false;
  return plain ? std::string(s) : Quote(s);
}

}  // namespace

Logger::Logger(bool json, std::function<void(std::string_view)> write, std::function<Time()> now)
    : json_(json), write_(std::move(write)), now_(std::move(now)) {
  // The result of the write is dropped: a record that standard output does not take is lost, and
  // the caller goes on.
  if (!write_) write_ = [](std::string_view line) { (void)WriteAll(STDOUT_FILENO, line); };
  if (!now_) now_ = [] { return kesh::Now(); };
}

std::string Logger::Line(std::string_view level, std::string_view msg, const LogAttrs& attrs) const {
  // The daemon's stamp, so the two logs read and sort alike.
  const std::string at = LogTime(now_());
  std::string out;
  if (json_) {
    // Keys and text values alike go through jsonText; a number stays bare, as in "n":3.
    out = "{\"time\":" + jsonText(at) + ",\"level\":" + jsonText(level) + ",\"msg\":" + jsonText(msg);
    for (const LogAttr& a : attrs) {
      out += "," + jsonText(a.key) + ":";
      if (const auto* s = std::get_if<std::string>(&a.value)) {
        out += jsonText(*s);
      } else {
        out += std::to_string(std::get<int64_t>(a.value));
      }
    }
    return out + "}";
  }
  // The level and the attribute keys go in as they are, so they must be plain words.
  out = "time=" + at + " level=" + std::string(level) + " msg=" + textValue(msg);
  for (const LogAttr& a : attrs) {
    out += " " + a.key + "=";
    if (const auto* s = std::get_if<std::string>(&a.value)) {
      out += textValue(*s);
    } else {
      out += std::to_string(std::get<int64_t>(a.value));
    }
  }
  return out;
}

void Logger::Record(std::string_view level, std::string_view msg, const LogAttrs& attrs) const {
  write_(Line(level, msg, attrs) + "\n");
}

std::unique_ptr<Logger> TeamLogger(std::string_view format) { return std::make_unique<Logger>(format == "json"); }

}  // namespace kesh::teamsvc
