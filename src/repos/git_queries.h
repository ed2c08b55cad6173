#pragma once
// Small questions about a folder's git checkout, each answered by the
// component's git runner and turned into the absence of an answer on any
// failure: a file's version, the origin remote and the owner/name it
// names, the current branch, a recent commit carrying a session trailer,
// and the repository id of a pull-request address. The answers the passes
// ask for again and again are held in small in-memory tables. Safe for
// concurrent use; no lock is held while git runs.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "wire/topics_outputs.h"

namespace kesh::outputs {

// The forge's host, whose repository paths compare without letter case.
inline constexpr std::string_view GitHubHost = "github.com";

// "commit" with the short hash of the file's last commit, "uncommitted" for
// an untracked or edited file, none for a relative path or a file outside
// any work tree. mod_unix is the file's modification time in whole
// seconds: an answer is reused while it is unchanged, or for 30 s after it
// changed. The table is dropped whole beyond 4096 entries.
std::optional<wire::OutputVersion> Version(const std::string& path, int64_t mod_unix);

// The origin remote's address as configured; empty when there is none.
// Remembered 10 minutes per folder.
std::string OriginRemote(const std::string& folder);
// "<owner>/<name>": the last two path parts of the origin address; empty
// when the address has fewer. Remembered 10 minutes per folder.
std::string OriginRepo(const std::string& folder);

// The checked-out branch; empty when detached or on any failure.
std::string Branch(const std::string& folder);

struct TrailerCommit {
  std::string short_hash;
  bool found = false;
};
// The newest of the folder's last n commits whose message has a
// "Claude-Session:", "Morvik-Session:" or "Kesh-Session:" trailer (any
// letter case) whose value contains native_id or is part of it. No git runs
// for a folder outside every checkout; the log is remembered while the
// folder's head-log key holds (or 60 s without a key).
TrailerCommit CommitTrailerNames(const std::string& folder, const std::string& native_id, int n);

// The normalised "host/path" of a remote address: https, http, ssh or git
// URLs with their default port dropped, or the user@host:path form; the
// host lower-cased, the path trimmed of "/" and ".git" (and lower-cased on
// GitHub's host). Empty when unusable.
std::string RepositoryRemote(std::string_view remote);

// "remote:" + RepositoryRemote of the repository a pull-request address
// names (pull, pulls or merge_requests); empty otherwise. Runs no git.
std::string RepositoryOfPRAddress(std::string_view address);

}  // namespace kesh::outputs
