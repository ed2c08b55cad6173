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
  if (auto live = LiveTopics(e_.clock_.Now())) return std::move(*live);
  return Fail(Code::kUnavailable, std::string(kErrNoFirstBuild));
}

std::optional<wire::Snapshot> EngineTopics::LiveTopics(Time now) {
  std::lock_guard lock(e_.mu_);
  if (!e_.fast_) return std::nullopt;
  wire::Snapshot snap;
  for (size_t i = 0; i < e_.catalog_->Units().size(); ++i) {
    const UnitDecl& u = e_.catalog_->DeclOf(i);
    if (u.live) u.live(e_, now, *e_.fast_, snap);
  }
  return snap;
}

std::optional<wire::Snapshot> EngineTopics::HeldTopics(const std::vector<std::string_view>& needed,
                                                       const std::vector<std::string_view>& also) {
  std::lock_guard lock(e_.mu_);
  if (!e_.fast_) return std::nullopt;
  wire::Snapshot snap;
  for (std::string_view t : needed) {
    const wire::TopicValue& v = e_.fast_->HeldValue(t);
    if (!v) return std::nullopt;
    snap.SetTopic(t, v);
  }
  for (std::string_view t : also) snap.SetTopic(t, e_.fast_->HeldValue(t));
  return snap;
}

}  // namespace kesh::engine
