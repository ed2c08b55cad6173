#pragma once
// The engine's work store opened as the engine opens its own (the state
// folder's work.db with the engine's hooks), with the store kept for the
// test: a test that reads or writes work.db beside the engine holds the
// store it handed the engine, since the engine's handle gives none out.

#include <functional>
#include <memory>

#include "config/config.h"
#include "engine/stores.h"
#include "engine/work_bridge.h"
#include "work/store.h"
#include "workbridge/store_bridge.h"

namespace kesh::engine {

// An open_work that sets *kept to the store it opens (nullptr until the
// engine opens it); *kept must outlive the engine.
inline std::function<WorkOpened(const config::Config&, const WorkHooks&)> KeepingWork(work::SQLite** kept) {
  return [kept](const config::Config& cfg, const WorkHooks& hooks) {
    Result<std::unique_ptr<work::SQLite>> opened = workbridge::OpenWorkStore(cfg, hooks);
    if (!opened) return WorkOpened{nullptr, std::move(opened).error()};
    if (!*opened) return WorkOpened{nullptr, std::nullopt};
    *kept = opened->get();
    return WorkOpened{std::make_unique<WorkStore>(std::move(*opened)), std::nullopt};
  };
}

}  // namespace kesh::engine
