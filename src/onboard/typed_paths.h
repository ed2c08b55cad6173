#pragma once
// What the owner types turned into a checkout path, a half-typed folder
// path completed, a checkout's last commit, and paths, dates and counts
// written the way the owner-facing lists write them. git runs with the
// scrubbed environment, fsmonitor off and a 5 s limit. No shared state;
// safe for concurrent use.

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/time.h"
#include "gitenv/run.h"

namespace kesh::onboard {

inline constexpr std::chrono::milliseconds kTypedGitLimit{5000};

// Trimmed, "~" or "~/…" expanded against home, made absolute and cleaned;
// empty for a blank text.
std::string ExpandPath(std::string_view typed, std::string_view home);
// The canonical root of the checkout holding the typed folder. Errors:
// "type the path of a git checkout", "no such directory: <path>", "not a
// git checkout: <path>".
[[nodiscard]] Result<std::string> ResolveCheckout(std::string_view typed, std::string_view home,
                                                  const gitenv::Runner& run = gitenv::RunLocal);
// The typed text with its last element completed among the folders there
// (links to folders do not count); unchanged when nothing matches.
std::string CompleteDir(std::string_view typed, std::string_view home);
// The committer time of the folder's last commit; none without one.
std::optional<Time> LastCommitAt(const std::string& folder,
                                 const gitenv::Runner& run = gitenv::RunLocal);
// The cleaned home, then its links resolved when that differs; none for an
// empty home.
std::vector<std::string> HomeSpellings(std::string_view home);
// The path with the first spelling of home that applies written "~".
std::string DisplayPath(std::string_view path, std::string_view home);
// "", "today", "yesterday", "Mar 4" or "Mar 4 2025", in the local zone.
std::string LastWords(Time t, Time now);
// 1234567 → "1,234,567".
std::string Comma(int64_t n);

}  // namespace kesh::onboard
