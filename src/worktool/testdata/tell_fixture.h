#pragma once
// Test support for the work tool's tells: the registry every tell of a
// call reads comes from an in-memory world while a TellWorldRegistry lives.
// Test code only.

#include "selfreport/testing/tell_world.h"
#include "worktool/tell_answers.h"

namespace kesh::worktool::testdata {

// w must outlive it.
struct TellWorldRegistry {
  TellRegistryFunc saved = newTellRegistry();
  explicit TellWorldRegistry(const selfreport::testing::TellWorld& w) {
    newTellRegistry() = [&w](const config::Config&) { return w.Registry(); };
  }
  ~TellWorldRegistry() { newTellRegistry() = saved; }
  TellWorldRegistry(const TellWorldRegistry&) = delete;
  TellWorldRegistry& operator=(const TellWorldRegistry&) = delete;
};

}  // namespace kesh::worktool::testdata
