#pragma once
// The engine with the program's own features over the engine tests' fake
// work store, or over a real work.db.

#include <memory>
#include <string>

#include <gtest/gtest.h>

#include "base/path.h"
#include "daemon/testing/engine_features.h"
#include "engine/stores.h"
#include "engine/testing/fake_work.h"
#include "work/store.h"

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

// Over the work.db in dir, whose store reads the time from *now (which
// must outlive the engine).
inline std::unique_ptr<Engine> WithRealWork(const std::string& dir, const Time* now) {
  EngineOptions o;
  o.open_work = [dir, now](const config::Config&, const WorkHooks&) {
    kesh::work::Options wo;
    wo.Now = [now] { return *now; };
    auto s = kesh::work::SQLite::Open(path::Join({dir, "work.db"}), std::move(wo));
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return WorkOpened{nullptr, s.error()};
    return WorkOpened{std::make_unique<WorkStore>(std::move(*s)), std::nullopt};
  };
  return Engine::New(ConfigIn(dir), WithFeatures(std::move(o)));
}

}  // namespace kesh::engine
