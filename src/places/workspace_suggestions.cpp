/*
 * Turns teams and editor workspace files into suggestions and filters them against the stored
 * workspaces. ScanWorkspaces drives the whole path: it loads the store, maps the roots to
 * repository ids, gathers evidence from both sources and then drops what is dismissed or already
 * kept. Both sources reduce their members to distinct repository keys before they ask for at least
 * two. A folder or editor file that cannot be read simply adds nothing; only a failure to load the
 * store is reported.
 */
#include "places/workspace_suggestions.h"

#include <algorithm>
#include <set>

#include "base/fs.h"
#include "base/hash.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strings.h"
#include "repos/keep_out.h"
#include "work/core/repository.h"
#include "workbridge/repository_index.h"

namespace kesh::places {

namespace {

constexpr std::string_view kEnding = ".code-workspace";
// Editor workspace files are small; a larger one is not read at all.
constexpr size_t kMaxEditorFile = 4 << 20;

struct EditorFolder {
  std::string path;
};
KESH_JSON_RECORD(EditorFolder, KESH_F(path, "path"));
struct EditorFile {
  std::vector<EditorFolder> folders;
};
KESH_JSON_RECORD(EditorFile, KESH_F(folders, "folders"));

wire::WorkspaceSuggestion Suggestion(std::string id, std::string evidence, std::string name,
                                     std::string sentence, const std::vector<std::string>& ids) {
  wire::WorkspaceSuggestion s{std::move(id), std::move(evidence), std::move(name),
                              std::move(sentence), {}};
  for (const std::string& m : ids) s.repositories.push_back(wire::WorkspaceRepository{.id = m});
  return s;
}

std::string Members(size_t n) {
  return CountWord(static_cast<long long>(n), "repository", "repositories");
}

// Copies the bytes of in, handing each byte outside a string to outside,
// which returns how many bytes it consumed (0: copy this byte as it is).
template <class Outside>
std::string Tracked(std::string_view in, Outside outside) {
  std::string out;
  out.reserve(in.size());
  bool in_string = false;
  bool escaped = false;
  for (size_t i = 0; i < in.size();) {
    const char c = in[i];
    if (in_string) {
      out.push_back(c);
      // An escaped byte never ends the string. In "a\"b" the inner quote only clears the flag; in
      // "a\\" the second backslash clears it, so the quote after it does close the string.
      if (escaped) {
        escaped = false;
      } else if (c == '\\') {
        escaped = true;
      } else if (c == '"') {
        in_string = false;
      }
      ++i;
      continue;
    }
    if (c == '"') {
      in_string = true;
      out.push_back(c);
      ++i;
      continue;
    }
    const size_t used = outside(in, i, out);
    if (used == 0) {
      out.push_back(c);
      ++i;
    } else {
      // The consumed bytes are skipped without being copied, which is how comments and commas
      // disappear.
      i += used;
    }
  }
  return out;
}

}  // namespace

bool SuggestionInputs::HaveExactly(const std::vector<std::string>& ids) const {
  // With no store nothing counts as kept.
  if (!File) return false;
  const Keys want = KeySet(ids);
  for (const workspaces::Workspace& w : File->Workspaces) {
    // Borrowed keys: a member id can be a million bytes long.
    work::KeyViews have;
    for (const std::string& id : w.Repositories) have.Add(id);
    // Equal size and every wanted key present together mean equal sets. Without the size test a
    // workspace with extra repositories would match too.
    if (have.Keys().size() == want.size() &&
        std::all_of(want.begin(), want.end(), [&have](const std::string& k) {
          return have.Contains(k);
        })) {
      return true;
    }
  }
  return false;
}

std::vector<wire::WorkspaceSuggestion> WorkspaceEvidence(const SuggestionInputs& in) {
  std::vector<wire::WorkspaceSuggestion> out = TeamSuggestions(in);
  for (wire::WorkspaceSuggestion& s : EditorFileSuggestions(in)) out.push_back(std::move(s));
  return out;
}

std::vector<wire::WorkspaceSuggestion> TeamSuggestions(const SuggestionInputs& in) {
  std::vector<wire::WorkspaceSuggestion> out;
  for (const WorkspaceTeamDef& t : in.Teams) {
    // Members are counted after duplicates go, so a team that lists one repository in two
    // spellings has one member and is dropped.
    const std::vector<std::string> members = DedupeByKey(t.Repositories);
    if (members.size() < 2) continue;
    out.push_back(Suggestion(SuggestionID("team", t.ID, members), "team", t.Name,
                             "Your team " + t.Name + " shares " + Members(members.size()) + ".",
                             members));
  }
  return out;
}

std::vector<wire::WorkspaceSuggestion> EditorFileSuggestions(const SuggestionInputs& in) {
  std::vector<wire::WorkspaceSuggestion> out;
  if (!in.Resolve) return out;
  std::set<std::string> listed;
  std::vector<std::string> files;
  for (const auto& [id, root] : in.Roots) {
    if (TrimSpace(root).empty()) continue;
    // Looking in the parent finds a file that lies beside several checkouts. Such checkouts share
    // that parent, so listed keeps it from being read once for each of them.
    for (const std::string& folder : {root, path::Dir(root)}) {
      // A privacy-protected folder is never listed, so the scan asks for no access.
      if (!listed.insert(folder).second || outputs::KeepOut(folder)) continue;
      for (std::string& f : EditorFilesIn(folder)) files.push_back(std::move(f));
    }
  }
  // Sorting by full path makes the order of suggestions independent of the order in which folders
  // were listed.
  std::sort(files.begin(), files.end());
  for (const std::string& file : files) {
    const std::vector<std::string> members = EditorFileMembers(file, in.Resolve);
    if (members.size() < 2) continue;
    const std::string base = path::Base(file);
    std::string name = base;
    // A file named just ".code-workspace" passes this test and gets an empty name.
    if (base.size() >= kEnding.size() && base.ends_with(kEnding)) {
      name.resize(base.size() - kEnding.size());
    }
    out.push_back(Suggestion(SuggestionID("editor_file", file, members), "editor_file",
                             std::move(name), base + " groups " + Members(members.size()) + ".",
                             members));
  }
  return out;
}

std::vector<std::string> EditorFilesIn(const std::string& folder) {
  std::vector<std::string> out;
  Result<std::vector<fs::DirEntry>> entries = fs::Real().List(folder);
  if (!entries) return out;
  for (const fs::DirEntry& e : *entries) {
    // A folder whose name has the ending is not an editor file.
    if (e.dir || !e.name.ends_with(kEnding)) continue;
    out.push_back(path::Join(folder, e.name));
  }
  return out;
}

std::vector<std::string> EditorFileMembers(const std::string& file, const ResolveIDFn& resolve) {
  std::vector<std::string> out;
  if (!resolve) return out;
  Result<std::string> bytes = fs::Real().Read(file, kMaxEditorFile);
  if (!bytes) return out;
  EditorFile decoded;
  // Editor files may hold comments and trailing commas, which are removed before decoding. Text
  // that still does not decode gives no members.
  if (!json::DecodeInto(StripJSONC(*bytes), decoded)) return out;
  const std::string dir = path::Dir(file);
  Keys met;
  for (const EditorFolder& f : decoded.folders) {
    std::string p(TrimSpace(f.path));
    if (p.empty()) continue;
    // Relative paths count from the editor file's own folder. "~" has no special meaning: "~/app"
    // in a file under /h/src becomes /h/src/~/app.
    if (!p.starts_with('/')) p = path::Clean(path::Join(dir, p));
    std::string id = resolve(p);
    std::string key = work::RepositoryKey(id);
    // Folders that resolve to no repository, and further folders of one already met, are passed
    // over; the first keeps its place in the order.
    if (key.empty() || !met.insert(std::move(key)).second) continue;
    out.push_back(std::move(id));
  }
  return out;
}

std::string StripJSONC(std::string_view in) {
  std::string out = Tracked(in, [](std::string_view s, size_t i, std::string&) -> size_t {
    if (s[i] != '/' || i + 1 >= s.size()) return 0;
    if (s[i + 1] == '/') {
      const size_t nl = s.find('\n', i + 2);
      // An unclosed comment, here or below, swallows the rest of the text.
      return nl == std::string_view::npos ? s.size() - i : nl - i;  // the line feed stays
    }
    if (s[i + 1] == '*') {
      const size_t end = s.find("*/", i + 2);
      return end == std::string_view::npos ? s.size() - i : end + 2 - i;
    }
    return 0;
  });
  return StripTrailingCommas(out);
}

std::string StripTrailingCommas(std::string_view in) {
  return Tracked(in, [](std::string_view s, size_t i, std::string&) -> size_t {
    if (s[i] != ',') return 0;
    const size_t next = s.find_first_not_of(" \t\r\n", i + 1);
    // Only the comma is consumed; the white space after it is copied as usual.
    if (next != std::string_view::npos && (s[next] == '}' || s[next] == ']')) return 1;
    return 0;
  });
}

std::string ShortHash(std::string_view text) {
  const Sha256Digest d = Sha256(text);
  return HexEncode(std::span<const uint8_t>(d.data(), 3));
}

std::string SuggestionID(std::string_view evidence, std::string_view source,
                         const std::vector<std::string>& members) {
  std::vector<std::string> keys;
  for (const std::string& m : members) {
    std::string key = work::RepositoryKey(m);
    if (!key.empty()) keys.push_back(std::move(key));
  }
  // Sorted keys make the id the same for any order or spelling of the members. A repeated key
  // would change the hash, but the callers above pass lists that hold each key once.
  std::sort(keys.begin(), keys.end());
  const Sha256Digest d = Sha256(Join(keys, "\n"));
  return "sg:" + std::string(evidence) + ":" + ShortHash(source) + ":" +
         HexEncode(std::span<const uint8_t>(d.data(), 2));
}

std::vector<std::string> DedupeByKey(const std::vector<std::string>& ids) {
  std::vector<std::string> out;
  Keys met;
  for (const std::string& id : ids) {
    std::string key = work::RepositoryKey(id);
    // The test for an empty key comes first, since the insert moves the key away.
    if (key.empty() || !met.insert(std::move(key)).second) continue;
    out.push_back(id);
  }
  return out;
}

std::vector<wire::WorkspaceSuggestion> StillWorthSuggesting(
    const std::vector<wire::WorkspaceSuggestion>& suggestions, const workspaces::Store& file) {
  SuggestionInputs in;
  // The pointer has no owner, yet it is not null, so HaveExactly sees a store. It is valid only
  // while file lives, which holds because in ends with this function.
  in.File = std::shared_ptr<const workspaces::Store>(std::shared_ptr<void>(), &file);  // a view
  std::vector<wire::WorkspaceSuggestion> out;
  for (const wire::WorkspaceSuggestion& s : suggestions) {
    // A dismissal holds for one id. When the source or the set of members changes, the id changes
    // as well and the suggestion can appear again.
    const bool dismissed =
        std::any_of(file.Dismissed.begin(), file.Dismissed.end(),
                    [&s](const workspaces::Dismissed& d) { return d.ID == s.id; });
    if (dismissed) continue;
    std::vector<std::string> ids;
    for (const wire::WorkspaceRepository& r : s.repositories) ids.push_back(r.id);
    if (in.HaveExactly(ids)) continue;
    out.push_back(s);
  }
  return out;
}

WorkspaceScan ScanWorkspaces(const std::string& state_dir, const std::vector<std::string>& roots,
                             const std::vector<WorkspaceTeamDef>& teams,
                             const ResolveIDFn& resolve) {
  WorkspaceScan out;
  Result<std::shared_ptr<const workspaces::Store>> file = workspaces::LoadCached(state_dir);
  if (!file) {
    // On a read error the scan stops before it looks at any folder, and callers still get a store
    // they can dereference.
    out.File = std::make_shared<const workspaces::Store>(workspaces::Store{.Version = 1});
    out.Err = file.error();
    return out;
  }
  SuggestionInputs in;
  in.Resolve = resolve ? resolve : ResolveIDFn(workbridge::RepositoryIDOf);
  for (const std::string& root : roots) {
    std::string id = in.Resolve(root);
    if (work::RepositoryKey(id).empty()) continue;
    // try_emplace keeps the first root given for a repository, so a second checkout of it is not
    // searched on its own account.
    in.Roots.try_emplace(std::move(id), root);
  }
  in.Teams = teams;
  // Shared, not copied: the file can hold many megabytes of ids.
  in.File = *file ? *file : std::make_shared<const workspaces::Store>();
  out.Evidence = WorkspaceEvidence(in);
  out.Suggestions = StillWorthSuggesting(out.Evidence, *in.File);
  // This move comes last because the filter above still reads the store through in.
  out.File = std::move(in.File);
  return out;
}

}  // namespace kesh::places
