#pragma once
// The scratchpad socket tests' shared set-up: a real engine under a
// throw-away HOME, checkouts it scans selected in repos.json, sessions put
// in registry.db, and the pass's next update as a subscriber reads it.

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/time.h"
#include "daemon/testing/daemon_harness.h"
#include "engine/engine.h"
#include "onboard/selection.h"
#include "onboard/selection_file.h"
#include "places/repos_scan.h"
#include "places/state.h"
#include "registry/model.h"
#include "registry/store.h"
#include "testing/git_repo.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"
#include "topics/scratchpad/pass.h"
#include "wire/topics_maps.h"

namespace kesh::testing {

class ScratchpadDaemon : public ::testing::Test {
 protected:
  static constexpr Duration kDaemonWait = 60 * kSecond;

  // Checkouts live under /var/tmp: /tmp is scratch to the system.
  ScratchpadDaemon() : repos_("/var/tmp") {}

  void SetUp() override {
    env_.Set("HOME", home_dir_.path());
    auto d = DaemonHarness::StartEngine();
    ASSERT_TRUE(d) << d.error().text();
    d_ = std::move(*d);
    ASSERT_TRUE(d_->server().FullPublished()->WaitFor(kDaemonWait));
  }

  engine::Engine& E() { return *d_->engine(); }

  // A new git checkout named name in the scanned folder.
  std::string Checkout(const std::string& name) {
    const std::string dir = std::filesystem::canonical(repos_.path()).string() + "/" + name;
    InitRepo(dir);
    return dir;
  }

  // dirs selected in repos.json and scanned: the ids of their maps in dirs'
  // order; none when the scan left no maps record. Callers assert what they
  // need of it.
  std::optional<std::vector<std::string>> SelectAndScan(const std::vector<std::string>& dirs) {
    onboard::Selection sel;
    sel.Confirm(dirs, "test", SystemClock().Now());
    EXPECT_TRUE(onboard::SaveSelection(d_->state(), sel));
    places::ScanRepos(E(), SystemClock().Now());
    std::optional<std::vector<std::string>> ids;
    E().WithLock([&] {
      const auto& maps = places::StateOf(E()).mapsRecord;
      if (!maps) return;
      ids.emplace();
      for (const std::string& dir : dirs) {
        for (const wire::RepositoryMap& m : maps->maps) {
          if (m.path == dir) ids->push_back(m.repository_id);
        }
      }
    });
    return ids;
  }

  // A conversation working in dir, started started_ago before now.
  void Session(const std::string& id, const std::string& dir, Duration started_ago, bool ended) {
    const Time now = SystemClock().Now();
    registry::Session s;
    s.ID = id;
    s.NativeID = "native-" + id;
    s.Runtime = "claude";
    s.BoundBy = "adhoc";
    s.Cwd = dir;
    s.StartedAt = now - started_ago;
    s.LastEventAt = now - kMinute;
    // Ended: the owner's words in a conversation still going are held back.
    if (ended) s.EndedAt = now;
    Status st = E().Reg()->Model().Update([&](registry::State& state) {
      state.Touch(s.ID);
      state.PutSession(s);
    });
    ASSERT_TRUE(st) << st.error().text();
  }

  // The pass's next update of the topic holding part, as the subscriber
  // reads it.
  std::string PassUpdate(SocketClient& sub, std::string_view part, Time at) {
    (void)topics::scratchpad::ScratchpadPass(E(), at);
    auto line = ReadUntil(
        sub, [&](std::string_view l) { return IsUpdate(l, "scratchpad") && l.find(part) != l.npos; }, kDaemonWait);
    EXPECT_TRUE(line) << "no scratchpad update holding " << part;
    return line.value_or("");
  }

  TempDir home_dir_;
  TempDir repos_;
  ScopedEnv env_;
  std::unique_ptr<DaemonHarness> d_;
};

}  // namespace kesh::testing
