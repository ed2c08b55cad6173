#pragma once
// The engine with the program's own features over the engine tests' fake
// work store.

#include <memory>
#include <string>

#include "daemon/testing/engine_features.h"
#include "engine/testing/fake_work.h"

namespace kesh::engine {

inline std::unique_ptr<Engine> WithWork(const std::string& dir, FakeWork** out) {
  EngineOptions o;
  o.open_work = [out](const config::Config&, const WorkHooks&) {
    auto w = std::make_unique<FakeWork>();
    *out = w.get();
    return WorkOpened{std::move(w), std::nullopt};
  };
  return Engine::New(ConfigIn(dir), WithFeatures(std::move(o)));
}

}  // namespace kesh::engine
