#pragma once
// The local person's display name: who decided, when a verdict names nobody,
// and the name the outputs topic gives the owner. KESH_IDENTITY when set;
// else git's user.name; else the name the outside work-ledger tool's sign-in
// file holds. Answers from git and the sign-in file are kept for ten
// minutes, empty ones included, so a machine that names nobody is not asked
// again on every call. Safe for concurrent use: the cache is read and
// written only under its mutex.

#include <functional>
#include <mutex>
#include <optional>
#include <string>

#include "base/duration.h"
#include "base/time.h"
#include "gitenv/run.h"

namespace kesh::missions {

inline constexpr Duration kIdentityKept = 10 * 60 * kSecond;
inline constexpr std::chrono::milliseconds kGitNameDeadline{3000};
// The sign-in file is read only when it is a regular file below this size.
inline constexpr size_t kSignInMaxBytes = 1 << 20;

// The last answer and when it was taken.
struct IdentityCache {
  std::mutex mu;
  bool set = false;  // guarded by mu
  std::string name;  // guarded by mu
  Time at{};         // guarded by mu
};

// Where the name is looked for; the defaults are the real ones.
struct IdentitySources {
  std::function<std::optional<std::string>(const char* name)> env;  // getenv when unset
  gitenv::Runner run;                                              // gitenv::RunLocal when unset
  std::function<Time()> now;                                       // Now when unset
};

// The process-wide answer, from the real sources.
std::string LocalIdentity(const std::string& home);
// The same over a cache and sources of the caller's.
std::string LocalIdentityIn(IdentityCache& cache, const std::string& home,
                            const IdentitySources& src);

// `git config --get user.name` in the current folder (cleaned environment,
// 3 s), trimmed; "" on any failure.
std::string GitUserName(const gitenv::Runner& run);
// The first name, not blank once trimmed, of the signed-in users in
// <home>/.config/morvik/auth.json; "" when there is none or the file is
// missing, unreadable, too large or not a regular file. Only the names are
// decoded: no token is kept.
std::string SignInName(const std::string& home);

}  // namespace kesh::missions
