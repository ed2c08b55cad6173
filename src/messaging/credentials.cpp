/*
 * Stores one JSON record per session and finds it again by session id. Capture takes socket and
 * token from the environment and writes the file; Get reads one back. Read lists the folder and
 * splits the records by whether their socket path still exists: Held removes the files of the dead
 * ones, while Live ignores them. File names come from Path throughout, and DirIsOurs has to agree
 * before a record is read, written or removed.
 */
#include "messaging/credentials.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ostream>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"

namespace kesh::messaging {
namespace {

// A credential file is a few hundred bytes; anything far larger is not one.
constexpr size_t kMaxCredentialFile = 64 << 10;

// The on-disk record: the same keys as Credential, with the token in plain
// text (the file is 0600 in a 0700 folder). Only ToFile and FromFile cross
// between the two, and ToFile is the one place the token is revealed here.
struct CredentialFile {
  std::string session_id;
  std::string runtime;
  std::string socket;
  int64_t pid = 0;
  std::string cwd;
  Time at;
  std::string token;
};
KESH_JSON_RECORD(CredentialFile, KESH_F(session_id, "session_id"), KESH_F(runtime, "runtime"),
                 KESH_F(socket, "socket"), KESH_F(pid, "pid", json::kOmitEmpty),
                 KESH_F(cwd, "cwd", json::kOmitEmpty), KESH_F(at, "at", json::kTimeNano),
                 KESH_F(token, "token"));

// The fields are filled by position, here and in FromFile. Most are strings, so a changed order in
// either struct would still compile and swap values.
CredentialFile ToFile(const Credential& c) {
  return {c.SessionID, c.Runtime, c.Socket, c.PID, c.Cwd, c.At, c.Token.Reveal()};
}

Credential FromFile(CredentialFile f) {
  return {std::move(f.session_id), std::move(f.runtime), std::move(f.socket), f.pid,
          std::move(f.cwd), f.at, Secret(std::move(f.token))};
}

std::optional<std::string> Lookup(const platform::EnvLookup& env, std::string_view name) {
  if (env) return env(std::string(name));
  return platform::ProcessEnv()(std::string(name));
}

}  // namespace

std::string Credential::String() const {
  Result<std::string> s = json::Encode(*this);
  return s ? *s : "{}";
}

std::ostream& operator<<(std::ostream& os, const Credential& c) { return os << c.String(); }

// The cut comes before the filter, so dropped characters use up part of the 128 bytes. Slashes and
// dots go, which keeps the result a single name inside Dir; "../.." leaves nothing.
std::string CredentialStem(std::string_view session_id) {
  std::string stem;
  for (char c : session_id.substr(0, 128)) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      stem.push_back(c);
  }
  return stem;
}

// "/tmp/cc/4242.sock" gives 4242. "abc.sock" doesn't parse and "-3.sock" isn't above 0, so both
// give 0.
int64_t PidFromSocket(std::string_view socket) {
  const std::string base = path::Base(socket);
  Result<int64_t> n = Atoi(TrimSuffix(base, ".sock"));
  return n && *n > 0 ? *n : 0;
}

Store NewStore(std::string_view state_dir) {
  Store s;
  if (!state_dir.empty()) s.Dir = path::Join(state_dir, kCredsDirName);
  return s;
}

// Capture, Drop and Get take an empty path as the sign to do nothing.
std::string Store::Path(std::string_view session_id) const {
  if (Dir.empty()) return "";
  const std::string stem = CredentialStem(session_id);
  if (stem.empty()) return "";
  return path::Join(Dir, stem + ".json");
}

// A failed lookup counts as not ours, so a missing folder stops the callers too.
bool Store::DirIsOurs() const {
  Result<FileOwner> o = Owners.OwnerOf(Dir);
  return o && S_ISDIR(o->mode) && o->uid == Owners.Self();
}

void Store::Capture(std::string_view event, std::string_view session_id,
                    std::string_view runtime, std::string_view cwd, Time now) const {
  if (Dir.empty() || session_id.empty()) return;
  std::optional<std::string> socket = Lookup(Env, kSocketEnv);
  std::optional<std::string> token = Lookup(Env, kTokenEnv);
  if (!socket || socket->empty() || !token || token->empty()) return;
  const std::string file = Path(session_id);
  if (file.empty()) return;
  struct stat st {};
  // At "SessionStart" this test is skipped, so a session that starts again replaces its old socket
  // and token. With lstat, even a dangling link counts as an existing file.
  if (event != "SessionStart" && ::lstat(file.c_str(), &st) == 0) return;

  // The folder is made first because DirIsOurs fails on a missing one; the check then also covers
  // a folder that was there before.
  if (!MkdirAll(Dir, 0700) || !DirIsOurs()) return;
  Credential c{std::string(session_id), std::string(runtime), *socket, PidFromSocket(*socket),
               std::string(cwd), now, Secret(*token)};
  // Encoding c itself would store "[withheld]" in place of the token.
  Result<std::string> data = json::Encode(ToFile(c));
  if (!data) return;
  (void)atomicfile::Write(file, *data, 0600);
}

void Store::Drop(std::string_view session_id) const {
  const std::string file = Path(session_id);
  if (file.empty() || !DirIsOurs()) return;
  ::unlink(file.c_str());
  ::unlink((file + ".tmp").c_str());
}

std::optional<Credential> Store::Get(std::string_view session_id) const {
  const std::string file = Path(session_id);
  if (file.empty() || !DirIsOurs()) return std::nullopt;
  Result<std::string> data = ReadPrivateFile(file, kMaxCredentialFile, Owners.Self());
  if (!data) return std::nullopt;
  Result<CredentialFile> rec = json::Decode<CredentialFile>(*data);
  if (!rec || rec->socket.empty() || rec->token.empty()) return std::nullopt;
  return FromFile(std::move(*rec));
}

Store::Listing Store::Read() const {
  Listing l;
  if (Dir.empty() || !DirIsOurs()) return l;
  DIR* d = ::opendir(Dir.c_str());
  if (d == nullptr) return l;
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    // Some file systems report DT_UNKNOWN even for folders; such names pass here and are left to
    // Get.
    if (e->d_type == DT_DIR) continue;
    std::string_view name = e->d_name;
    // The view points into readdir's buffer, which the next call may overwrite, so the name is
    // copied.
    if (HasSuffix(name, ".json")) names.emplace_back(TrimSuffix(name, ".json"));
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  for (const std::string& stem : names) {
    std::optional<Credential> c = Get(stem);
    if (!c) continue;
    struct stat st {};
    if (::lstat(c->Socket.c_str(), &st) == 0) {
      // Only ENOENT marks a session as dead. After another error, such as a denied search, the
      // record goes in neither list and its file stays.
      l.out.push_back(std::move(*c));
    } else if (errno == ENOENT) {
      l.dead.push_back(stem);
    }
  }
  return l;
}

std::vector<Credential> Store::Held() const {
  Listing l = Read();
  for (const std::string& stem : l.dead) Drop(stem);
  return std::move(l.out);
}

void Store::Sweep() const { (void)Held(); }

std::vector<Credential> Store::Live() const { return Read().out; }

}  // namespace kesh::messaging
