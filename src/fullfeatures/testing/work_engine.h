#pragma once
// The engine with the program's own features over the engine tests' fake
// work store, or over a real work.db, and the opener of a real work.db.

#include <functional>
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

// The engine's opener of a real work store at path, opened with options;
// *out, when given, is pointed at the store it opened.
inline std::function<WorkOpened(const config::Config&, const WorkHooks&)> RealWork(
    std::string path, std::function<kesh::work::Options()> options, kesh::work::SQLite** out = nullptr) {
  return [path = std::move(path), options = std::move(options), out](const config::Config&, const WorkHooks&) {
    auto s = kesh::work::SQLite::Open(path, options());
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return WorkOpened{nullptr, s.error()};
    if (out != nullptr) *out = s->get();
    return WorkOpened{std::make_unique<WorkStore>(std::move(*s)), std::nullopt};
  };
}

// Over the work.db in dir, whose store reads the time from *now (which
// must outlive the engine).
inline std::unique_ptr<Engine> WithRealWork(const std::string& dir, const Time* now) {
  EngineOptions o;
  o.open_work = RealWork(path::Join({dir, "work.db"}), [now] {
    kesh::work::Options wo;
    wo.Now = [now] { return *now; };
    return wo;
  });
  return Engine::New(ConfigIn(dir), WithFeatures(std::move(o)));
}

}  // namespace kesh::engine
