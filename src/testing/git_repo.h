#pragma once
// Real git repositories for tests: runs the system's git in an isolated
// environment (no global or system configuration, a fixed identity) so the
// machine's own settings cannot change what a test sees.

#include <string>
#include <vector>

namespace kesh::testing {

// Runs `git <args>` in dir and returns its standard output; throws
// std::runtime_error (failing the test) when git does not exit with 0.
std::string Git(const std::string& dir, const std::vector<std::string>& args);
// The same with extra "NAME=value" entries in git's environment (such as
// GIT_COMMITTER_DATE).
std::string Git(const std::string& dir, const std::vector<std::string>& args,
                const std::vector<std::string>& extra_env);

// Creates dir (with parents) as a repository on branch main holding one
// empty commit.
void InitRepo(const std::string& dir);

// Makes repo (a checkout made by InitRepo) name, in its .git/config and
// .gitattributes, every program a checkout's configuration can make git
// start: filters (clean, smudge, process), external diff, a diff driver's
// command and textconv, hooks (in .git/hooks and in a core.hooksPath
// folder), the file-system monitor, pagers, editors, credential helper,
// askpass, ssh command, upload-pack, signature program. Each is a script in
// scripts (a folder outside the checkout) that appends its kind to marks and
// fails. The tracked files a.txt and b.dat are routed to the filters and
// left with a new modification time, so a status hashes them again.
void PlantConfiguredPrograms(const std::string& repo, const std::string& scripts, const std::string& marks);

// Makes repo (a checkout made by InitRepo) a partial clone missing the tree
// of a new commit, whose promisor remotes are a program (ext::) and a local
// path with its own upload-pack, both allowed by the checkout's protocol
// settings: a git that reads the tree (a status, a log with file names)
// fetches it lazily, starting scripts in scripts that append "lazy-ext" or
// "lazy-upload-pack" to marks.
void PlantLazyFetch(const std::string& repo, const std::string& scripts, const std::string& marks);

}  // namespace kesh::testing
