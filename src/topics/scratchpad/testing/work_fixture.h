#pragma once
// Test support for builds over a real work store: the engine option that
// opens the state folder's work.db on a clock the test drives, and a task
// filed through the store's own write.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/path.h"
#include "base/time.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "topics/scratchpad/testing/tables_catalog.h"
#include "work/core/core.h"
#include "work/core/requests.h"
#include "work/store.h"

namespace kesh::topics::scratchpad::scratchtest {

// Opens state_dir's work.db with *clock as its time and every session live;
// *store is set to it once the engine opens it (on the board's first read).
// The registry holds the Scratchpad's tables (TablesCatalog).
inline engine::EngineOptions WorkDBOptions(const std::string& state_dir, const Time* clock,
                                           kesh::work::SQLite** store) {
  engine::EngineOptions o = WithTables({});
  const std::string db = path::Join({state_dir, "work.db"});
  o.open_work = [clock, store, db](const config::Config&, const engine::WorkHooks&) {
    kesh::work::Options wo;
    wo.Now = [clock] { return *clock; };
    wo.SessionLive = [](std::string_view) { return true; };
    wo.Sponsor = [] { return std::pair<std::string, std::string>("octo-owner", "the test"); };
    auto s = kesh::work::SQLite::Open(db, wo);
    EXPECT_TRUE(s) << s.error().text();
    if (!s) return engine::WorkOpened{nullptr, s.error()};
    *store = s->get();
    return engine::WorkOpened{std::make_unique<engine::WorkStore>(std::move(*s)), std::nullopt};
  };
  return o;
}

// Files a task for the builder in repo, by session; its id, or "".
inline std::string FileTask(kesh::work::SQLite& store, const std::string& repo, const std::string& session,
                            const std::string& title) {
  kesh::work::Draft d;
  d.Title = title;
  d.Summary = "It reads better.";
  d.Assignment = "builder";
  d.Repository = repo;
  d.BySession = session;
  d.ByAgent = "builder";
  d.Instruction = "file it";
  d.IdempotencyKey = title;
  auto t = store.Create(Context::Background(), d);
  EXPECT_TRUE(t) << t.error().text();
  return t ? t->ID : "";
}

}  // namespace kesh::topics::scratchpad::scratchtest
