#pragma once
// Test support for the Scratchpad's builders and pass: a real engine over a
// temp state folder (registry.db, outputs.db, work.db), one repository
// whose sessions work in a temp checkout, git reads that answer at once,
// and SQL run on registry.db through a connection of its own.

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "config/testing/state_config.h"
#include "engine/engine.h"
#include "engine/assembly/fast_inputs.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/inputs.h"
#include "topics/scratchpad/testing/hand_inputs.h"
#include "topics/scratchpad/testing/tables_catalog.h"
#include "wire/snapshot.h"
#include "wire/topics_sessions.h"
#include "wire/topics_work.h"

namespace kesh::topics::scratchpad::scratchtest {

// Runs sql on the state folder's registry.db.
inline void RegistrySQL(const std::string& state_dir, const std::string& sql) {
  sqlite3* db = nullptr;
  ASSERT_EQ(sqlite3_open_v2((state_dir + "/registry.db").c_str(), &db, SQLITE_OPEN_READWRITE, nullptr), SQLITE_OK);
  sqlite3_busy_timeout(db, 5000);
  char* err = nullptr;
  const int rc = sqlite3_exec(db, sql.c_str(), nullptr, nullptr, &err);
  const std::string why = err ? err : "";
  sqlite3_free(err);
  sqlite3_close(db);
  ASSERT_EQ(rc, SQLITE_OK) << why;
}

class EngineFixture : public ::testing::Test {
 protected:
  EngineFixture() : home_("HOME", home_dir_.path()) {}

  void SetUp() override {
    dir_ = std::filesystem::canonical(checkout_.path()).string();
    e_ = engine::Engine::New(kesh::testing::StateConfig(state_.path()), Options());
    ASSERT_TRUE(e_);
    ASSERT_NE(e_->Reg(), nullptr);
    ScratchpadState& st = scratchpadStateOf(*e_);
    const std::string dir = dir_;
    st.resolveScratchpadSessionRepo = [dir](const std::string& folder) { return folder == dir ? kRepo : ""; };
    st.scratchpadRelease = [](const Context&, const std::string&) -> Result<kesh::outputs::Release> {
      return kesh::outputs::Release{};
    };
    st.scratchpadWorktrees = [](const Context&,
                                const std::string&) -> Result<std::vector<kesh::outputs::WorktreeAge>> {
      return std::vector<kesh::outputs::WorktreeAge>{};
    };
  }

  // The engine's options: by default only the Scratchpad's tables, so its
  // registry holds them and no feature's marks are read.
  virtual engine::EngineOptions Options() { return WithTables({}); }

  registry::Registry& Reg() { return *e_->Reg(); }
  scratchpadRepo Repo() const { return {.ID = kRepo, .ShortName = "kesh", .Dir = dir_}; }

  // A session of this repository, its last event at last.
  void Session(std::string id, std::string runtime, Time last) {
    registry::Session s;
    s.ID = std::move(id);
    s.NativeID = "native-" + s.ID;
    s.Runtime = std::move(runtime);
    s.BoundBy = "adhoc";
    s.Cwd = dir_;
    s.StartedAt = last - kHour;
    s.LastEventAt = last;
    Status st = Reg().Model().Update([&](registry::State& state) {
      state.Touch(s.ID);
      state.PutSession(s);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  // The last build's topics are held, so which conversations go on is known.
  void Built() {
    e_->WithLock([&] {
      auto f = std::make_shared<engine::FastInputs>();
      f->Hold(std::make_shared<const wire::Agents>());
      f->Hold(std::make_shared<const wire::Sessions>());
      f->Hold(std::make_shared<const wire::Work>());
      e_->SetFastLocked(f);
    });
  }

  void RegistrySQL(const std::string& sql) { scratchtest::RegistrySQL(state_.path(), sql); }

  kesh::testing::TempDir state_;
  kesh::testing::TempDir checkout_;
  kesh::testing::TempDir home_dir_;
  kesh::testing::ScopedEnv home_;
  std::string dir_;
  std::unique_ptr<engine::Engine> e_;
};

}  // namespace kesh::topics::scratchpad::scratchtest
