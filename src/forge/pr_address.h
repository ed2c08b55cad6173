#pragma once
// Pull-request addresses and GitHub repository ids in the one form the
// whole system compares by, pull-request numbers, and the address of a bare
// number in a checkout. The pure functions are safe from any thread;
// PRURLFor and ResolveRef read the checkout's origin remote through
// OriginRemote and look for a file through StatFile.

#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/fs.h"
#include "repos/git_queries.h"

namespace kesh::outputs {

// "https://github.com/<owner>/<name>/pull/<n>" in lower case with the number
// without leading zeros, from an https address on GitHub with exactly those
// four path parts; empty for anything else (http, "pulls", 0, a port, user
// information, a further path part, an owner or name "." or "..").
std::string CanonicalPRURL(std::string_view raw);

// "remote:github.com/<owner>/<name>" of a pull-request address; empty when
// it has no canonical form.
std::string PRRepositoryID(std::string_view raw);

struct GitHubRepo {
  std::string owner;
  std::string repo;
  bool ok = false;
};
// Owner and name of a GitHub repository id, as spelled; not ok unless the
// id is "remote:github.com/" and two plain parts.
GitHubRepo GitHubRepository(std::string_view id);

// The digits of a bare number, optionally after one "#"; leading zeros
// kept; empty when it is anything else.
std::string BarePRNumber(std::string_view ref);
// The number at the end of an http(s) address; empty otherwise.
std::string PRNumberOfURL(std::string_view ref);
// "<owner>/<name>" of a GitHub origin remote (ssh, https or ssh://), as
// spelled; empty for other hosts.
std::string GitHubSlug(std::string_view remote);

// The folder's origin remote address, trimmed; empty when git fails. The
// default runs `git remote get-url origin` in the folder; tests replace it.
using OriginRemoteFn = std::function<std::string(const std::string& folder)>;
OriginRemoteFn& OriginRemote();
// The status call of the file look-ups; tests replace it.
using StatFileFn = std::function<Result<fs::FileInfo>(const std::string& path)>;
StatFileFn& StatFile();

// The GitHub address of pull request <ref> in folder's repository when ref
// is a bare number and the origin is on GitHub; empty otherwise.
std::string PRURLFor(const std::string& folder, std::string_view ref);

// The reference as an agent announced it, resolved against folder: a bare
// number with no file of that name in the folder becomes its pull request's
// address (normalised) when the origin is on GitHub; anything else is
// Resolve(folder, ref).
std::string ResolveRef(const std::string& folder, std::string_view ref);

}  // namespace kesh::outputs
