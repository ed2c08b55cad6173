#pragma once
// What the outputs pass folds into the work store: the files and pull
// requests a task's own sessions produced (fold_seen.cpp), pull requests
// opened later from a handed-off branch (handoff_fold.cpp), and which pull
// requests the poll watches with the body headings each repository asks
// for (poll_list.cpp).
//
// Everything runs on the pass's thread, outside the engine's main lock;
// the maps built here live for one call.

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "forge/gh_pr.h"
#include "outputs/repository_evidence.h"
#include "forge/own_prs.h"
#include "outputs/state/shelves.h"
#include "registry/model.h"
#include "topics/outputs/held.h"
#include "topics/outputs/scan.h"
#include "work/verbs.h"

namespace kesh::engine {
class Engine;
}
namespace kesh::work {
class SQLite;
}

namespace kesh::topics::outputs {

struct HandoffRead;  // topics/outputs/handoffs.h

// What the folds ask of the work store.
class FoldStore : public TaskHolder {
 public:
  [[nodiscard]] virtual Status RecordTouched(const Context& ctx, std::string_view task,
                                             const std::vector<std::string>& paths,
                                             const std::vector<kesh::work::Ref>& refs, std::string_view source,
                                             Time at) = 0;
  [[nodiscard]] virtual Result<std::vector<kesh::work::HandedOffBranch>> HandedOffBranches(const Context& ctx) = 0;
  // Null when the store cannot name the pull requests open work declares.
  virtual kesh::work::DeclaredPRLister* Declared() { return nullptr; }
  // Null when the store does not offer them.
  virtual kesh::work::RefLedger* Ledger() { return nullptr; }
  virtual kesh::work::PRObservationInspector* Inspector() { return nullptr; }
  virtual kesh::work::EventAnswerer* Answerer() { return nullptr; }
};

// The store the folds use: the pass state's foldStore seam when set, else
// the engine's own work.db; null when no work store is open.
std::shared_ptr<FoldStore> FoldStoreOf(engine::Engine& e);
// The folds' view of a work.db the caller keeps open (the engine's, or a test's).
std::shared_ptr<FoldStore> WorkDBFold(kesh::work::SQLite& store);

// ---- Observed work (fold_seen.cpp) ----

// (session id, thread id) -> the name of the agent that did the work.
using AgentOfFn = std::function<std::string(const std::string& session, const std::string& thread)>;
using OpenerFn = std::function<AgentOfFn(const std::vector<kesh::outputs::Detected>& seen)>;

AgentOfFn openerOf(engine::Engine& e, const std::vector<kesh::outputs::Detected>& seen);
void foldSeen(engine::Engine& e, const std::vector<kesh::outputs::Detected>& seen, const OpenerFn& opener,
              Time now);
void storeChildLaunches(engine::Engine& e);

using HeldBySession = std::map<std::string, std::vector<kesh::work::HeldAttempt>>;
using CoversFn = std::function<std::vector<std::string>(const kesh::outputs::Detected& d)>;
void foldOpenedPRs(FoldStore& store, const std::vector<kesh::outputs::Detected>& kept,
                   const HeldBySession& held, const CoversFn& covers, Time now);
void foldTouchedFiles(engine::Engine& e, FoldStore& store, const std::vector<kesh::outputs::Detected>& kept,
                      const HeldBySession& held, const CoversFn& covers, Time now);
bool openTaskIn(const std::vector<kesh::work::HeldAttempt>& attempts, std::string_view task,
                std::string_view repository);

// Folder -> its repository reference as resolved once in one call.
using RepoMemo = std::map<std::string, std::optional<kesh::outputs::RepoRef>>;
std::optional<std::string> repoRelativeTouch(std::string_view remote, const kesh::outputs::Detected& d,
                                             RepoMemo& memo, kesh::outputs::RepoResolver& resolver);
std::optional<std::string> under(const std::string& root, const std::string& path);

// Agent name (lower-cased, "agt_" dropped) -> the sorted remotes of the
// repositories declaring it (lower-cased "remote:" ids without the prefix).
std::map<std::string, std::vector<std::string>> declaringRepos(const registry::State* reg);

// ---- Handed-off branches (handoff_fold.cpp) ----

struct prCandidate {
  std::string url;
  std::optional<kesh::outputs::PRDiscovery> d;
  bool answerOnly = false;
  std::string headSHA;
  std::optional<kesh::work::Ref> joins(const kesh::work::HandedOffBranch& b) const;
};

std::vector<prCandidate> handoffCandidates(const kesh::outputs::State* s);
std::vector<std::string> discoveryURLs(const kesh::outputs::State& s);
kesh::outputs::Ref<kesh::outputs::PRState> headOnFile(const kesh::outputs::State& s, std::string_view url);
std::optional<kesh::work::Ref> handoffJoins(const kesh::work::HandedOffBranch& b, std::string_view url,
                                      const kesh::outputs::PRDiscovery* d);
bool sameCommit(std::string_view a, std::string_view b);
void foldHandoffBranches(FoldStore& store, const std::vector<kesh::work::HandedOffBranch>& branches,
                         const kesh::outputs::State* s, Time now);
// Keeps the read's error text and says it when it changed.
void sayHandoffErr(engine::Engine& e, const std::optional<Error>& err);

// The pass's hand-off fold (its slot after the poll) and the keeping of
// the pass's read for the merge completion.
Status FoldHandoffsSlot(engine::Engine& e, Time now, HandoffRead& read);
void StoreHandoffs(engine::Engine& e, const HandoffRead& read);
// The merge completion's take: the latest pass's read, leaving none.
std::shared_ptr<const HandoffRead> TakeHandoffs(engine::Engine& e);

// ---- The poll list and headings (poll_list.cpp) ----

struct PollList {
  std::vector<std::string> urls;
  std::set<std::string> declared;
};
Result<PollList> prPollURLs(engine::Engine& e, const kesh::outputs::State& s,
                            const kesh::outputs::HandoffHeads& heads);

struct PRURLAnswer {
  std::string url;
  std::string why;  // the sentence why none could be formed
};
PRURLAnswer prURL(const registry::State* reg, const std::string& session, std::string_view ref);

// The declared references and whether they could be read.
std::pair<std::vector<std::string>, bool> declaredPRs(engine::Engine& e);
using KeepFn = std::function<bool(std::string_view address)>;
// None without a store offering declared pull requests.
KeepFn declaredKeep(engine::Engine& e);

kesh::outputs::Headings prHeadings(engine::Engine& e);
// say takes the complaints about malformed settings; unset: standard error.
using SayFn = std::function<void(std::string_view line)>;
kesh::outputs::Headings headingsFromSettings(const std::map<std::string, std::string>& settings,
                                             const SayFn& say = {});
std::map<std::string, std::vector<std::string>> headingLists(const std::map<std::string, std::string>& settings,
                                                             const SayFn& say = {});

// A line for a person: the pass state's say seam, else standard error.
void FoldSay(engine::Engine& e, std::string_view line);

// Fills the follow-up slots built here.
void InstallFolds(engine::Engine& e);

}  // namespace kesh::topics::outputs
