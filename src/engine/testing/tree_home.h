#pragma once
// A test fixture of the engine's transcript tests: a temp HOME with both
// transcript trees and a state folder, the configuration over them, and
// the setting of a file's modification time. The engine made over it is
// closed at the end of each test.

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>

#include "base/time.h"
#include "config/config.h"
#include "engine/engine.h"
#include "testing/scoped_env.h"
#include "testing/temp_dir.h"

namespace kesh::engine {

class TreeHomeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_.Set("HOME", tmp_.path());
    claude_ = tmp_.Sub("claude/projects");
    codex_ = tmp_.Sub("codex/sessions");
    std::filesystem::create_directories(claude_);
    std::filesystem::create_directories(codex_);
    std::filesystem::create_directories(tmp_.Sub("state"));
  }
  void TearDown() override {
    if (e_) {
      ASSERT_TRUE(e_->Close());
    }
  }

  config::Config Cfg() {
    config::Config c;
    c.StateDir = tmp_.Sub("state");
    c.Index = tmp_.Sub("state/index.gob");
    c.Prices = tmp_.Sub("state/prices.toml");
    c.ClaudeProjects = claude_;
    c.CodexSessions = codex_;
    c.CodexIndex = tmp_.Sub("codex/session_index.jsonl");
    c.Retention = 14 * 24 * kHour;
    return c;
  }
  static void SetMod(const std::string& p, Time t) {
    std::filesystem::last_write_time(
        p, std::filesystem::file_time_type::clock::from_sys(
               std::chrono::time_point_cast<std::filesystem::file_time_type::duration>(t)));
  }

  kesh::testing::TempDir tmp_;
  kesh::testing::ScopedEnv home_;
  std::string claude_, codex_;
  std::unique_ptr<Engine> e_;
};

}  // namespace kesh::engine
