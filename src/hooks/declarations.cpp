/*
 * Finds the declarations file that governs a folder, decodes it and turns its agents into the
 * forms callers ask for. FindConfig climbs with WalkConfigs and hands the first readable text to
 * ParseText, where toml++ checks the syntax and Decoder the types; Declared then picks the entries
 * that count. From there ReadDeclarations goes on to MakeDeclaration, which also reads the charter
 * and mission files an entry points to. Functions given a path or a repository read that one file
 * without climbing. While a WalkMemo lives on the thread, climbs share their .git lookups and the
 * paths they could not read.
 */
#include "hooks/declarations.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>
#include <toml++/toml.h>

#include "base/files.h"
#include "base/hash.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "repos/repo_evidence.h"
#include "platform/dirs.h"

namespace kesh::hooks {

namespace internal {

// What one thread's climbs remember. Nothing is refreshed, so a .git entry or a declarations file
// created while the memo lives may go unseen until it is gone.
struct WalkSeen {
  std::unordered_map<std::string, GitEntry> git;
  // Paths FindConfig failed to read, a missing file included, which spares a new attempt in each
  // folder on the way up.
  std::unordered_set<std::string> unreadable;
};

namespace {
// Borrowed from the WalkMemo that set it, and null when none is alive on this thread. Being per
// thread, it needs no lock.
thread_local WalkSeen* t_walk = nullptr;
}  // namespace

// Uses lstat, so a symbolic link named .git is kOther even when it leads to a folder, as is the
// plain file git puts in a linked worktree.
GitEntry GitEntryIn(const std::string& dir) {
  WalkSeen* const seen = t_walk;
  if (seen != nullptr) {
    if (auto it = seen->git.find(dir); it != seen->git.end()) return it->second;
  }
  struct stat st;
  // Any lstat failure counts as no entry, not only a missing one.
  const GitEntry entry = ::lstat(path::Join(dir, ".git").c_str(), &st) != 0 ? GitEntry::kNone
                         : S_ISDIR(st.st_mode)                             ? GitEntry::kFolder
                                                                           : GitEntry::kOther;
  // kNone is stored as well: most folders on a climb have no .git, and those answers are asked for
  // again.
  if (seen != nullptr) seen->git.emplace(dir, entry);
  return entry;
}

}  // namespace internal

// A memo made while another is alive on the thread leaves seen_ null and shares the outer one's
// memory.
WalkMemo::WalkMemo() {
  if (internal::t_walk != nullptr) return;
  seen_ = std::make_unique<internal::WalkSeen>();
  internal::t_walk = seen_.get();
}

// Only the memo that set the pointer clears it, so an inner one ending early does not cut off the
// outer. The body runs before seen_ is freed, so t_walk never dangles; the memo must end on the
// thread that made it.
WalkMemo::~WalkMemo() {
  if (seen_ != nullptr) internal::t_walk = nullptr;
}

namespace {

constexpr std::string_view kPrivacyWhy =
    "looking for an agent declaration in the directory a session is running in";

// ---- Strict decoding ---------------------------------------------------------

std::string_view KindWords(toml::node_type t) {
  // The words carry their article because TypeError puts them straight after "not ".
  switch (t) {
    case toml::node_type::table: return "a table";
    case toml::node_type::array: return "an array";
    case toml::node_type::string: return "a string";
    case toml::node_type::integer: return "an integer";
    case toml::node_type::floating_point: return "a float";
    case toml::node_type::boolean: return "a boolean";
    case toml::node_type::date: return "a date";
    case toml::node_type::time: return "a time";
    case toml::node_type::date_time: return "a date-time";
    default: return "nothing";
  }
}

// Strict about the type of the keys it knows and silent about the others. The first error ends the
// decoding and may leave the output half filled, so a caller must drop it on failure.
class Decoder {
 public:
  explicit Decoder(std::string_view source) : source_(source) {}

  Status TypeError(const toml::node& node, std::string_view key, std::string_view want) const {
    std::string msg = "hooks: " + std::string(source_) + ": line " +
                      std::to_string(node.source().begin.line) + ": " + std::string(key) +
                      " must be " + std::string(want) + ", not " +
                      std::string(KindWords(node.type()));
    return Fail(Code::kInvalidArgument, std::move(msg));
  }

  // Nothing is converted: an integer or a date is an error even where its text would do. On
  // failure out is left untouched.
  Status String(const toml::node& node, std::string_view key, std::string* out) const {
    const toml::value<std::string>* v = node.as_string();
    if (v == nullptr) return TypeError(node, key, "a string");
    *out = v->get();
    return Ok();
  }

  // A table of string members; members not listed are ignored.
  Status Table(const toml::node& node, std::string_view key,
               std::initializer_list<std::pair<std::string_view, std::string*>> members) const {
    const toml::table* t = node.as_table();
    if (t == nullptr) return TypeError(node, key, "a table");
    for (auto&& [k, v] : *t) {
      for (const auto& [name, out] : members) {
        if (k.str() == name) KESH_TRY(String(v, std::string(key) + "." + std::string(name), out));
      }
    }
    return Ok();
  }

  // One agent's keys at the level of t; prefix names the level in errors.
  Status Entry(const toml::table& t, std::string_view prefix, AgentEntry* e) const {
    // With an empty prefix "owner" stays "owner"; with "agent" it becomes "agent.owner", so an
    // error shows which level the key was on.
    auto full = [&](std::string_view k) {
      return prefix.empty() ? std::string(k) : std::string(prefix) + "." + std::string(k);
    };
    const std::pair<std::string_view, std::string*> strings[] = {
        {"name", &e->name},         {"purpose", &e->purpose},
        {"kind", &e->kind},         {"split_from", &e->split_from},
        {"formerly", &e->formerly}, {"lineage_recorded", &e->lineage_recorded},
    };
    for (auto&& [k, v] : t) {
      const std::string_view key = k.str();
      bool done = false;
      for (const auto& [name, out] : strings) {
        if (key == name) {
          KESH_TRY(String(v, full(key), out));
          done = true;
        }
      }
      // What matches no branch below is passed over. At the root that includes agent and ignore,
      // which File reads itself; inside an [[agent]] entry an ignore key has no effect.
      if (done) continue;
      if (key == "owner") {
        KESH_TRY(Table(v, full(key),
                       {{"type", &e->owner.type}, {"id", &e->owner.id},
                        {"display", &e->owner.display}}));
      } else if (key == "charter") {
        KESH_TRY(Table(v, full(key), {{"ref", &e->charter.ref}, {"path", &e->charter.path}}));
      } else if (key == "wrapper") {
        KESH_TRY(Table(v, full(key),
                       {{"schedule", &e->wrapper.schedule},
                        {"next_wake_at", &e->wrapper.next_wake_at}}));
      } else if (key == "mission") {
        KESH_TRY(Table(v, full(key),
                       {{"cart", &e->mission.cart}, {"title", &e->mission.title},
                        {"from", &e->mission.from}}));
      }
    }
    return Ok();
  }

  // The root is decoded as an agent even when [[agent]] entries exist, so a wrongly typed
  // top-level key fails the file in either shape. Declared decides later whether top counts.
  Status File(const toml::table& root, AgentFile* file) const {
    KESH_TRY(Entry(root, "", &file->top));
    if (const toml::node* agents = root.get("agent")) {
      const toml::array* arr = agents->as_array();
      // A single [agent] table is refused here, while an inline array of tables passes, being the
      // same value to the parser.
      if (arr == nullptr) return TypeError(*agents, "agent", "an array of tables ([[agent]])");
      for (const toml::node& item : *arr) {
        const toml::table* t = item.as_table();
        if (t == nullptr) return TypeError(item, "agent", "an array of tables ([[agent]])");
        AgentEntry e;
        KESH_TRY(Entry(*t, "agent", &e));
        file->agents.push_back(std::move(e));
      }
    }
    if (const toml::node* ignore = root.get("ignore")) {
      const toml::array* arr = ignore->as_array();
      if (arr == nullptr) return TypeError(*ignore, "ignore", "a list of strings");
      for (const toml::node& item : *arr) {
        std::string name;
        // Names are kept as written, blanks included; DeclaredAndIgnored trims and lowers them.
        KESH_TRY(String(item, "ignore", &name));
        file->ignore.push_back(std::move(name));
      }
    }
    return Ok();
  }

 private:
  // A view, so the text it was built from must outlive the decoder; ParseText uses it within one
  // expression.
  std::string_view source_;
};

bool HasGitEntry(const std::string& dir) { return internal::GitEntryIn(dir) != internal::GitEntry::kNone; }

std::string Trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// Names, references and lineage are trimmed, but purpose, owner and wrapper texts pass as written.
// This may read the charter and mission files, so it costs more than copying fields.
Declaration MakeDeclaration(const AgentEntry& e, const std::string& config_path) {
  Declaration d;
  d.Name = Trimmed(e.name);
  d.Purpose = e.purpose;
  d.Kind = NormaliseKind(e.kind);
  d.SplitFrom = Trimmed(e.split_from);
  d.Formerly = Trimmed(e.formerly);
  d.LineageRecorded = Trimmed(e.lineage_recorded);
  d.OwnerType = OwnerTypeOf(e);
  d.OwnerID = e.owner.id;
  d.OwnerDisplay = e.owner.display;
  d.CharterRef = Trimmed(e.charter.ref);
  // The version hangs on the ref: an entry with only a charter path leaves both version and state
  // empty.
  if (!d.CharterRef.empty()) {
    CharterStamp stamp = CharterVersion(config_path, e);
    d.CharterVersion = std::move(stamp.version);
    d.CharterState = std::move(stamp.state);
  }
  d.WrapperSchedule = e.wrapper.schedule;
  d.WrapperNextWakeAt = e.wrapper.next_wake_at;
  d.DeclaredIn = config_path;
  d.MissionCart = Trimmed(e.mission.cart);
  d.MissionTitle = Trimmed(e.mission.title);
  d.MissionFrom = Trimmed(e.mission.from);
  if (!d.MissionFrom.empty()) d.MissionName = MissionNameFromFile(RepoOfConfig(config_path), d.MissionFrom);
  return d;
}

// Resolves links and dot segments; nullopt when the path cannot be resolved, as when part of it
// does not exist. Given a null buffer, realpath allocates the result with malloc, hence the free.
std::optional<std::string> RealPath(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return std::nullopt;
  std::string out(r);
  std::free(r);
  return out;
}

std::string OwnFile(const std::string& repo) { return path::Join(repo, ".kesh", "agent.toml"); }

// A map keyed by the name as written over the declared agents of repo's own
// file, with the values pick gives; nullopt when the file cannot be read or
// parsed.
std::optional<std::map<std::string, std::string>> OwnFileMap(
    const std::string& repo,
    const std::function<std::optional<std::string>(const AgentEntry&)>& pick) {
  Result<AgentFile> file = ParseFile(OwnFile(repo));
  if (!file) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const AgentEntry& e : Declared(*file)) {
    // When two entries share the same written name, the later one wins. Names are not trimmed or
    // lowered here, so "Foo" and "foo" stay two keys.
    if (std::optional<std::string> v = pick(e)) out.insert_or_assign(e.name, std::move(*v));
  }
  return out;
}

}  // namespace

// An owner with only an id or a display name is taken as a person. With neither the type stays
// empty, and a type that is given is returned unchanged.
std::string OwnerTypeOf(const AgentEntry& e) {
  if (e.owner.type.empty() && (!e.owner.id.empty() || !e.owner.display.empty())) return "person";
  return e.owner.type;
}

// The span points into file, so the file must outlive it and keep its agents vector unchanged.
// Once there is an [[agent]] entry the top-level name no longer counts. Entries may still have
// blank names, which callers have to skip.
std::span<const AgentEntry> Declared(const AgentFile& file) {
  if (!file.agents.empty()) return file.agents;
  if (!TrimSpace(file.top.name).empty()) return std::span<const AgentEntry>(&file.top, 1);
  return {};
}

// Visits candidates from dir upwards until visit returns false. With .git in /r and a start at
// /r/a/b, it tries /r/a/b, /r/a and /r, then stops.
void WalkConfigs(const std::string& dir, const std::function<bool(const std::string&)>& visit) {
  std::string home = platform::HomeDir();
  if (!home.empty()) home = path::Clean(home);
  std::string folder = dir;
  for (int i = 0; i < kMaxWalkFolders; ++i) {
    // The visit comes before the stop checks, so a file beside .git, in the home folder or at the
    // root still gets its turn.
    if (!visit(path::Join(folder, ".kesh", "agent.toml"))) return;
    if (HasGitEntry(folder)) return;
    std::string parent = path::Dir(folder);
    // The parent of the root is the root itself; without this check the loop would visit it again
    // until the folder limit.
    if (parent == folder) return;
    if (!home.empty() && path::Clean(folder) == home) return;
    folder = std::move(parent);
  }
}

// The nearest file that can be read settles the matter. If it does not parse or declares no agent
// the answer is nullopt, and no file further up is tried.
std::optional<GoverningFile> FindConfig(const std::string& cwd) {
  // Abs of an empty folder is the working folder; failing that, nothing governs.
  Result<std::string> abs = path::Abs(cwd);
  if (!abs && cwd.empty()) return std::nullopt;
  const std::string start = abs ? *abs : cwd;
  outputs::NotePrivateAccess(start, kPrivacyWhy);
  std::optional<GoverningFile> found;
  internal::WalkSeen* const seen = internal::t_walk;
  WalkConfigs(start, [&](const std::string& candidate) {
    // True keeps the climb going, so a remembered failure behaves just like a new one.
    if (seen != nullptr && seen->unreadable.contains(candidate)) return true;
    Result<std::string> text = ReadFileBounded(candidate, kMaxDeclarationsBytes);
    if (!text) {
      if (seen != nullptr) seen->unreadable.insert(candidate);
      return true;
    }
    Result<AgentFile> file = ParseText(*text, candidate);
    if (file && !Declared(*file).empty()) found = GoverningFile{std::move(*file), candidate};
    // Stops the climb whether or not found was set.
    return false;
  });
  return found;
}

// Without a governing file this gives dir's own path and false. False does not mean the path is
// free: a file that fails to parse or declares nobody may already be there.
std::pair<std::string, bool> ConfigPathFor(const std::string& dir) {
  if (std::optional<GoverningFile> g = FindConfig(dir)) return {std::move(g->path), true};
  Result<std::string> abs = path::Abs(dir);
  return {OwnFile(abs ? *abs : dir), false};
}

// toml++ throws on bad syntax, and the catch turns that into a Result. Type errors come from
// Decoder by the other route, with a line but no column.
Result<AgentFile> ParseText(std::string_view text, std::string_view source) {
  toml::table root;
  try {
    root = toml::parse(text, source);
  } catch (const toml::parse_error& err) {
    const toml::source_position pos = err.source().begin;
    return Fail(Code::kInvalidArgument,
                "hooks: " + std::string(source) + ": line " + std::to_string(pos.line) +
                    ", column " + std::to_string(pos.column) + ": " +
                    std::string(err.description()));
  }
  AgentFile file;
  KESH_TRY(Decoder(source).File(root, &file));
  return file;
}

Result<AgentFile> ParseFile(const std::string& path) {
  Result<std::string> text = ReadFileBounded(path, kMaxDeclarationsBytes);
  // Only read errors are wrapped here; messages from ParseText already start with "hooks: ".
  if (!text) return Fail(Wrap(std::move(text).error(), "hooks"));
  return ParseText(*text, path);
}

// An empty result covers no file, a file that does not parse and one with no named agent; use
// DeclaredNames where the error matters.
std::vector<Declaration> ReadDeclarations(const std::string& dir) {
  std::vector<Declaration> out;
  std::optional<GoverningFile> g = FindConfig(dir);
  if (!g) return out;
  for (const AgentEntry& e : Declared(g->file)) {
    if (TrimSpace(e.name).empty()) continue;
    out.push_back(MakeDeclaration(e, g->path));
  }
  return out;
}

// Duplicates and spellings that differ only in case are kept, in file order.
Result<std::vector<std::string>> DeclaredNames(const std::string& path) {
  KESH_ASSIGN_OR_RETURN(AgentFile file, ParseFile(path));
  std::vector<std::string> names;
  for (const AgentEntry& e : Declared(file)) {
    std::string name = Trimmed(e.name);
    if (!name.empty()) names.push_back(std::move(name));
  }
  return names;
}

Result<std::vector<NamedCharter>> NamedCharters(const std::string& path) {
  KESH_ASSIGN_OR_RETURN(AgentFile file, ParseFile(path));
  std::vector<NamedCharter> out;
  for (const AgentEntry& e : Declared(file)) {
    if (TrimSpace(e.name).empty()) continue;
    // The name goes out untrimmed and the charter may be empty; DeclaredAgent copes with both.
    out.push_back(NamedCharter{e.name, e.charter.path});
  }
  return out;
}

// An agent without a charter path is left out of the map. An empty map means the file was read and
// had none, while nullopt means it could not be read or parsed.
std::optional<std::map<std::string, std::string>> DeclaredCharters(const std::string& repo) {
  return OwnFileMap(repo, [](const AgentEntry& e) -> std::optional<std::string> {
    if (e.name.empty() || e.charter.path.empty()) return std::nullopt;
    return e.charter.path;
  });
}

std::optional<std::map<std::string, std::string>> DeclaredPurposes(const std::string& repo) {
  return OwnFileMap(repo, [](const AgentEntry& e) -> std::optional<std::string> {
    std::string purpose = Trimmed(e.purpose);
    if (e.name.empty() || purpose.empty()) return std::nullopt;
    return purpose;
  });
}

// A file that fails to read or parse gives two empty sets, the same as one that names nobody. Both
// sets hold NameKey forms, so look names up by that key.
DeclaredIgnored DeclaredAndIgnored(const std::string& repo) {
  DeclaredIgnored out;
  Result<AgentFile> file = ParseFile(OwnFile(repo));
  if (!file) return out;
  for (const AgentEntry& e : Declared(*file)) {
    if (std::string k = NameKey(e.name); !k.empty()) out.declared.insert(std::move(k));
  }
  for (const std::string& name : file->ignore) {
    if (std::string k = NameKey(name); !k.empty()) out.ignored.insert(std::move(k));
  }
  return out;
}

// " Scout " becomes "scout". Both sides of a comparison must pass through here for capitals and
// padding not to matter.
std::string NameKey(std::string_view name) { return ToLower(TrimSpace(name)); }

// Goes on after the first match in order to catch a clash. "Scout" followed by "scout" returns ok
// false with the clash sentence; "Scout" twice is one agent, which takes the first charter that is
// not empty.
DeclaredAgentHit DeclaredAgent(std::string_view file, std::span<const NamedCharter> decls,
                               std::string_view name) {
  const std::string key = NameKey(name);
  DeclaredAgentHit out;
  for (const NamedCharter& d : decls) {
    if (NameKey(d.Name) != key) continue;
    std::string spelling = Trimmed(d.Name);
    if (!out.ok) {
      out.hit = NamedCharter{std::move(spelling), d.Charter};
      out.ok = true;
    } else if (spelling != out.hit.Name) {
      return DeclaredAgentHit{{}, false, CaseClash(file, out.hit.Name, spelling)};
    } else if (out.hit.Charter.empty()) {
      out.hit.Charter = d.Charter;
    }
  }
  return out;
}

std::string CaseClash(std::string_view file, std::string_view a, std::string_view b) {
  return std::string(file) + " declares " + Quote(TrimSpace(a)) + " and " + Quote(TrimSpace(b)) +
         " — Kesh treats an agent's name the same in capitals and small letters, so these are "
         "one agent; keep one of them.";
}

// " Event-Woken " gives "event_woken", and a value already normalised comes back the same. An
// unknown kind gives an empty string, not an error.
std::string NormaliseKind(std::string_view kind) {
  const std::string k = ToLower(TrimSpace(kind));
  if (k == "panel-only" || k == "panel_only") return "panel_only";
  if (k == "event-woken" || k == "event_woken") return "event_woken";
  if (k == "conversational") return k;
  return {};
}

// Undoes OwnFile by dropping two levels: /r/.kesh/agent.toml gives /r.
std::string RepoOfConfig(const std::string& config_path) {
  return path::Dir(path::Dir(config_path));
}

CharterStamp CharterVersion(const std::string& config_path, const AgentEntry& entry) {
  std::string file = Trimmed(entry.charter.path);
  if (file.empty()) {
    std::string_view ref = TrimSpace(entry.charter.ref);
    // Without a path, the part after the last @ of the ref is used: "team@docs/r.md" gives
    // docs/r.md. A ref with no @, or with nothing after it, ends as "unavailable".
    if (ptrdiff_t at = LastIndex(ref, "@"); at >= 0) file = Trimmed(ref.substr(at + 1));
  }
  if (file.empty()) return {"", "unavailable"};
  // A relative path starts at the repository, not at the .kesh folder or the working folder.
  if (!HasPrefix(file, "/")) file = path::Join(RepoOfConfig(config_path), file);
  // The repository names this file: a FIFO or device there must not hang a
  // session's start, so only a bounded regular file is read.
  Result<std::string> bytes = ReadFileBounded(file, kMaxCharterBytes);
  if (!bytes) {
    // The error code separates the two states; any other read failure, not just an absent file,
    // reports "missing".
    if (HasCode(bytes.error(), Code::kInvalidArgument)) return {"", "unavailable"};
    return {"", "missing"};
  }
  // The version is the first seven hex digits of the content's SHA-256, so an edit shows up
  // without a commit.
  return {Sha256Hex(*bytes).substr(0, 7), "ok"};
}

std::string MissionNameFromFile(const std::string& repo, std::string_view rel) {
  const std::string_view r = TrimSpace(rel);
  if (r.empty()) return {};
  // An absolute path is allowed, but must pass the same containment check as a relative one.
  const std::string target = HasPrefix(r, "/") ? std::string(r) : path::Join(repo, r);
  // Containment is judged on resolved paths, so a link inside the repository
  // cannot lead the read outside it.
  std::optional<std::string> real_repo = RealPath(repo);
  // Both sides are resolved: if the repository itself were reached through a link, a resolved
  // target would not match its unresolved path.
  std::optional<std::string> real_target = RealPath(target);
  if (!real_repo || !real_target || !path::IsWithin(*real_target, *real_repo)) return {};
  Result<std::string> text = ReadFileBoundedNoFollow(*real_target, kMaxMissionFileBytes);
  if (!text) return {};
  return MissionNameFromText(*text);
}

// Looks for "mission:" lines in the front matter and in fenced blocks only; in ordinary prose the
// word is skipped. Differing values give an empty result, since neither can be preferred.
std::string MissionNameFromText(std::string_view text) {
  const std::vector<std::string> lines = Split(text, "\n");
  size_t i = 0;
  bool in_front = false;
  bool in_fence = false;
  while (i < lines.size() && TrimSpace(lines[i]).empty()) ++i;
  // Front matter counts only when "---" is the first line that is not blank. Stepping past that
  // line matters, as the loop would otherwise take it for the closing one.
  if (i < lines.size() && TrimSpace(lines[i]) == "---") {
    in_front = true;
    ++i;
  } else {
    i = 0;
  }
  std::string found;
  for (; i < lines.size(); ++i) {
    const std::string_view line = TrimSpace(lines[i]);
    if (in_front) {
      if (line == "---") {
        in_front = false;
        continue;
      }
    } else if (in_fence) {
      // Any line starting with three backticks closes the block, even one with a language after
      // them.
      if (HasPrefix(line, "```")) {
        in_fence = false;
        continue;
      }
    } else {
      if (HasPrefix(line, "```")) in_fence = true;
      continue;
    }
    if (!HasPrefix(line, "mission:")) continue;
    // The 8 is the length of "mission:". Spaces are trimmed before and after the quotes come off,
    // so mission: " Blue " gives Blue, and an empty pair of quotes counts as no value.
    const std::string_view value = TrimSpace(Trim(TrimSpace(line.substr(8)), "\"'"));
    if (value.empty()) continue;
    // The same value may be repeated, say in the front matter and in a block.
    if (found.empty()) {
      found = std::string(value);
    } else if (found != value) {
      return {};
    }
  }
  return found;
}

}  // namespace kesh::hooks
