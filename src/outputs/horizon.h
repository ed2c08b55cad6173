#pragma once
// The rows of the outputs topic, built from an outputs State: every
// announcement gives a row, set against what detection saw so that neither
// side hides the other; every unclaimed detection gives a row; every pull
// request found on the forge that no row names gives one. Each row gets its
// state, class, review, freshness, producer, family, owner and formats; the
// rows are then counted, each session's pending work gathered, and the list
// cut into four capped shelves.
//
// BuildOverHorizon only reads the state (a published one, or one the caller
// holds under the engine's lock); the callbacks of Inputs run on the
// caller's thread. Disk work is status calls and the cached reads of
// titles.h; git is asked only with UseGit on, through git_queries.h.

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/time.h"
#include "outputs/row_class.h"
#include "outputs/row_people.h"
#include "outputs/state/shelves.h"
#include "wire/records.h"
#include "wire/topics_outputs.h"

namespace kesh::outputs {

// The two shelf caps; 0 or less is no cap.
struct Caps {
  int64_t Review = 0;
  int64_t Working = 0;
};

// Everything the engine hands the build; every field may be empty.
struct Inputs {
  // Repository id -> branch prefix -> declared agent ids.
  std::map<std::string, std::map<std::string, std::vector<std::string>, std::less<>>, std::less<>>
      DeclaredAgentsByRepository;
  Time Now;
  // Whether a repository lies in the owner's watched places.
  std::function<bool(const std::string& repository)> InPlace;
  SessionAgents Agent;        // session -> agent
  SessionAgents ThreadAgent;  // session + "|" + thread -> agent
  std::map<std::string, std::string, std::less<>> Cwd;
  std::map<std::string, std::string, std::less<>> Native;
  std::string LocalName;
  std::vector<Person> People;
  std::map<std::string, std::string, std::less<>> Source;
  HandoffHeads Handoffs;
  outputs::Caps Caps;
  std::function<std::vector<wire::BlindRef>(Time at, const std::string& source)> Blind;
  std::optional<wire::OutputScan> Scanned;
  std::vector<AnnounceCall> Receipts;
  bool UseGit = false;
  std::map<std::string, std::vector<wire::RowRepository>, std::less<>> Repositories;
  std::function<std::vector<wire::RowRepository>(const std::string& address, Time at)>
      PRRepository;
  std::function<std::optional<wire::OutputTask>(const std::string& session,
                                                const std::string& agent, Time at)>
      TaskHeld;
  AgentNameFn AgentName;
};

struct HorizonBuild {
  wire::Outputs topic;  // the capped rows
  std::map<std::string, wire::PendingWork, std::less<>> pending;  // by session
  std::vector<wire::Output> rows;  // every row, before capping
};
HorizonBuild BuildOverHorizon(const State& s, const Inputs& in);

// Reads the git version of every announced or detected file of the state
// into the process-wide version memo that the row build reads, on up to
// workers threads, so that a build made after it finds them there rather
// than running git for each file itself. Safe for concurrent use; holds no
// lock of its caller's.
void WarmVersions(const State& s, int workers);

// Where an announced ref is on disk: the ref or folder/ref, else the same
// ref under another worktree of the folder's repository; empty when none.
// Its status calls go through StatPath of titles.h (following links); the
// row build's go through StatAt or StatPath, and it states each path once.
std::string ResolveOnDisk(const std::string& folder, std::string_view ref);

// The row of one pull request found on the forge.
wire::Output DiscoveryRow(const State& s, const std::string& key, const PRDiscovery& d,
                          const Inputs& in);
// Whether a forge-found row stays out: outside the owner's places and tied
// to nothing of this machine.
bool HiddenOutsidePlaces(std::string_view canonical, const PRDiscovery& d, const wire::Output& r,
                         const Inputs& in, const CanonicalSet& minted);

// The capped list: four shelves with their own quotas, newest first.
std::vector<wire::Output> Bound(const std::vector<wire::Output>& rows, int64_t review_cap,
                                int64_t working_cap);
void AddPending(std::map<std::string, wire::PendingWork, std::less<>>& pending,
                const wire::Output& row);

}  // namespace kesh::outputs
