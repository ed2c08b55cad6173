#pragma once
// One build of the workspaces view: its inputs and the builder that turns
// repository ids into member records with their facts, works out the
// first-run set-up offer, the unplaced and the seen lists, and keeps the
// soonest moment at which the words would change by the clock alone.
//
// A builder belongs to one build and is never shared; it runs under the
// engine's main mutex like the build that makes it.

#include <deque>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/time.h"
#include "places/helpers.h"
#include "places/rows.h"
#include "places/workspace_facts.h"
#include "places/workspace_setup.h"
#include "wire/plans/topics_plans.h"
#include "wire/topics_workspaces.h"

namespace kesh::places {

// Everything one build reads.
struct WorkspaceInputs {
  RowsPtr Rows;  // may be null
  std::vector<WorkspaceDef> Workspaces;
  std::vector<std::string> KeptByHand;
  std::vector<std::string> AddedIDs;
  std::vector<WorkspaceTeamDef> Teams;
  std::map<std::string, Time, std::less<>> LastWork;  // by repository key
  std::map<std::string, std::vector<std::string>, std::less<>> Directories;  // by key
  std::shared_ptr<const wire::Mirel> Mirel;  // may be null
  wire::Scopes Scopes;
  std::vector<wire::WorkspaceSuggestion> Suggestions;
  Time Now{};  // zero switches every time-dependent rule off
  std::vector<wire::WorkspaceSuggestion> Evidence;
  bool RailRead = false;
  bool RailReadFailed = false;
  bool WorkspacesRead = false;
  bool WorkspacesReadFailed = false;
  std::string WorkspacesReadWhy;  // the failed read's error
  std::map<std::string, Folder, std::less<>> Folders;  // by key
  std::string WorkspacesFile;  // as shown; empty without a state folder
};

// The non-empty keys of every repository of the workspaces.
Keys HeldByWorkspaces(const std::vector<WorkspaceDef>& workspaces);
// Repository key -> the trimmed name of the first team that names it.
TeamOf TeamsByRepository(const std::vector<WorkspaceTeamDef>& teams);
// The workspaces file of the state folder as the owner is shown it.
std::string WorkspacesFileShown(const std::string& state_dir, const std::vector<std::string>& homes);

struct SetupState {
  std::string State;  // "none", "reading" or "needed"
  std::vector<SetupGroup> Groups;
};

struct UnplacedList {
  bool Known = false;
  std::string Line;
  std::vector<UnplacedRepository> Rows;
};

struct SeenList {
  bool Known = false;
  std::vector<std::string> IDs;
};

class WorkspaceBuilder {
 public:
  explicit WorkspaceBuilder(WorkspaceInputs in);
  // The key cache holds views into its own texts: moved, never copied.
  WorkspaceBuilder(const WorkspaceBuilder&) = delete;
  WorkspaceBuilder& operator=(const WorkspaceBuilder&) = delete;
  WorkspaceBuilder(WorkspaceBuilder&&) = default;
  WorkspaceBuilder& operator=(WorkspaceBuilder&&) = default;

  const WorkspaceInputs& In() const { return in_; }
  const std::vector<wire::WorkspaceEntry>& Entries() const { return entries_; }
  // Hands the entries over; the builder holds none after.
  std::vector<wire::WorkspaceEntry> TakeEntries() { return std::move(entries_); }
  // Keys held by the builder's key cache, looked up without a copy.
  using KeyRefs = std::set<std::string_view, std::less<>>;
  const KeyRefs& InWorkspace() const { return inWorkspace_; }
  const KeyRefs& Drawn() const { return drawn_; }
  const Keys& Here() const { return here_; }
  // The soonest next change offered so far; zero for none.
  Time Flip() const { return flip_; }
  // Folds t into the next change.
  void Offer(Time t);

  // The repository's short name; may be empty.
  std::string ShortName(std::string_view id) const;
  // The repository's key (work::RepositoryKey), made once per id a build:
  // an id can be a million bytes long, and the build asks its key often.
  const std::string& Key(std::string_view id) const;

  std::vector<wire::WorkspaceRepository> Members(const std::vector<std::string>& ids) const;
  wire::WorkspaceRepository BaseMember(std::string_view id, std::string name) const;
  void Finish(wire::WorkspaceEntry entry);
  // Appends the entry as it stands, with no teams, last time or drawing.
  void Append(wire::WorkspaceEntry entry) { entries_.push_back(std::move(entry)); }
  void MarkDrawn(std::string_view key) { drawn_.insert(Key(key)); }
  void ByRecency(std::vector<std::string>& ids) const;
  Time Newest(const std::vector<std::string_view>& ids) const;
  std::vector<wire::WorkspaceTeam> TeamsOf(const std::vector<std::string_view>& ids) const;
  bool Scratch(std::string_view id) const;
  std::vector<wire::WorkspaceSuggestion> Named(std::vector<wire::WorkspaceSuggestion> list) const;

  SetupState Setup();
  std::vector<std::string> Found();
  // The scopes of kind "repository", each key once; made once per builder.
  const std::vector<const wire::Scope*>& ScopeRepositories();
  bool WithinHorizon(std::string_view id);
  UnplacedList Unplaced();
  SeenList Seen();

  const KeyRefs& KeptSet();
  void WithFacts(wire::WorkspaceRepository& m);
  wire::WorkspaceRepository Member(std::string_view id);
  wire::WorkspaceSetup SetupWire(const SetupState& s);
  std::optional<wire::WorkspaceUnplaced> UnplacedWire(const UnplacedList& u);
  std::optional<wire::WorkspaceSeen> SeenWire(const SeenList& s);

 private:
  Time LastOf(std::string_view key) const;
  bool NotHereTeammate(std::string_view id) const;

  WorkspaceInputs in_;
  std::vector<wire::WorkspaceEntry> entries_;
  KeyRefs inWorkspace_;
  KeyRefs drawn_;
  Keys here_;
  std::optional<KeyRefs> kepts_;
  Time flip_{};
  TeamOf teamOf_;
  std::optional<Keys> added_;
  std::vector<const wire::Scope*> scopeRepos_;
  bool scopeReposMade_ = false;
  // Id → key. Most ids are their own key; such a text is held once and the
  // id looked up through a view of it (an id can be a million bytes long).
  mutable std::deque<std::string> keyTexts_;  // stable addresses
  mutable std::map<std::string_view, const std::string*, std::less<>> keys_;
};

// The builder with its held, team and here sets made and nothing drawn.
inline WorkspaceBuilder NewWorkspaceBuilder(WorkspaceInputs in) {
  return WorkspaceBuilder(std::move(in));
}

}  // namespace kesh::places
