/*
 * Joins fixed folder names onto one root without touching the disk, so a writer and a reader given
 * the same root agree on where each store lies.
 */
#include "statefixture/layout.h"

#include "base/path.h"

namespace kesh::statefixture {

Layout Of(const std::string& root) {
  Layout l;
  l.Root = path::Clean(root);
  l.StateDir = path::Join(root, "state");
  l.ClaudeProjects = path::Join(root, "claude", "projects");
  l.CodexSessions = path::Join(root, "codex", "sessions");
  l.CodexIndex = path::Join(root, "codex", "session_index.jsonl");
  l.ClaudeJSON = path::Join(root, "home", ".claude.json");
  l.Home = path::Join(root, "home");
  l.Repos = path::Join(root, "repos");
  return l;
}

}  // namespace kesh::statefixture
