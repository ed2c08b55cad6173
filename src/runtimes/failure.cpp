/*
 * Turns a child's output into short, single-line text for errors: OneLine does the squeezing and
 * cutting, and the other two functions pass their excerpts through it.
 */
#include "runtimes/failure.h"

#include <vector>

#include "base/strings.h"
#include "base/utf8.h"
#include "supervise/errors.h"

namespace kesh::runtimes {

std::string OneLine(std::string_view text, size_t limit) {
  std::vector<std::string> words = Fields(text);
  std::string out = Join(words, " ");
  if (limit >= 1 && out.size() > limit) {
    // The mark comes on top of the limit: "…" is three bytes in UTF-8, so a limit of 200 can give
    // 203.
    out = std::string(CutAtBytes(out, limit));
    out += "…";
  }
  return out;
}

std::string FirstChildLine(std::string_view text) {
  for (const std::string& line : Split(text, "\n")) {
    std::string_view t = TrimSpace(line);
    if (t.empty() || t.starts_with("WARNING:")) continue;
    return OneLine(t, kChildSays);
  }
  return "";
}

std::optional<Error> ChildFailure(const std::optional<Error>& err, std::string_view said) {
  if (!err) return std::nullopt;
  std::vector<std::string> parts = {err->text()};
  if (const auto* exit = As<supervise::ExitError>(*err)) {
    std::string e = OneLine(exit->stderr_text, kChildSays);
    if (!e.empty()) parts.push_back("stderr: " + e);
  }
  std::string words = OneLine(said, kChildSays);
  if (!words.empty()) parts.push_back("it said: " + words);
  // Keeps the code and wraps the original, so Is and As still find what was underneath.
  return WrapAll(err->code(), Join(parts, " · "), {*err});
}

}  // namespace kesh::runtimes
