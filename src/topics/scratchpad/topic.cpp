#include "topics/scratchpad/topic.h"

#include <algorithm>
#include <utility>

#include "base/json_record.h"

namespace kesh::topics::scratchpad {

Result<std::string> scratchpadMinuteKey(const wire::Scratchpad& t) {
  wire::Scratchpad copy = t;
  copy.Gen = 0;
  for (wire::ScratchpadRepository& r : copy.repositories) r.checked_at = Truncate(r.checked_at, kMinute);
  std::string out;
  KESH_TRY(json::EncodeTo(out, copy));
  return out;
}

wire::Scratchpad emptyScratchpad() {
  wire::Scratchpad t;
  t.schema = 1;
  return t;
}

bool publishScratchLocked(scratchpadTopic& last, std::vector<wire::ScratchpadRepository> repos) {
  std::ranges::stable_sort(repos, {}, &wire::ScratchpadRepository::repository_id);
  wire::Scratchpad next = emptyScratchpad();
  next.repositories = std::move(repos);
  Result<std::string> key = scratchpadMinuteKey(next);
  if (key && last.topic && !last.minuteKey.empty() && *key == last.minuteKey) return false;
  next.Gen = ++last.scratchGen;
  last.minuteKey = key ? std::move(*key) : std::string{};
  last.topic = std::make_shared<const wire::Scratchpad>(std::move(next));
  return true;
}

std::shared_ptr<const wire::Scratchpad> scratchpadCachedLocked(scratchpadTopic& last) {
  // The server sends no generation not above the last it sent, so even the
  // list of no repository goes out as a generation of its own.
  if (!last.topic) publishScratchLocked(last, {});
  return last.topic;
}

}  // namespace kesh::topics::scratchpad
