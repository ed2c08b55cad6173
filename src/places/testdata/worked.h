#pragma once
// A session's working repository recorded in the engine's outputs store, as
// the outputs pass records it, and the rows memo dropped so the next build
// places the session there.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/time.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"
#include "places/state.h"

namespace kesh::places::testdata {

inline void RecordWorked(engine::Engine& e, const std::string& session, const std::string& id, Time at) {
  auto* out = engine::OutputsDb(e.Outputs());
  ASSERT_NE(out, nullptr);
  outputs::WorkingRepository w;
  w.Source = "session directory";
  w.RuntimeAt = at;
  w.At = at;
  w.Repositories = std::vector<wire::RepositoryRef>{{.id = id}};
  auto rec = std::make_shared<const outputs::WorkingRepository>(std::move(w));
  Status s = out->UpdateFor(nullptr, [&](outputs::State& st) {
    if (!st.WorkingRepositories) st.WorkingRepositories.emplace();
    (*st.WorkingRepositories)[session] = rec;
  });
  ASSERT_TRUE(s) << s.error().text();
  e.WithLock([&] { StartRowsBuildLocked(e, {}); });
}

}  // namespace kesh::places::testdata
