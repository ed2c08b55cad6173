#pragma once
// The owner's grouping of repositories into named workspaces, kept in
// workspaces.json in the state folder: the Store value, its file form, a
// process-wide read cache, every single edit, whole arrangements sent at
// once, and the questions asked of it.
//
// A Store is a value: no operation changes the store it is called on. An
// edit returns a new store (a deep copy with the change), or a Refusal
// error while the store it was called on stays as it was. Stores may be
// read from any number of threads at once. The read cache is safe for
// concurrent use; reading, editing and writing the file as a whole is not
// atomic, so writers serialise their read-edit-write themselves.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/fs.h"
#include "base/json.h"
#include "base/time.h"

namespace kesh::workspaces {

// The format version this build writes.
inline constexpr int Version = 1;

inline constexpr std::string_view kFileName = "workspaces.json";

// A moment with the zone offset it is written in: the file keeps every
// stamp in the offset its writer gave it (callers pass local time).
struct LocalTime {
  Time time{};
  int offset_seconds = 0;
  friend bool operator==(const LocalTime&, const LocalTime&) = default;
};
// t in the process's local zone.
LocalTime AtLocal(Time t);

// The issue-mirror setting of a workspace: Store is "github" or "off";
// Target is the member repository (spelled as in the workspace's list)
// whose GitHub issues receive its tasks, empty when off.
struct Mirror {
  std::string Store;
  std::string Target;
  friend bool operator==(const Mirror&, const Mirror&) = default;
};
// True for a present setting with the store exactly "github" and a target.
bool On(const std::optional<Mirror>& m);

struct Workspace {
  std::string Key;  // "ws:" and 8 lower-case hexadecimal digits
  std::optional<workspaces::Mirror> Mirror;
  std::string Name;                       // trimmed
  std::vector<std::string> Repositories;  // ids as first given, one per key
  LocalTime Created;
  LocalTime Updated;
  friend bool operator==(const Workspace&, const Workspace&) = default;
};

// A repository kept in the picker by hand; ID as the request gave it.
struct Kept {
  std::string ID;
  LocalTime Since;
  friend bool operator==(const Kept&, const Kept&) = default;
};

// A dismissed workspace suggestion; ID as given, compared exactly.
struct Dismissed {
  std::string ID;
  LocalTime At;
  friend bool operator==(const Dismissed&, const Dismissed&) = default;
};

// A checkout folder added by hand.
struct Added {
  std::string ID;
  std::string Path;
  LocalTime Since;
  friend bool operator==(const Added&, const Added&) = default;
};

// A refusal of an edit: one full sentence, shown verbatim; it is also the
// error's text. Tell it from plain errors with RefusalOf.
struct Refusal : kesh::Refusal {};
Error MakeRefusal(std::string sentence);
// The refusal err carries, or nullptr for a plain error.
const Refusal* RefusalOf(const Error& err);

// Maps a checkout path to its repository id.
using RepositoryOfFn = std::function<std::string(const std::string& path)>;

// --- A whole arrangement sent at once ----------------------------------------

// One workspace as the owner wants it: a stored one by its key, a new one
// with an empty key. Key and Name are trimmed before use.
struct EditedWorkspace {
  std::string Key;
  std::string Name;
  std::vector<std::string> Repositories;
  friend bool operator==(const EditedWorkspace&, const EditedWorkspace&) = default;
};

// A folder the owner added by hand: its checkout's repository id and path.
struct AddedFolder {
  std::string ID;
  std::string Path;
  friend bool operator==(const AddedFolder&, const AddedFolder&) = default;
};

// The whole arrangement: a position in Workspaces is the workspace's group
// index; Remove holds keys of stored workspaces to delete.
struct Change {
  std::vector<EditedWorkspace> Workspaces;
  std::vector<std::string> Remove;
  std::vector<AddedFolder> Added;
};

// A group to save as a new workspace.
struct NewWorkspace {
  std::string Name;
  std::vector<std::string> Repositories;
};

// One refusal of an arrangement. Group is the edited workspace's index, or
// -1 for a stored workspace the change does not edit or for the set as a
// whole. Key is the workspace's key (empty for a new one and for the set).
// Kind is "name", "mirror" or "other".
struct GroupRefusal {
  int Group = -1;
  std::string Key;
  std::string Kind;
  std::string Sentence;
  friend bool operator==(const GroupRefusal&, const GroupRefusal&) = default;
};
using GroupRefusals = std::vector<GroupRefusal>;

// The refusal given when a change would leave no workspace at all.
inline const GroupRefusal kFallbackRefusal{-1, "", "other", "Select at least one repository."};

// As errors, a refusal reads as its sentence and a list as its first
// refusal's sentence (empty text for an empty list). Both carry a Refusal,
// so RefusalOf finds them too.
Error GroupRefusalError(GroupRefusal refusal);
Error GroupRefusalsError(GroupRefusals refusals);
// The refusal or list err carries, or nullptr.
const GroupRefusal* GroupRefusalOf(const Error& err);
const GroupRefusals* GroupRefusalsOf(const Error& err);

// The dry run's answer: the refusals, or (when there are none) the
// repositories each edited workspace would end with, in the change's order.
struct Checked {
  GroupRefusals Refusals;
  std::vector<std::vector<std::string>> Members;
};

struct Replaced;

struct Store {
  int Version = 0;  // 0 is read and written as 1
  std::vector<workspaces::Workspace> Workspaces;
  std::vector<workspaces::Kept> Kept;
  std::vector<workspaces::Dismissed> Dismissed;
  std::vector<workspaces::Added> Added;
  // Every other top-level key of the file, with its value as read.
  std::map<std::string, json::Raw> Extra;

  friend bool operator==(const Store&, const Store&) = default;

  // --- Questions ---------------------------------------------------------

  // A copy of the first workspace whose key is exactly key.
  std::optional<workspaces::Workspace> Workspace(std::string_view key) const;
  // The workspaces, in order, with a member of the id's repository.
  std::vector<workspaces::Workspace> Holding(std::string_view id) const;
  std::vector<std::string> KeptIDs() const;
  std::vector<std::string> AddedIDs() const;
  // The added paths trimmed, empty ones left out.
  std::vector<std::string> AddedPaths() const;
  bool IsDismissed(std::string_view id) const;
  // The non-empty repository keys of every member of every workspace.
  std::set<std::string> MemberKeys() const;
  // The added folders whose repository is a member, then the given paths
  // whose repository (by repository_of) is a member; no path twice.
  std::vector<std::string> MemberCheckouts(const std::vector<std::string>& paths,
                                           const RepositoryOfFn& repository_of) const;

  // --- Edits -------------------------------------------------------------
  // Each returns the new store, or a Refusal (or, where said, a plain
  // error). An edit with nothing to do returns a store equal to this one.

  // Saves the workspace under key (a new one, appended, when key is empty)
  // with the given name and repositories, keeping its mirror setting while
  // the target is still a member. Plain error: the key could not be minted.
  [[nodiscard]] Result<Store> SaveWorkspace(std::string_view key, std::string_view name,
                                            const std::vector<std::string>& repositories,
                                            const LocalTime& now) const;
  // SaveWorkspace with a mirror setting to check and store; nullopt is the
  // same as SaveWorkspace.
  [[nodiscard]] Result<Store> SaveWorkspaceWithMirror(std::string_view key, std::string_view name,
                                                      const std::vector<std::string>& repositories,
                                                      const std::optional<workspaces::Mirror>& mirror,
                                                      const LocalTime& now) const;
  [[nodiscard]] Result<Store> SetMirror(std::string_view key, std::string_view store,
                                        std::string_view target, const LocalTime& now) const;
  [[nodiscard]] Result<Store> DeleteWorkspace(std::string_view key) const;
  [[nodiscard]] Result<Store> Keep(std::string_view id, const LocalTime& now) const;
  [[nodiscard]] Result<Store> Unkeep(std::string_view id) const;
  [[nodiscard]] Result<Store> Dismiss(std::string_view id, const LocalTime& now) const;

  // --- Whole arrangements ------------------------------------------------

  // Settles the change and returns the next store with one key per edited
  // workspace, in the change's order (a new one's freshly minted, or the
  // stored key of a workspace it repeats). Errors: every refusal at once as
  // a GroupRefusals error; MintKey's, as it is.
  [[nodiscard]] Result<Replaced> ReplaceWorkspaces(const Change& change,
                                                   const LocalTime& now) const;
  // The dry run: settles at the zero time, mints no key, merges no folder.
  Checked CheckSettled(const Change& change) const;
  // The refusals of CheckSettled alone.
  GroupRefusals CheckWorkspaces(const Change& change) const;
  // Saves the groups as new workspaces through ReplaceWorkspaces. A refusal
  // comes back as one GroupRefusal error: the first about an edited group,
  // else the first; no groups is the fallback refusal.
  [[nodiscard]] Result<Replaced> SaveWorkspaces(const std::vector<NewWorkspace>& groups,
                                                const LocalTime& now) const;
};

// The next store of an arrangement and the keys of its edited workspaces.
struct Replaced {
  Store Next;
  std::vector<std::string> Keys;
};

// --- The file --------------------------------------------------------------

// <state_dir>/workspaces.json.
std::string Path(const std::string& state_dir);

// The store in the file. A missing file is an empty store of version 1.
// Errors: the read's, as it is; for a file that is not JSON (or whose
// values have the wrong kinds) "<path>: <error>".
[[nodiscard]] Result<Store> Load(const std::string& state_dir, fs::FileSystem& fs = fs::Real());

// Load, answered from the process-wide cache while the file keeps its
// modification time and size. The store returned is SHARED with the cache
// and every other caller: never cast away its const; copy it to edit. A
// failed read leaves the cache as it was.
[[nodiscard]] Result<std::shared_ptr<const Store>> LoadCached(const std::string& state_dir,
                                                              fs::FileSystem& fs = fs::Real());

// The error reading the file gives (Load's), answered from a cache while
// the file keeps its modification time and size; none when it reads, or is
// absent.
std::optional<Error> Unreadable(const std::string& state_dir, fs::FileSystem& fs = fs::Real());

// Writes the store atomically (mode 0600), making the state folder when
// missing and dropping the file's cache entry. On failure the old file is
// left whole. Errors: the encoding's, the folder's and the write's, and a
// Refusal when the file would be larger than Load reads (kMaxFileBytes).
[[nodiscard]] Status Save(const std::string& state_dir, const Store& store);

// --- Helpers ---------------------------------------------------------------

// "ws:" and eight lower-case hexadecimal digits from the system's random
// source. Error: the random source's.
[[nodiscard]] Result<std::string> MintKey();
// The random source MintKey reads. Tests replace it to make it fail, and
// only while no edit runs: it is read without a lock.
using RandomFn = std::function<Status(std::span<uint8_t> out)>;
RandomFn& RandomSource();

// The name's words joined by single spaces, each character replaced by
// the smallest one its simple case folding makes equal to it. Two names
// clash when their folded texts are equal.
std::string FoldName(std::string_view name);
// "Two workspaces are named <name>."
std::string SentenceTwoNamed(std::string_view name);
// The most bytes a workspace's name may have (trimmed): far beyond any name
// a switcher can show, and small enough that the file stays readable.
inline constexpr size_t kMaxNameBytes = 256;
// The refusal of a name longer than kMaxNameBytes; none for one that fits.
std::optional<std::string> SentenceNameTooLong(std::string_view name);
// The most bytes Load reads; a save that would write more is refused.
inline constexpr size_t kMaxFileBytes = 16 << 20;
// "<name> mirrors tasks to <target>; move it back or turn the mirror off
// first."
std::string SentenceMirrorTarget(std::string_view name, std::string_view target);

// The fellow members of the id's repository across the workspaces holding
// it, each once, never the repository itself.
std::vector<std::string> Membership(const Store& store, std::string_view id);
// The names of the workspaces holding the id's repository.
std::vector<std::string> Names(const Store& store, std::string_view id);
// Membership and Names of the cached file; an empty state folder or any
// read error gives an empty list.
std::vector<std::string> MembershipFrom(const std::string& state_dir, std::string_view id);
std::vector<std::string> NamesFrom(const std::string& state_dir, std::string_view id);

}  // namespace kesh::workspaces
