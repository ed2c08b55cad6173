#pragma once
// A repository's own settings for helper workers, read from
// .kesh/workers.toml at the top of its checkout: how many worker slots it
// allows at once and which busy line a new worker waits under. Reading never
// fails: every problem becomes a note for the owner and means "no limit".
// Safe for concurrent use.

#include <string>

#include "gitenv/run.h"

namespace kesh::slotlimit {

inline constexpr int kMaxLimit = 2147483647;

struct Settings {
  int limit = 0;       // 0: the repository sets no limit
  std::string prefer;  // "responsive", "sooner" or empty
};

struct Reading {
  Settings settings;
  std::string note;  // empty when all is well
};

struct LimitReading {
  int limit = 0;
  std::string note;
};

// The settings of the checkout whose top folder is given.
Reading SettingsAt(const std::string& top);

// The settings for any folder: those of its checkout's top folder, found
// with git; nothing (and no note) outside a checkout.
Reading RepoSettings(const std::string& folder, const gitenv::Runner& run = gitenv::RunLocal);

// SettingsAt without the preference.
LimitReading LimitAt(const std::string& top);

}  // namespace kesh::slotlimit
