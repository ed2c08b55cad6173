/*
 * Works out the PATH a daemon is to run with and keeps it as one small JSON file in the state
 * folder. DaemonPathNote filters a captured PATH, fills it up with the standard folders and words
 * a note about what it left out. WriteDaemonEnv stores such a value, ReadDaemonEnvPath gets it
 * back, and DaemonEnvSHA digests the stored bytes so that a change can be noticed. Nothing is held
 * in memory between calls.
 */
#include "integrate/daemon_env.h"

#include <fmt/format.h>

#include <algorithm>
#include <vector>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_read.h"
#include "base/strings.h"

namespace kesh::integrate {

namespace {

constexpr size_t kMaxEnvFile = 1 << 20;

std::vector<std::string> StandardFolders(std::string_view home) {
  std::vector<std::string> f;
  // A missing or relative home adds no folder. Trailing slashes go first, so "/home/x/" gives
  // "/home/x/.local/bin".
  if (!home.empty() && home.front() == '/') f.push_back(std::string(TrimRight(home, "/")) + "/.local/bin");
  for (const char* d : {"/usr/local/bin", "/usr/bin", "/bin", "/usr/local/sbin", "/usr/sbin", "/sbin"})
    f.emplace_back(d);
  return f;
}

std::string EnvPath(const std::string& state_dir) {
  return state_dir + "/" + std::string(kDaemonEnvFile);
}

}  // namespace

std::string StandardPath(std::string_view home) { return Join(StandardFolders(home), ":"); }

bool TemporaryEntry(std::string_view entry, std::string_view tmp_root) {
  if (entry.empty()) return false;
  if (Contains(entry, "cmux-cli-shims")) return true;
  if (tmp_root.empty()) return false;
  // macOS reaches its temporary folders both with and without "/private", so a PATH may carry
  // either spelling. "/tmp" is tried as "/tmp" and "/private/tmp", and "/private/tmp" also as
  // "/tmp".
  const std::string candidates[] = {std::string(tmp_root), "/private" + std::string(tmp_root),
                                    std::string(TrimPrefix(tmp_root, "/private"))};
  for (const std::string& c : candidates) {
    std::string_view root = TrimSuffix(c, "/");
    // An empty root would match every absolute entry in the check further down.
    if (root.empty() || root == "/") continue;
    if (entry == root) return true;
    // The slash test keeps neighbours apart: with root "/tmp", "/tmp/a" is inside but "/tmpfoo" is
    // not.
    if (entry.size() > root.size() && HasPrefix(entry, root) && entry[root.size()] == '/') return true;
  }
  return false;
}

PathNote DaemonPathNote(std::string_view current, std::string_view home,
                        std::string_view tmp_root) {
  std::string root = tmp_root.empty() ? "/tmp" : std::string(tmp_root);
  if (root.size() > 1 && root.back() == '/') root.pop_back();
  std::vector<std::string> kept;
  std::vector<std::string> relative;
  int temporary = 0;
  for (const std::string& e : Split(current, ":")) {
    // By POSIX an empty entry means the working folder, so it is dropped like a relative one,
    // though without a note.
    if (e.empty() || std::ranges::find(kept, e) != kept.end()) continue;
    if (TemporaryEntry(e, root)) {
      ++temporary;
      continue;
    }
    // A relative folder would make every lookup depend on the daemon's
    // working folder.
    if (e.front() != '/') {
      if (std::ranges::find(relative, e) == relative.end()) relative.push_back(e);
      continue;
    }
    kept.push_back(e);
  }
  // Appended last, so captured folders win a lookup. With no home, "/opt/bin:/usr/bin" becomes
  // "/opt/bin:/usr/bin:/usr/local/bin:/bin:/usr/local/sbin:/usr/sbin:/sbin".
  for (const std::string& s : StandardFolders(home))
    if (std::ranges::find(kept, s) == kept.end()) kept.push_back(s);
  PathNote out{Join(kept, ":"), ""};
  if (temporary > 0)
    out.note = fmt::format(
        "PATH captured without {} temporary shim {} — they exist only inside the shell that "
        "installed this and would make the daemon look for `claude` and `gh` in a directory "
        "that is already gone",
        temporary, temporary == 1 ? "directory" : "directories");
  if (!relative.empty()) {
    if (!out.note.empty()) out.note += "; ";
    out.note += fmt::format(
        "PATH captured without the relative {} {} — the daemon's lookups of git, claude and "
        "codex must not depend on its working folder",
        relative.size() == 1 ? "entry" : "entries", Join(relative, ", "));
  }
  return out;
}

Status WriteStateFile(const std::string& folder, std::string_view name, std::string_view bytes) {
  if (Status s = MkdirAll(folder, 0755); !s) return s;
  return atomicfile::Write(folder + "/" + std::string(name), bytes, 0644);
}

Status WriteDaemonEnv(const std::string& state_dir, std::string_view path) {
  if (TrimSpace(path).empty())
    return Fail(Code::kInvalidArgument,
                "refusing to write an empty PATH: a daemon given no PATH can start nothing");
  std::string text = "{\"PATH\":";
  json::AppendString(text, path);
  text += "}\n";
  return WriteStateFile(state_dir, kDaemonEnvFile, text);
}

Result<std::string> ReadDaemonEnvPath(const std::string& state_dir) {
  Result<std::string> bytes = ReadFileBounded(EnvPath(state_dir), kMaxEnvFile);
  if (!bytes) return Fail(std::move(bytes).error());
  Result<json::Document> doc = json::Document::Parse(*bytes);
  if (!doc)
    return Fail(Wrap(std::move(doc).error(), fmt::format("{} is not readable JSON", kDaemonEnvFile)));
  std::optional<std::string_view> p = doc->root().Get("PATH").String();
  if (!p || TrimSpace(*p).empty())
    return Fail(Code::kInvalidArgument, fmt::format("{} names no PATH", kDaemonEnvFile));
  // Copied because the view must not outlive the parsed document.
  return std::string(*p);
}

std::string DaemonEnvSHA(const std::string& state_dir) {
  Result<std::string> bytes = ReadFileBounded(EnvPath(state_dir), kMaxEnvFile);
  // The raw bytes are hashed without parsing, so a malformed file still has a digest. An empty
  // string means that the file could not be read.
  return bytes ? Sha256Hex(*bytes) : std::string();
}

}  // namespace kesh::integrate
