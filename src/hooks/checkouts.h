#pragma once
// Declarations files across the checkouts of one repository: in which
// checkout a folder lies and what the same folder is in the main checkout,
// which files govern a folder (read from the main checkout), which
// declarations still stand in the main checkout's copy, and which folders
// under a root hold a declarations file. Nothing here fails outward: what
// cannot be found lowers an answer to "not known" or "not found".
//
// A StandingPass is used by one thread and dropped after one task; the free
// functions are safe for concurrent use.

#include <functional>
#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "hooks/declarations.h"
#include "repos/repo_evidence.h"

namespace kesh::hooks {

// Where a folder lies. A folder outside any repository is known, with empty
// root and main.
struct Checkout {
  std::string root;     // top of the checkout holding the folder
  std::string main;     // top of the repository's main checkout
  bool linked = false;  // in a linked worktree whose main checkout is elsewhere
  bool known = false;

  // path relative to root, joined to main; main itself when the relative
  // path cannot be computed.
  std::string InMain(const std::string& path) const;
};

using PrimaryOfFn = std::function<outputs::CheckoutResult(const std::string& folder)>;
using NamesInFn = std::function<Result<std::vector<std::string>>(const std::string& path)>;

// Walks up from dir (absolute) to the nearest folder holding a .git entry,
// looked at without following links, stopping at the root or the home
// folder. A .git file or link is a linked worktree when primary_of names
// another folder as the main checkout; not known when it names none.
Checkout LocateCheckout(const std::string& dir, const PrimaryOfFn& primary_of);

// Equal once links are resolved (a path that cannot be resolved is cleaned).
bool SamePath(const std::string& a, const std::string& b);

struct Standing {
  bool stands = false;
  bool known = false;
  std::string main_root;  // the main checkout, when the file was read in a worktree
};

// One pass over many declarations: each folder is located, and each file's
// names read, at most once.
class StandingPass {
 public:
  // PrimaryCheckout and DeclaredNames.
  StandingPass();
  StandingPass(PrimaryOfFn primary_of, NamesInFn names_in);

  // LocateCheckout of dir, remembered under dir exactly as passed.
  const Checkout& Locate(const std::string& dir);
  std::string CheckoutRoot(const std::string& dir) { return Locate(dir).root; }
  // The same folder in the main checkout when cwd lies in a linked
  // worktree, otherwise cwd.
  std::string ReadFrom(const std::string& cwd);
  // names_in(path), remembered with its error.
  const Result<std::vector<std::string>>& Names(const std::string& path);
  // Whether name (trimmed, compared byte for byte) is still declared in the
  // main checkout's copy of declared_in.
  Standing Stands(const std::string& declared_in, const std::string& name);

 private:
  PrimaryOfFn primary_of_;
  NamesInFn names_in_;
  std::map<std::string, Result<std::vector<std::string>>> names_;
  std::map<std::string, Checkout> checkouts_;
};

struct StandingResult {
  std::vector<Declaration> keep;
  // The main checkout, when the declaration named by the caller was dropped.
  std::string main_root;
};

// The declarations that stand, in order; one read in a worktree has its
// DeclaredIn moved to the main checkout's copy. A declaration whose standing
// cannot be known is kept as read.
StandingResult StandingDeclarations(const std::vector<Declaration>& ds, const std::string& name);
StandingResult StandingDeclarations(StandingPass& pass, const std::vector<Declaration>& ds,
                                    const std::string& name);

struct ConfigAt {
  std::string Path;  // the file, in the main checkout
  std::string Dir;   // the folder it governs, in the caller's checkout
};

struct Governing {
  std::vector<ConfigAt> Files;  // nearest folder first
  bool InCheckout = false;
};

// Every declarations file from cwd up to the repository's top, read from the
// main checkout.
Governing RepositoryConfigs(const std::string& cwd);
Governing RepositoryConfigs(StandingPass& pass, const std::string& cwd);

// Every folder under root (root included) holding .kesh/agent.toml, depth
// first in lexical order. Links below root are not followed; folders named
// with a leading dot, node_modules, testdata and nested checkouts are
// skipped with everything below them.
std::vector<std::string> ConfigFolders(const std::string& root);

// The declarations of one declarations file: the file must parse, then the
// declarations governing the folder two levels above it.
[[nodiscard]] Result<std::vector<Declaration>> ReadDeclarationsFile(const std::string& path);

}  // namespace kesh::hooks
