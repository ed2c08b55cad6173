/*
 * Maps folders and declarations files of a linked git worktree onto the repository's main
 * checkout, and drops declarations the main copy no longer holds. LocateCheckout climbs to the
 * nearest .git entry and asks primary_of only when that entry is not a folder. StandingPass
 * remembers that answer and the names read per file, so functions that share one pass repeat no
 * lookup. Failures become unknown or empty answers, and a declaration of unknown standing is kept.
 */
#include "hooks/checkouts.h"

#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdlib>

#include "base/fs.h"
#include "base/path.h"
#include "base/strings.h"
#include "platform/dirs.h"

namespace kesh::hooks {
namespace {

// Looked at without following a link: a linked .git counts as a worktree's.
using internal::GitEntry;
using internal::GitEntryIn;

// realpath allocates the buffer when given null, so it is freed here after the copy. A path that
// does not exist is only cleaned, and links in its existing part stay unresolved.
std::string ResolvedOrClean(const std::string& p) {
  char* r = ::realpath(p.c_str(), nullptr);
  if (r == nullptr) return path::Clean(p);
  std::string out(r);
  std::free(r);
  return out;
}

bool Exists(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0;
}

void CollectConfigFolders(const std::string& dir, std::vector<std::string>* out) {
  // Recorded before listing, so a parent precedes its children and a folder that cannot be listed
  // still counts.
  if (Exists(path::Join(dir, ".kesh", "agent.toml"))) out->push_back(dir);
  Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dir);
  if (!entries) return;
  // Sorting per folder keeps a subtree together: a, a/x, a-b. Sorting whole paths would put a-b
  // before a/x, because '-' is less than '/'.
  std::sort(entries->begin(), entries->end(),
            [](const fs::DirEntry& a, const fs::DirEntry& b) { return a.name < b.name; });
  for (const fs::DirEntry& e : *entries) {
    // The entry's own type: a link to a folder is not entered.
    if (!e.dir) continue;
    if (e.name.starts_with(".") || e.name == "node_modules" || e.name == "testdata") continue;
    const std::string child = path::Join(dir, e.name);
    // Only children are tested, so the starting folder may itself hold a .git entry.
    if (GitEntryIn(child) != GitEntry::kNone) continue;
    CollectConfigFolders(child, out);
  }
}

}  // namespace

// With root /w and main /m, /w/sub/x has the relative path sub/x and becomes /m/sub/x. Nothing is
// looked up on disk, so the result need not exist.
std::string Checkout::InMain(const std::string& p) const {
  Result<std::string> rel = path::Rel(root, p);
  if (!rel) return main;
  return path::Join(main, *rel);
}

bool SamePath(const std::string& a, const std::string& b) {
  return ResolvedOrClean(a) == ResolvedOrClean(b);
}

Checkout LocateCheckout(const std::string& dir, const PrimaryOfFn& primary_of) {
  if (dir.empty() || dir[0] != '/') return {};
  std::string home = platform::HomeDir();
  if (!home.empty()) home = path::Clean(home);
  std::string folder = path::Clean(dir);
  GitEntry entry;
  // The .git test comes before the home test, so a home folder that is itself a checkout is still
  // found.
  while ((entry = GitEntryIn(folder)) == GitEntry::kNone) {
    const std::string parent = path::Dir(folder);
    if (parent == folder || folder == home) return Checkout{.known = true};
    folder = parent;
  }
  if (entry == GitEntry::kFolder) return Checkout{folder, folder, false, true};
  outputs::CheckoutResult primary = primary_of(folder);
  // The root is kept for the caller, but linked stays false, so ReadFrom returns the folder
  // unchanged.
  if (!primary.found) return Checkout{folder, "", false, false};
  // Compared with links resolved, since primary_of may spell the same folder differently.
  if (!SamePath(primary.path, folder)) return Checkout{folder, primary.path, true, true};
  return Checkout{folder, folder, false, true};
}

StandingPass::StandingPass() : StandingPass(outputs::PrimaryCheckout, DeclaredNames) {}

StandingPass::StandingPass(PrimaryOfFn primary_of, NamesInFn names_in)
    : primary_of_(std::move(primary_of)), names_in_(std::move(names_in)) {}

// The returned reference survives later calls, because std::map does not move its elements on
// insertion.
const Checkout& StandingPass::Locate(const std::string& dir) {
  auto it = checkouts_.find(dir);
  if (it == checkouts_.end()) it = checkouts_.emplace(dir, LocateCheckout(dir, primary_of_)).first;
  return it->second;
}

std::string StandingPass::ReadFrom(const std::string& cwd) {
  const Checkout& c = Locate(cwd);
  return c.linked ? c.InMain(cwd) : cwd;
}

const Result<std::vector<std::string>>& StandingPass::Names(const std::string& p) {
  auto it = names_.find(p);
  if (it == names_.end()) it = names_.emplace(p, names_in_(p)).first;
  return it->second;
}

Standing StandingPass::Stands(const std::string& declared_in, const std::string& name) {
  const Checkout c = Locate(path::Dir(declared_in));
  if (!c.known) return {};
  if (!c.linked) return {.stands = true, .known = true};
  const Result<std::vector<std::string>>& names = Names(c.InMain(declared_in));
  if (!names) {
    // A missing main copy proves the name is not declared there. Any other error proves nothing,
    // so known is false and StandingDeclarations keeps the declaration.
    return {.stands = false, .known = HasCode(names.error(), Code::kNotFound), .main_root = c.main};
  }
  const std::string_view want = TrimSpace(name);
  const bool found = std::find(names->begin(), names->end(), want) != names->end();
  return {.stands = found, .known = true, .main_root = c.main};
}

StandingResult StandingDeclarations(const std::vector<Declaration>& ds, const std::string& name) {
  StandingPass pass;
  return StandingDeclarations(pass, ds, name);
}

StandingResult StandingDeclarations(StandingPass& pass, const std::vector<Declaration>& ds,
                                    const std::string& name) {
  const std::string_view want = TrimSpace(name);
  StandingResult out;
  for (const Declaration& d : ds) {
    Standing s = pass.Stands(d.DeclaredIn, d.Name);
    if (s.known && !s.stands) {
      if (TrimSpace(d.Name) == want) out.main_root = s.main_root;
      continue;
    }
    Declaration kept = d;
    // Both hold only for a name found through a linked worktree; an unknown one has stands false
    // and keeps its DeclaredIn.
    if (s.stands && !s.main_root.empty()) {
      kept.DeclaredIn = pass.Locate(path::Dir(d.DeclaredIn)).InMain(d.DeclaredIn);
    }
    out.keep.push_back(std::move(kept));
  }
  return out;
}

Governing RepositoryConfigs(const std::string& cwd) {
  StandingPass pass;
  return RepositoryConfigs(pass, cwd);
}

Governing RepositoryConfigs(StandingPass& pass, const std::string& cwd) {
  Result<std::string> abs = path::Abs(cwd);
  const std::string folder = abs ? *abs : cwd;
  const Checkout c = pass.Locate(folder);
  Governing out;
  out.InCheckout = !c.root.empty();
  const std::string start = c.linked ? c.InMain(folder) : folder;
  WalkConfigs(start, [&](const std::string& candidate) {
    if (!Exists(candidate)) return true;
    // Dir twice strips the file name and then .kesh: /m/sub/.kesh/agent.toml governs /m/sub.
    ConfigAt at{candidate, path::Dir(path::Dir(candidate))};
    if (c.linked) {
      // The inverse of InMain: with main /m and root /w, /m/sub becomes /w/sub, while Path stays
      // in the main checkout.
      if (Result<std::string> rel = path::Rel(c.main, at.Dir)) at.Dir = path::Join(c.root, *rel);
    }
    out.Files.push_back(std::move(at));
    return true;
  });
  return out;
}

std::vector<std::string> ConfigFolders(const std::string& root) {
  const std::string clean = path::Clean(root);
  // The trailing slash lets a root that is a link to a folder be entered.
  const std::string start = clean == "/" ? clean : clean + "/";
  std::vector<std::string> out;
  struct stat st;
  if (::stat(start.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return out;
  CollectConfigFolders(clean, &out);
  return out;
}

Result<std::vector<Declaration>> ReadDeclarationsFile(const std::string& p) {
  // ReadDeclarations returns a plain list, so a missing or malformed file has to be reported from
  // here.
  KESH_TRY(ParseFile(p));
  return ReadDeclarations(RepoOfConfig(p));
}

}  // namespace kesh::hooks
