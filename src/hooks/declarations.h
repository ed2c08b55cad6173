#pragma once
// The per-repository agent declarations file, `.kesh/agent.toml`: which file
// governs a folder, the strict reading of it (every value a string, except
// `ignore`, a list of strings; one wrong type or TOML syntax error fails the
// whole file), the Declaration records the rest of the system reads, and the
// small lookups over them. Nothing is cached: every call reads the file anew,
// but for what a WalkMemo keeps on its own thread while it lives. All
// functions are safe for concurrent use.

#include <cstddef>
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

namespace kesh::hooks {

// Larger declarations files count as unreadable.
inline constexpr size_t kMaxDeclarationsBytes = 1 << 20;
// Charter files are hashed for their version only up to this size.
inline constexpr size_t kMaxCharterBytes = 8 << 20;
// Mission files are read for their mission line only up to this size.
inline constexpr size_t kMaxMissionFileBytes = 4 << 20;
// The walk up from a folder looks at this many folders at most.
inline constexpr int kMaxWalkFolders = 64;

// One agent's keys as the file writes them (nothing trimmed or normalised).
struct AgentEntry {
  std::string name;
  std::string purpose;
  std::string kind;
  std::string split_from;
  std::string formerly;
  std::string lineage_recorded;
  struct {
    std::string type, id, display;
  } owner;
  struct {
    std::string ref, path;
  } charter;
  struct {
    std::string schedule, next_wake_at;
  } wrapper;
  struct {
    std::string cart, title, from;
  } mission;
};

// A parsed declarations file: the single-table shape's top-level agent, the
// [[agent]] entries, and the ignore list.
struct AgentFile {
  AgentEntry top;
  std::vector<AgentEntry> agents;
  std::vector<std::string> ignore;
};

// owner.type as written, or "person" when it is empty and an id or display
// is given.
std::string OwnerTypeOf(const AgentEntry& e);

// The declared agents: the [[agent]] entries when there is at least one (the
// top-level keys are then disregarded), else the top-level agent when its
// trimmed name is not blank, else none. Views into file.
std::span<const AgentEntry> Declared(const AgentFile& file);

// One declared agent as the rest of the system sees it.
struct Declaration {
  std::string Name;  // trimmed
  std::string Purpose;
  std::string Kind;  // NormaliseKind
  std::string SplitFrom;
  std::string Formerly;
  std::string LineageRecorded;
  std::string OwnerType;  // "person" when empty and an id or display is given
  std::string OwnerID;
  std::string OwnerDisplay;
  std::string CharterRef;  // trimmed
  // Version and state are set only when CharterRef is not empty.
  std::string CharterVersion;
  std::string CharterState;
  std::string WrapperSchedule;
  std::string WrapperNextWakeAt;
  std::string DeclaredIn;  // the declarations file
  std::string Scope;       // filled by the registry's scan
  std::string MissionCart;
  std::string MissionTitle;
  std::string MissionFrom;
  std::string MissionName;
  std::vector<std::string> AlsoDeclaredIn;  // filled by the registry
};

struct NamedCharter {
  std::string Name;     // as written
  std::string Charter;  // charter.path as written
};

// ---- Finding the file ------------------------------------------------------

// Offers dir's candidate file (dir/.kesh/agent.toml) and then each parent's
// to visit, which answers whether to go on. The walk stops after a folder
// holding a .git entry (folder or file), the root, or the home folder, and
// after kMaxWalkFolders folders.
void WalkConfigs(const std::string& dir, const std::function<bool(const std::string&)>& visit);

namespace internal {
struct WalkSeen;
}  // namespace internal

// While one lives, the walks up from folders on the thread that made it (to
// a folder's checkout, and through the declarations files that may govern
// it) look at each folder's .git entry once, and try once each declarations
// file that could not be read: a scan walks up from every session's folder,
// and those walks share their parents. A file that was read is read again
// each time. An inner one on the same thread adds nothing; other threads
// see the disk as it is. What changes on the disk while one lives is seen
// once it is gone. Used by one thread, for one pass.
class WalkMemo {
 public:
  WalkMemo();
  ~WalkMemo();
  WalkMemo(const WalkMemo&) = delete;
  WalkMemo& operator=(const WalkMemo&) = delete;

 private:
  std::unique_ptr<internal::WalkSeen> seen_;
};

namespace internal {
enum class GitEntry { kNone, kFolder, kOther };
// dir's .git entry, looked at without following a link (once per folder
// while a WalkMemo lives on this thread).
GitEntry GitEntryIn(const std::string& dir);
}  // namespace internal

struct GoverningFile {
  AgentFile file;
  std::string path;
};

// The file that governs cwd (empty: the working folder): the nearest readable
// candidate, when it parses and declares at least one agent. A nearer file
// that is readable but does not parse or declares nobody hides those above.
std::optional<GoverningFile> FindConfig(const std::string& cwd);

// The governing file's path and true, else the path dir's own file would
// have (dir made absolute, then .kesh/agent.toml) and false.
std::pair<std::string, bool> ConfigPathFor(const std::string& dir);

// ---- Reading -----------------------------------------------------------------

// Reads and decodes one declarations file. Errors: the read's error (a file
// that is not regular or is larger than kMaxDeclarationsBytes is refused),
// or "hooks: <path>: line N: <key> must be a string, not <kind>" and the
// like for a wrong type, or the TOML syntax error with its line and column.
[[nodiscard]] Result<AgentFile> ParseFile(const std::string& path);
// Decodes declarations text; source names it in errors.
[[nodiscard]] Result<AgentFile> ParseText(std::string_view text, std::string_view source);

// The declarations of the file governing dir, in file order; empty when
// none governs.
std::vector<Declaration> ReadDeclarations(const std::string& dir);
// The trimmed non-blank declared names of the file, in order, or the read
// or parse error unchanged.
[[nodiscard]] Result<std::vector<std::string>> DeclaredNames(const std::string& path);
[[nodiscard]] Result<std::vector<NamedCharter>> NamedCharters(const std::string& path);

// From repo/.kesh/agent.toml only (no walk); nullopt when it cannot be read
// or parsed. Keyed by the name as written.
std::optional<std::map<std::string, std::string>> DeclaredCharters(const std::string& repo);
std::optional<std::map<std::string, std::string>> DeclaredPurposes(const std::string& repo);
struct DeclaredIgnored {
  std::set<std::string> declared;
  std::set<std::string> ignored;
};
// NameKeys of the declared agents and the ignore list of repo/.kesh/agent.toml;
// both empty when it cannot be read or parsed.
DeclaredIgnored DeclaredAndIgnored(const std::string& repo);

// ---- Names, kinds, charters, missions -----------------------------------------

// How every component compares agent names: trimmed and lower-cased.
std::string NameKey(std::string_view name);

struct DeclaredAgentHit {
  NamedCharter hit;
  bool ok = false;
  std::string clash;  // CaseClash sentence when two spellings collide
};
// Finds name in a file's NamedCharters by NameKey. Two different spellings
// of one key give the clash sentence and no hit; a repeat of the same
// spelling fills in the charter when the first had none.
DeclaredAgentHit DeclaredAgent(std::string_view file, std::span<const NamedCharter> decls,
                               std::string_view name);
std::string CaseClash(std::string_view file, std::string_view a, std::string_view b);

// "conversational", "panel_only", "event_woken" (either spelling, any case),
// else empty.
std::string NormaliseKind(std::string_view kind);

struct CharterStamp {
  std::string version;  // first 7 hex digits of the file's SHA-256
  std::string state;    // "ok", "missing" or "unavailable"
};
// The version of an entry's charter file (charter.path, else what follows
// the last "@" of charter.ref), relative to the repository folder two levels
// above config_path unless absolute. A file that does not exist or cannot be
// opened is "missing"; no file named, or one that is not a regular file of at
// most kMaxCharterBytes (a FIFO, a device, a folder), is "unavailable".
CharterStamp CharterVersion(const std::string& config_path, const AgentEntry& entry);

// The mission a file of the repository names in its front matter or fenced
// blocks; empty when the file lies outside repo once links are resolved,
// cannot be read, names none, or names two different ones.
std::string MissionNameFromFile(const std::string& repo, std::string_view rel);
// The same over text already read.
std::string MissionNameFromText(std::string_view text);

// The repository folder of a declarations file: two levels above it.
std::string RepoOfConfig(const std::string& config_path);

}  // namespace kesh::hooks
