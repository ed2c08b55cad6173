#pragma once
// The transcript scan's own state and seams: the two polled trees and their
// readers, the forget step's memory, the Codex thread-name index, the
// samples memo, the discovery scratch, the process watcher with the moves it
// reported, the transcript sources and the child-transcript sweep. The
// engine's scan part (engine/scan/scans.h) owns one ScanState; its scan
// (scan.cpp) and registry write (discover.cpp) are its only users besides
// the sweep (sweep.cpp).
//
// Threads: fields are guarded as each group says: the walk's fields are the
// scan's (under scan_mu_, one scan at a time); the fields marked mu_ are
// the engine's main mutex's; homes_mu guards the built-in homes alone;
// sweep_mu serialises sweeps.

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/duration.h"
#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "integrate/hook_entries.h"
#include "hooks/declarations.h"
#include "registry/discover.h"
#include "registry/ends.h"
#include "engine/scan/poll_ahead.h"
#include "engine/scan/scan_left.h"
#include "txindex/state.h"
#include "txpoll/tree.h"
#include "base/sync/mutex.h"

namespace kesh::ownerwords {
class Intake;
}

namespace kesh::config {
struct Config;
}
namespace kesh::txpoll {
class Tree;
}
namespace kesh::claudetx {
class Scanner;
}
namespace kesh::codextx {
class Scanner;
}
namespace kesh::procs {
class Watcher;
}

namespace kesh::engine {

struct DeclarationsState;  // engine/declarations.cpp

// Full backfills one discovery runs at most; the rest wait for later scans.
inline constexpr int kMaxBackfills = 400;
// The longest line of the Codex thread-name index that is read.
inline constexpr size_t kCodexIndexLineMax = size_t{1} << 20;
// How often old outputs are forgotten, and the samples pruned.
inline constexpr Duration kOutputsForgetEvery = 10 * kMinute;
inline constexpr Duration kSamplesPruneEvery = kHour;

inline constexpr std::string_view kSourceClaude = "transcripts:claude_code";
inline constexpr std::string_view kSourceCodex = "transcripts:codex";

// The runtime of a transcript path by the tree it lies in: "claude_code",
// "codex", or empty outside both.
std::string_view RuntimeOfPath(const config::Config& cfg, const std::string& path);

// A thread's id from its file name: "agent-a1b2.jsonl" gives "a1b2",
// "rollout.jsonl" gives "rollout".
std::string ThreadIDFromPath(std::string_view path);

// The detail of an unreadable source.
std::string UnreadableDetail(std::string_view label, std::string_view root);

// Why a transcript root cannot be read; the walk's own error otherwise.
std::optional<Error> RootErr(const std::string& root, const std::optional<Error>& walk_err);

// The scan's reading workers: the configured count, or min(cores, 8) when
// that is 0 or less.
int ScanWorkers(int configured);

// Calls one(k) for every k below n, on at most `workers` threads (in order
// on the caller's thread when that is one). A throw ends only its worker.
void ForEachOnPool(size_t n, int workers, const std::function<void(size_t)>& one);

// The owner-given names of Codex threads, read again only when the file
// changed. Not safe for concurrent use (the scan holds mu_ around it).
class CodexNames {
 public:
  // notice receives each reported failure's whole line.
  explicit CodexNames(std::function<void(std::string_view)> notice = {});
  // Thread id → name; empty for an empty path or a failure.
  const std::map<std::string, std::string>& NamesFor(const std::string& path);

 private:
  void Fail(const std::string& path, const Error& err);

  std::function<void(std::string_view)> notice_;
  std::string path_;
  Time mod_time_{};
  int64_t size_ = 0;
  bool loaded_ = false;
  std::map<std::string, std::string> names_;
  std::string last_err_;
};

// Reads a thread-name index file: each line an object with "id",
// "thread_name" and "updated_at"; later or equal times win; names clipped.
// Fails only on an open or read error.
[[nodiscard]] Result<std::map<std::string, std::string>> ReadCodexNames(const std::string& path);

// What one sweep of the children's transcripts did.
struct SweepResult {
  int64_t removed = 0;
  int64_t bytes = 0;
  bool complete = true;
  std::set<std::string> denied;
};

// Hands a file about to be removed over; returns a step run once it is gone
// (may be empty).
using SweepTakeFn = std::function<std::function<void()>(const std::string& path)>;
// Whether a file named in ours may be removed (beyond its name).
using SweepAllowFn = std::function<bool(const std::string& path)>;

// Removes the Claude Code transcripts directly inside root's project folders
// whose name without ".jsonl" is in ours and that allow passes; logs through
// the process-wide logger.
SweepResult SweepOnce(const std::string& root, const std::map<std::string, bool>& ours,
                      const std::set<std::string>& denied, const SweepTakeFn& take,
                      const SweepAllowFn& allow, fs::FileSystem& fs);

// The scan's replaceable operations; empty means the real one.
struct ScanSeams {
  // Called with each due path before it is read (tests pause here).
  std::function<void(const std::string& path)> walk_pause;
  // The trees' and the sweep's file system (borrowed); null: the real one.
  fs::FileSystem* fs = nullptr;
  // Sets up a new process watcher (its operations); empty: the real ones.
  std::function<void(procs::Watcher&)> watcher;
  // The installed integrations; empty: the installer's list.
  std::function<std::vector<integrate::HookStatus>()> integrations;
  // The sweep's hand-over of a removed file to the upkeep tally.
  std::function<std::function<void()>(const std::string& path, Time now)> fold_swept;
  // Forgets old outputs older than before (or of sessions no longer known).
  std::function<void(Time before, const registry::State* st)> forget_outputs;
  // How long after a folder's last change its kept listing is trusted;
  // unset: the trees' own margin.
  std::optional<Duration> listing_margin;
};

// What the scan reads before it takes mu_.
struct ScanReads {
  std::vector<hooks::Declaration> decls;
  std::map<std::string, std::string> ends;  // agent id → declared-in file
  std::map<std::string, std::string> scopes;
  std::map<std::string, std::string> built_in_homes;
  std::map<std::string, std::vector<std::string>> built_in_roots;
  bool keep_homes = false;
};

// What the walk of both trees found.
struct Walked {
  int64_t added = 0;
  std::optional<Error> claude_root_err;
  int64_t claude_files = 0;
  std::optional<Error> codex_root_err;
  int64_t codex_files = 0;
  bool new_file = false;
  bool codex_read = false;
  bool moved = false;
  // A reader dropped samples older than the retention from a file new to
  // the index (the prune that follows the walk would have).
  bool aged = false;
  // Index entries the reads made (files the index had none for).
  int64_t created = 0;
};

// One discovery's accumulator of a session.
// What a discovery gathers for one session beside the session itself,
// which it builds in place in the list it returns, at the same position.
struct DiscAcc {
  std::unordered_map<std::string, registry::DiscoveredThread> threads;
  // The two paths borrow the discovery's own list of files, and are set
  // only while it runs (with have_main / have_title).
  Time main_mod{};
  const std::string* main_path = nullptr;
  bool have_main = false;
  Time title_conv{};
  const std::string* title_path = nullptr;
  bool have_title = false;
};

struct PollAhead::Found {
  std::unique_ptr<txpoll::Tree> claude_tree;
  std::unique_ptr<txpoll::Tree> codex_tree;
  txpoll::Poll claude;
  txpoll::Poll codex;
  bool claude_seeded = false;
  bool codex_seeded = false;
};

// ScanLeft's members are guarded by mu_.
struct ScanState : ScanLeft {
  ScanState();
  ~ScanState();

  ScanSeams seams;
  // Whether the last scan moved anything a build reads; whether a scan
  // leaves its index changes for its caller's flush.
  std::atomic<bool> moved{false};
  std::atomic<bool> leave_index_flush{false};
  // The declarations scan's hooks and primary memo; only the scan uses
  // them (the hooks are set before the first).
  std::shared_ptr<DeclarationsState> decls;
  // The owner's words captured by the Claude Code read; set when the
  // state folder is.
  std::unique_ptr<ownerwords::Intake> owner_words;
  int workers = 0;  // 0: min(cores, 8)

  // ---- The walk's (scan_mu_) ----
  std::unique_ptr<PollAhead> ahead;  // until the first walk takes it
  std::unique_ptr<txpoll::Tree> claude_tree;
  std::unique_ptr<txpoll::Tree> codex_tree;
  std::unique_ptr<claudetx::Scanner> claude_scan;
  std::unique_ptr<codextx::Scanner> codex_scan;
  // Whether the trees' first polls were seeded from listings kept in the
  // state folder, to rewrite them after it only when they moved; false once
  // done.
  bool claude_listings = false;
  bool codex_listings = false;
  std::optional<std::pair<uint64_t, uint64_t>> forgot_gen;
  std::string forgot_roots;
  int forget_looks = 0;  // the index asked for the files gone (tests)
  std::optional<Time> samples_pruned_at;
  std::unique_ptr<procs::Watcher> pid_watch;
  std::vector<std::string> scan_cwds;
  bool walked_once = false;
  // What the first walk's registry reader found, when asked to keep it.
  bool keep_before_first = false;
  std::shared_ptr<const registry::State> before_first;

  // ---- mu_ ----
  std::map<std::string, int64_t> open_pids;
  int64_t claude_files = 0;
  int64_t codex_files = 0;
  bool scan_reconcile_due = false;
  Time swept_at{};
  CodexNames codex_names;
  std::vector<DiscAcc> accs;
  size_t used = 0;
  std::unordered_map<std::string, size_t> idx;  // runtime + "\n" + native id
  int backfills = 0;
  std::vector<std::string> owner_words_owed;
  // Asked by a one-shot, whose second scan follows its first at the same
  // time: what a discovery found, kept with everything it read, for the
  // next discovery to take when none of that moved. Off in a daemon.
  struct KeptDiscovery {
    Time now{};
    uint64_t states_gen = 0;
    size_t files = 0;
    const void* claude_scan = nullptr;
    const void* codex_scan = nullptr;
    std::map<std::string, std::string> names;
    std::vector<registry::Discovered> found;
  };
  bool keep_discovery = false;
  std::optional<KeptDiscovery> kept_discovery;
  // A first scan's discovery, run while its registry reader decodes; taken
  // by the same scan's registry write when nothing it read has moved since.
  std::optional<KeptDiscovery> ahead_discovery;
  int ahead_taken = 0;  // (tests)
  int discoveries_taken = 0;
  Time out_forgot_at{};
  bool out_forgot_once = false;
  std::vector<std::string> pid_moves;
  bool pid_moves_whole = false;

  // ---- homes_mu ----
  kesh::Mutex homes_mu;
  std::map<std::string, std::string> built_in_homes KESH_GUARDED_BY(homes_mu);
  std::map<std::string, std::vector<std::string>> built_in_roots KESH_GUARDED_BY(homes_mu);

  // ---- sweep_mu ----
  kesh::Mutex sweep_mu;
  std::set<std::string> sweep_denied KESH_GUARDED_BY(sweep_mu);
};

}  // namespace kesh::engine
