/*
 * Logs a notice, once for each pair of path and reason, when a path lies in a folder that the
 * installed check names. The check starts out empty, which ends the call before any path work is
 * done.
 */
#include "repos/repo_evidence.h"

#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "base/log.h"
#include "base/path.h"

namespace kesh::outputs {
namespace {

struct Noted {
  std::mutex mu;
  std::set<std::pair<std::string, std::string>> pairs;  // guarded by mu
};

// Never destroyed, so it stays usable while other statics are torn down at exit.
Noted& NotedPairs() {
  static Noted* noted = new Noted();
  return *noted;
}

}  // namespace

ProtectedFolderFn& ProtectedFolderCheck() {
  // No folder on this platform asks the owner before it may be read.
  static ProtectedFolderFn* check = new ProtectedFolderFn();
  return *check;
}

void NotePrivateAccess(std::string_view path, std::string_view why) {
  if (!ProtectedFolderCheck()) return;
  Result<std::string> abs = path::Abs(path);
  std::string clean = abs ? *abs : path::Clean(path);
  std::string folder = ProtectedFolderCheck()(clean);
  if (folder.empty()) return;
  Noted& noted = NotedPairs();
  {
    std::lock_guard lock(noted.mu);
    // The insert both tests and records the pair, so of several threads with the same pair just
    // one logs.
    if (!noted.pairs.emplace(clean, std::string(why)).second) return;
  }
  std::string line = "kesh: reading " + clean + " — " + std::string(why) +
                     ". That is inside your " + folder +
                     " folder, so the system will ask you for access to " + folder + ".\n";
  kesh::Log(line);
}

}  // namespace kesh::outputs
