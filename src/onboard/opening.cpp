#include "onboard/opening.h"

#include "base/strings.h"
#include "wire/topics_outputs.h"

namespace kesh::onboard {

namespace {

constexpr std::string_view kWriteClause = "; it will write in ";
constexpr std::string_view kOpening = "Kesh is installed. It read ";
constexpr Duration kWeek = 7 * 24 * kHour;

}  // namespace

std::string WithWrittenIn(std::string_view text, int n) {
  const std::string tail = n > 0 ? std::to_string(n) + "." : "none.";
  if (const size_t at = text.rfind(kWriteClause); at != std::string_view::npos)
    return std::string(text.substr(0, at)) + std::string(kWriteClause) + tail;
  if (n == 0) return std::string(text);
  const std::string_view trimmed = TrimSpace(text);
  if (HasPrefix(trimmed, kOpening) && HasSuffix(trimmed, "."))
    return std::string(trimmed.substr(0, trimmed.size() - 1)) + std::string(kWriteClause) + tail;
  return std::string(text);
}

std::string AsDryRun(std::string_view text) {
  constexpr std::string_view kInstalled = "Kesh is installed.";
  constexpr std::string_view kWouldBe = "Kesh would be installed.";
  constexpr std::string_view kWouldWrite = "; it would write in ";
  std::string out(text);
  if (const size_t at = out.find(kInstalled); at != std::string::npos && TrimSpace(out.substr(0, at)).empty())
    out.replace(at, kInstalled.size(), kWouldBe);
  if (const size_t at = out.rfind(kWriteClause); at != std::string::npos)
    out.replace(at, kWriteClause.size(), kWouldWrite);
  return out;
}

bool Published(const wire::Output& o, Time now) {
  return o.announced && (o.kind == "document" || o.kind == "report") && !IsZero(o.created_at) &&
         !(o.created_at < now - kWeek);
}

Time NextFlip(Time now, const wire::Outputs& outputs) {
  Time next{};
  for (const wire::Output& o : outputs.outputs) {
    if (!Published(o, now)) continue;
    const Time flip = o.created_at + kWeek + Duration(1);
    if (IsZero(next) || flip < next) next = flip;
  }
  return next;
}

}  // namespace kesh::onboard
