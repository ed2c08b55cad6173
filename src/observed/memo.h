#pragma once
// The memo in front of the git reader: while a repository's refs, index and
// tracked files are unchanged (judged from file-system metadata alone), its
// last reading is given again without a git child. Refs readings live at
// most refsMemoTTL, changed-file counts statusMemoTTL; entries unused for
// memoForget go at the next sweep. Nothing is stored. A gitMemo belongs to
// one run observer and is used by one caller at a time (no lock).

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "observed/git.h"

namespace kesh::observed {

inline constexpr Duration refsMemoTTL = std::chrono::minutes(15);
inline constexpr Duration statusMemoTTL = std::chrono::minutes(5);
inline constexpr Duration memoSweepEvery = std::chrono::minutes(15);
inline constexpr Duration memoForget = std::chrono::minutes(30);

// Where a folder's repository lives.
struct repoLoc {
  std::string walk;    // the folder, its inode key and the checkout walk's key
  std::string gitDir;  // the git folder serving the folder
  std::string common;  // the folder holding refs and objects shared by worktrees

  // Changes whenever anything the refs reading depends on changes (HEAD, the
  // branch it names, every form of the bases, packed refs, reftable,
  // shallow, config); empty when HEAD cannot be read. Compared only within
  // one process.
  std::string refsKey() const;
  // False when the ref exists in any form (loose, packed, or a reftable
  // repository, which cannot be told without git).
  bool lacksRef(std::string_view name) const;
};

// nullopt when the walk cannot decide or met only unqualified ".git"
// folders. Errors: "<folder>: not in a git repository" (errNoRepository)
// when the folder is missing, not a folder, or in no repository.
[[nodiscard]] Result<std::optional<repoLoc>> locateRepo(const std::string& folder);
// "-" when base/ref cannot be read, else its trimmed text quoted.
std::string refContent(const std::string& base, const std::string& ref);
// "<n>:<fnv-1a hex>" over every tracked path's identity and mode and every
// ancestor folder's inode and type, in list order. Adds the file-system
// looks it made to *looks when given.
std::string fingerprint(const std::string& top, const std::vector<std::string>& tracked,
                        uint64_t* looks = nullptr);

class gitMemo {
 public:
  // now: the clock; the observer gives the system clock.
  explicit gitMemo(std::function<Time()> now);

  // The memoised reading of folder. On failure the reading holds what was
  // read and the entries concerned are dropped.
  Git::ReadResult read(const Context& ctx, const Git& git, const std::string& folder);
  // Drops entries unused for memoForget, at most once every memoSweepEvery.
  void sweep();

  // Raised once per observing round; 0 counts no rounds (every read then
  // fingerprints afresh).
  uint64_t round = 0;

  size_t Folders() const { return entries_.size(); }
  size_t Checkouts() const { return checkouts_.size(); }
  // Looks made by fingerprints so far.
  uint64_t Looks() const { return looks_; }

 private:
  struct memoEntry {
    GitReading refs;
    std::string refsKey;
    Time refsAt{};
    Time seen{};
  };
  struct checkoutEntry {
    int64_t dirty = 0;
    std::string statusKey;
    Time statusAt{};
    std::string trackedIndex;
    std::vector<std::string> tracked;
    bool trackedOK = false;
    std::string fp;
    uint64_t fpRound = 0;
    Time seen{};
  };

  Git::ReadResult readLocked(const Context& ctx, const Git& git, const std::string& folder,
                             Time now);

  std::function<Time()> now_;
  std::map<std::string, memoEntry> entries_;
  std::map<std::string, checkoutEntry> checkouts_;
  Time sweptAt_{};
  uint64_t looks_ = 0;
};

}  // namespace kesh::observed
