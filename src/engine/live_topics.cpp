// The topics read apart from a full build: the live ones, from the last
// build's inputs, and those exactly as last built.
#include "engine/catalog.h"
#include "engine/constants.h"
#include "engine/engine.h"

namespace kesh::engine {

Result<wire::Snapshot> EngineTopics::ReadTopics(Time now) {
  if (auto live = LiveTopics(now)) return std::move(*live);
  std::shared_ptr<const std::function<bool()>> wait = e_.FastPath().AwaitFirstBuildShared();
  if (!wait) return e_.Snapshot(now);
  if (!(*wait)()) return Fail(Code::kUnavailable, std::string(kErrNoFirstBuild));
  if (auto live = LiveTopics(e_.clock().Now())) return std::move(*live);
  return Fail(Code::kUnavailable, std::string(kErrNoFirstBuild));
}

std::optional<wire::Snapshot> EngineTopics::LiveTopics(Time now) {
  MutexLock lock(e_.Mu());
  std::shared_ptr<FastInputs> fast = e_.FastLocked();
  if (!fast) return std::nullopt;
  wire::Snapshot snap;
  for (size_t i = 0; i < e_.Features().Units().size(); ++i) {
    const UnitDecl& u = e_.Features().DeclOf(i);
    if (u.live) u.live(e_, now, *fast, snap);
  }
  return snap;
}

std::optional<wire::Snapshot> EngineTopics::HeldTopics(const std::vector<std::string_view>& needed,
                                                       const std::vector<std::string_view>& also) {
  MutexLock lock(e_.Mu());
  std::shared_ptr<FastInputs> fast = e_.FastLocked();
  if (!fast) return std::nullopt;
  wire::Snapshot snap;
  for (std::string_view t : needed) {
    const wire::TopicValue& v = fast->HeldValue(t);
    if (!v) return std::nullopt;
    snap.SetTopic(t, v);
  }
  for (std::string_view t : also) snap.SetTopic(t, fast->HeldValue(t));
  return snap;
}

}  // namespace kesh::engine
