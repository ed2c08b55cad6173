#include "repos/git_queries.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <mutex>
#include <unordered_map>

#include "base/path.h"
#include "base/strings.h"
#include "base/time.h"
#include "gitkey/gitkey.h"
#include "repos/git_keys.h"
#include "repos/git_memos.h"
#include "repos/git_runner.h"

namespace kesh::outputs {
namespace {

constexpr Duration kVersionHold = std::chrono::seconds(30);
constexpr size_t kVersionMax = 4096;
constexpr Duration kOriginTTL = std::chrono::minutes(10);
constexpr size_t kOriginMax = 1024;

struct VersionEntry {
  std::optional<wire::OutputVersion> v;
  int64_t mod = 0;
  Time at;
};

struct VersionTable {
  std::mutex mu;
  std::unordered_map<std::string, VersionEntry> entries;  // guarded by mu
};

VersionTable& Versions() {
  static auto* t = new VersionTable();
  return *t;
}

struct OriginEntry {
  std::string repo;
  Time at;
};

struct OriginTable {
  std::mutex mu;
  std::unordered_map<std::string, OriginEntry> entries;  // guarded by mu
};

OriginTable& Origins() {
  static auto* t = new OriginTable();
  return *t;
}

template <class Probe>
std::string CachedOrigin(const std::string& key, const Probe& probe) {
  OriginTable& t = Origins();
  {
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(key);
    if (it != t.entries.end()) {
      const Duration age = Now() - it->second.at;
      if (age >= Duration::zero() && age < kOriginTTL) return it->second.repo;
    }
  }
  std::string answer = probe();
  std::lock_guard lock(t.mu);
  if (t.entries.size() > kOriginMax) t.entries.clear();
  t.entries[key] = OriginEntry{answer, Now()};
  return answer;
}

std::optional<wire::OutputVersion> ResolveVersion(const std::string& path) {
  const std::string dir = path::Dir(path);
  const std::string name = path::Base(path);
  if (!Git()(dir, {"rev-parse", "--is-inside-work-tree"})) return std::nullopt;
  Result<std::string> status = Git()(dir, {"status", "--porcelain", "--", name});
  if (status && !TrimSpace(*status).empty()) return wire::OutputVersion{"uncommitted", "", ""};
  Result<std::string> last = Git()(dir, {"log", "-1", "--format=%h", "--", name});
  if (!last) return std::nullopt;
  std::string hash(TrimSpace(*last));
  if (hash.empty()) return wire::OutputVersion{"uncommitted", "", ""};
  return wire::OutputVersion{"commit", std::move(hash), ""};
}

const RE2& SessionTrailer() {
  static const RE2* re =
      new RE2(R"((?mi)^(?:Claude-Session|Morvik-Session|Kesh-Session):\s*(\S+))");
  return *re;
}

const RE2& RepoFromURL() {
  static const RE2* re =
      new RE2(R"(https?://([^/]+)/([^/]+)/([^/]+)/(?:pull|pulls|merge_requests)/\d+)");
  return *re;
}

TrailerCommit TrailerNaming(std::string_view log, std::string_view native_id) {
  for (const std::string& rec : Split(log, "\x01")) {
    const size_t nul = rec.find('\0');
    if (nul == std::string::npos) continue;
    const std::string hash(TrimSpace(std::string_view(rec).substr(0, nul)));
    re2::StringPiece body(rec.data() + nul + 1, rec.size() - nul - 1);
    std::string value;
    while (RE2::FindAndConsume(&body, SessionTrailer(), &value)) {
      if (Contains(value, native_id) || Contains(native_id, value)) return {hash, true};
    }
  }
  return {};
}

// The folder or one of its ancestors holds an entry named HEAD.
bool InGitFolder(const std::string& folder) {
  std::string dir = path::Clean(folder);
  for (;;) {
    struct stat st{};
    if (::lstat(path::Join(dir, "HEAD").c_str(), &st) == 0) return true;
    std::string parent = path::Dir(dir);
    if (parent == dir) return false;
    dir = std::move(parent);
  }
}

bool IsDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

}  // namespace

std::optional<wire::OutputVersion> Version(const std::string& path, int64_t mod_unix) {
  if (path.empty() || path[0] != '/') return std::nullopt;
  VersionTable& t = Versions();
  {
    std::lock_guard lock(t.mu);
    auto it = t.entries.find(path);
    if (it != t.entries.end()) {
      const Duration age = Now() - it->second.at;
      if (it->second.mod == mod_unix || (age >= Duration::zero() && age < kVersionHold))
        return it->second.v;
    }
  }
  std::optional<wire::OutputVersion> v = ResolveVersion(path);
  std::lock_guard lock(t.mu);
  if (t.entries.size() > kVersionMax) t.entries.clear();
  t.entries[path] = VersionEntry{v, mod_unix, Now()};
  return v;
}

std::string OriginRemote(const std::string& folder) {
  if (folder.empty()) return "";
  return CachedOrigin("remote:" + folder, [&] { return OriginProbe(folder); });
}

std::string OriginRepo(const std::string& folder) {
  if (folder.empty()) return "";
  return CachedOrigin(folder, [&]() -> std::string {
    const std::string remote = OriginRemote(folder);
    std::string_view addr = TrimSuffix(remote, ".git");
    if (addr.empty()) return "";
    if (size_t sep = addr.find("://"); sep != std::string_view::npos) {
      addr = addr.substr(sep + 3);
      size_t slash = addr.find('/');
      addr = slash == std::string_view::npos ? std::string_view() : addr.substr(slash + 1);
    } else if (size_t colon = addr.find(':'); colon != std::string_view::npos) {
      addr = addr.substr(colon + 1);
    }
    std::vector<std::string> parts = Split(Trim(addr, "/"), "/");
    if (parts.size() < 2) return "";
    return parts[parts.size() - 2] + "/" + parts.back();
  });
}

std::string Branch(const std::string& folder) {
  if (folder.empty()) return "";
  Result<std::string> got = Git()(folder, {"rev-parse", "--abbrev-ref", "HEAD"});
  if (!got) return "";
  std::string b(TrimSpace(*got));
  return b == "HEAD" ? std::string() : b;
}

TrailerCommit CommitTrailerNames(const std::string& folder, const std::string& native_id, int n) {
  if (folder.empty() || native_id.empty()) return {};
  struct stat st{};
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return {};
  const std::string memo_path = folder + std::string(1, '\0') + (n > 0 ? std::to_string(n) : "0");
  auto probe = [&] { return CommitTrailerProbe(folder, n); };
  Result<std::string> log = Fail(Code::kUnknown, "");
  if (InGitFolder(folder)) {
    log = probe();
  } else {
    std::optional<gitkey::Loc> walk = gitkey::Walk(folder);
    if (walk && walk->GitDir.empty() && walk->Met == 0) return {};
    const std::string key = HeadLogKey(folder);
    if (key.empty()) {
      log = KeylessLog().Get(memo_path, probe);
    } else if (auto [text, hit] = HeadLogMemo().Lookup(memo_path, {key}); hit) {
      log = std::move(text);
    } else {
      log = probe();
      if (log) HeadLogMemo().Store(memo_path, HeadLogKey(folder) == key ? key : "", *log);
    }
  }
  if (!log) return {};
  return TrailerNaming(*log, native_id);
}

std::string RepositoryRemote(std::string_view remote) {
  std::string host, rpath;
  if (size_t sep = remote.find("://"); sep == std::string_view::npos) {
    size_t at = remote.find('@');
    if (at == std::string_view::npos) return "";
    std::string_view rest = remote.substr(at + 1);
    size_t colon = rest.find(':');
    if (colon == std::string_view::npos || colon < 1) return "";
    host = ToLower(rest.substr(0, colon));
    rpath = std::string(rest.substr(colon + 1));
  } else {
    const std::string scheme = ToLower(remote.substr(0, sep));
    if (scheme != "https" && scheme != "http" && scheme != "ssh" && scheme != "git") return "";
    std::string_view rest = remote.substr(sep + 3);
    size_t end = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, end);
    std::string_view tail = end == std::string_view::npos ? std::string_view() : rest.substr(end);
    if (size_t q = tail.find_first_of("?#"); q != std::string_view::npos) tail = tail.substr(0, q);
    if (size_t at = authority.rfind('@'); at != std::string_view::npos)
      authority = authority.substr(at + 1);
    std::string_view port;
    if (size_t colon = authority.rfind(':');
        colon != std::string_view::npos && authority.find(']', colon) == std::string_view::npos) {
      port = authority.substr(colon + 1);
      authority = authority.substr(0, colon);
      if (!port.empty() && !IsDigits(port)) return "";
    }
    if (authority.empty()) return "";
    host = ToLower(authority);
    const bool default_port = (scheme == "ssh" && port == "22") ||
                              (scheme == "https" && port == "443") ||
                              (scheme == "http" && port == "80");
    if (!port.empty() && !default_port) host += ":" + std::string(port);
    rpath = std::string(tail);
  }
  std::string_view p = TrimSuffix(Trim(rpath, "/"), ".git");
  if (p.empty()) return "";
  std::string out_path(p);
  if (host == GitHubHost) out_path = ToLower(out_path);
  return host + "/" + out_path;
}

std::string RepositoryOfPRAddress(std::string_view address) {
  std::string_view a = TrimSpace(address);
  std::string host, owner, repo;
  if (!RE2::PartialMatch(re2::StringPiece(a.data(), a.size()), RepoFromURL(), &host, &owner, &repo))
    return "";
  std::string norm = RepositoryRemote("https://" + host + "/" + owner + "/" + repo);
  return norm.empty() ? std::string() : "remote:" + norm;
}

}  // namespace kesh::outputs
