#pragma once
// The benchmarks' big work board: tasks filed through the store's own
// create verb into a state folder's work.db, spread over ten agents of one
// repository, as an owner's busy machine holds them.

#include <sys/stat.h>

#include <string>

#include "base/context.h"
#include "work/store.h"

namespace kesh::cli::testing_bench {

inline constexpr const char* kBoardRepo = "remote:github.com/octo/app";

// Files `tasks` tasks into state + "/work.db" (the folder made when missing); every tenth is fenlow's, the
// rest agent1 … agent9's. "" when done, else what went wrong.
inline std::string PlantWorkBoard(const std::string& state, int tasks) {
  (void)::mkdir(state.c_str(), 0700);
  auto store = work::SQLite::Open(state + "/work.db");
  if (!store) return store.error().text();
  for (int i = 0; i < tasks; ++i) {
    work::Draft d;
    d.Title = "Tidy part " + std::to_string(i) + " of the build";
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = i % 10 == 0 ? std::string("fenlow") : "agent" + std::to_string(i % 10);
    d.Repository = kBoardRepo;
    d.BySession = "ses_filer";
    d.IdempotencyKey = "board-bench-" + std::to_string(i);
    if (!(*store)->Create(Context::Background(), d)) return "the board could not be made";
  }
  if (!(*store)->core().Close()) return "the board could not be closed";
  return "";
}

}  // namespace kesh::cli::testing_bench
