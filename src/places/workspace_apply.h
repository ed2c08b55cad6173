#pragma once
// The app's whole arrangement of workspaces: its dry run with the picks of
// the repository that receives each workspace's instructions, its apply in
// one save of workspaces.json, and the check of one typed folder.
//
// Lock order: workspaceWriteMu (the apply only), then the engine's main
// mutex. Git runs happen before either is taken; nothing here holds the
// main mutex while git or the file is read or written.

#include <map>
#include <set>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "base/time.h"
#include "places/helpers.h"
#include "places/workspace_builder.h"
#include "wire/commands/result.h"
#include "wire/commands/workspace.h"
#include "workspaces/store.h"

namespace kesh::engine {
class Engine;
}

namespace kesh::places {

// A set save or check.
struct WorkspaceSetAnswer {
  std::vector<std::string> Keys;  // after a save
  workspaces::GroupRefusals Refusals;
  std::string Sentence;  // the set could not be handled at all
  std::vector<std::vector<std::string>> Members;  // after a check
  bool OK() const { return Sentence.empty() && Refusals.empty(); }
};

// One typed folder checked.
struct FolderCheck {
  std::string ID;
  std::string Path;  // the checkout's top folder
  std::string Sentence;
  bool Refused = false;
  Time LastCommit{};  // zero when unknown
};

// "folder_check" gives a FolderChecked, anything else the apply's dry run.
wire::CheckReply WorkspaceCheck(engine::Engine& e, const wire::WorkspaceRequest& req);
// A WorkspaceApplied or a WorkspaceRefused.
wire::VerbReply WorkspaceApply(engine::Engine& e, const wire::WorkspaceRequest& req);
// Runs the repository scan when an apply with added folders was applied;
// true when it ran.
bool AfterWorkspace(engine::Engine& e, const wire::WorkspaceRequest& req,
                    const wire::VerbReply& reply, Time now);
// Reads, settles and (unless check_only, under workspaceWriteMu) saves.
WorkspaceSetAnswer SaveWorkspaceSet(engine::Engine& e, const workspaces::Change& change,
                                    bool check_only);

// The change the request asks for and the refusals of its added folders.
std::pair<workspaces::Change, std::vector<wire::WorkspaceRefusal>> ApplyChange(
    const wire::WorkspaceRequest& req);

struct ResolvedFolder {
  std::string Shown;
  std::string Top;
  std::string ID;
  std::string Sentence;  // set when the folder is no checkout
};
// Runs git.
ResolvedFolder ResolveFolder(std::string_view typed, std::string_view home);
// (top, id, sentence): the sentence when the folder no longer holds the
// repository the app named.
std::tuple<std::string, std::string, std::string> ReadAddedFolder(
    const wire::WorkspaceAddedFolder& folder, std::string_view home);

struct WalkPick {
  std::string ID;
  std::string Reason;
};
WalkPick PickForWalk(const std::vector<std::string>& members, const Keys& on_mac,
                     const std::map<std::string, Time, std::less<>>& last_work);
// The member spelling of the owner's pick; empty when it is no member or
// not on this machine.
std::string PersonsPick(std::string_view pick, const std::vector<std::string>& members,
                        const Keys& on_mac);
// The picks and the receipt; takes the main mutex.
std::pair<std::vector<wire::WorkspacePick>, std::string> ApplyPicks(
    engine::Engine& e, const workspaces::Change& change,
    const std::vector<std::vector<std::string>>& settled, const std::vector<std::string>& chosen);

wire::FolderChecked FolderChecked(engine::Engine& e, std::string_view path);
// At the engine's clock, against the user's home folder.
FolderCheck CheckFolder(engine::Engine& e, std::string_view typed);
// Runs git.
FolderCheck CheckFolderAt(std::string_view typed, std::string_view home, Time now);

// A builder for member records only. Main mutex held.
WorkspaceBuilder MemberBuilderLocked(engine::Engine& e, Time now);

}  // namespace kesh::places
