/*
 * Keeps conversation threads as files with one JSON entry per line, and turns agent ids, names and
 * missions into the names of those files. Append picks the file, encodes the entry and passes the
 * line to AppendLocked, which writes it under a flock. Read and ReadLegacy use the same path
 * rules, and ReadPath decodes what it finds, counting the bytes it could not use. KeysIn lists
 * file stems and KeyEntry turns one back into an id or a name. With an empty Dir, reads come back
 * empty and Append fails.
 */
#include "messaging/threads.h"

#include <dirent.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <memory>

#include <fmt/format.h>

#include "base/clock.h"
#include "base/files.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "messaging/directory.h"

namespace kesh::messaging {
namespace {

constexpr int kReplaceAttempts = 8;
constexpr size_t kMaxThreadBytes = size_t{1} << 30;

// Accepts "agt_", at least one name character and exactly one '@', with lower-case letters, digits
// and '-' around it. "agt_ostra@" and "agt_ostra@web" pass; "agt_@web" and "agt_ostra" do not.
// Length is left to IsIDKey, so Append can tell an id that is too long from a malformed one.
bool IDKeyShape(std::string_view key) {
  if (key.size() < 5 || key.substr(0, 4) != "agt_") return false;
  size_t ats = 0;
  for (size_t i = 4; i < key.size(); i++) {
    char c = key[i];
    if (c == '@') {
      if (i == 4) return false;  // the name part needs one character
      ats++;
      continue;
    }
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return ats == 1;
}

Error NoFileName(std::string_view what, std::string_view name) {
  return Error(Code::kInvalidArgument,
               fmt::format("{} {} has no name a file can be called", what, Quote(name)));
}

}  // namespace

// The cut to 128 bytes comes before the filter, so dropped characters use up part of that length.
// Dots and slashes are dropped, so the result is one path component; it can be empty, and callers
// must handle that.
std::string FileStem(std::string_view s) {
  s = s.substr(0, std::min<size_t>(s.size(), 128));
  std::string out;
  for (char c : s)
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_')
      out += c;
  return out;
}

// Returns indexes into threads, in their order, of conversations whose own id has no scope but
// whose agent name matches this id's name. An id without a scope has none. The indexes hold only
// while the caller leaves the vector as it is.
std::vector<size_t> EarlierThreads(const std::vector<wire::MessageThread>& threads,
                                   std::string_view agent_id) {
  std::vector<size_t> out;
  if (ScopeInID(agent_id).empty()) return out;
  const std::string name = NameInID(agent_id);
  for (size_t i = 0; i < threads.size(); i++) {
    const auto& t = threads[i];
    if (t.agent_id.empty() || t.agent_id == agent_id || !ScopeInID(t.agent_id).empty()) continue;
    if (EqualFold(t.agent, name)) out.push_back(i);
  }
  return out;
}

// A closing '@' is not counted against the limit, since IDKeyOf adds it to ids that have none:
// "agt_ostra@" counts as 9 bytes, like the id itself.
bool IsIDKey(std::string_view key) {
  if (!IDKeyShape(key)) return false;
  size_t n = key.size();
  if (key.back() == '@') n--;
  return n <= kMaxIDKey;
}

// Gives each valid id exactly one '@', so "agt_ostra" becomes "agt_ostra@" while "agt_ostra@web"
// stays as it is. Anything else comes back empty.
std::string IDKeyOf(std::string_view id) {
  std::string key(id);
  if (key.find('@') == std::string::npos) key += '@';
  return IsIDKey(key) ? key : std::string();
}

// Going through the key and dropping a closing '@' brings "agt_ostra" and " agt_ostra@ " to the
// same id, "agt_ostra". A word that is no id gives an empty string.
std::string IDOf(std::string_view word) {
  word = TrimSpace(word);
  if (word.size() <= 3 || word.substr(0, 4) != "agt_") return {};
  std::string key = IDKeyOf(word);
  if (key.empty()) return {};
  if (key.back() == '@') key.pop_back();
  return key;
}

// Undoes IDKeyOf for a file stem: "agt_ostra@" gives the id "agt_ostra", while a stem without the
// id shape is taken as a plain agent name. The name is read from the id before the id is moved
// away.
Entry KeyEntry(std::string_view stem) {
  Entry e;
  if (IsIDKey(stem)) {
    std::string id(stem);
    if (!id.empty() && id.back() == '@') id.pop_back();
    e.agent = NameInID(id);
    e.agent_id = std::move(id);
  } else {
    e.agent = std::string(stem);
  }
  return e;
}

Threads NewThreads(std::string_view state_dir) {
  Threads t;
  if (!state_dir.empty()) t.Dir = path::Join(state_dir, "messages");
  return t;
}

// Id keys keep their '@', which FileStem would drop. That keeps the file of the id "agt_ostra",
// "agt_ostra@.jsonl", apart from that of an agent merely named "agt_ostra", and it lets KeyEntry
// tell the two apart later.
std::string Threads::KeyPath(std::string_view key) const {
  if (Dir.empty()) return {};
  if (IsIDKey(key)) return path::Join(Dir, "agents", std::string(key) + ".jsonl");
  std::string kept = FileStem(key);
  if (kept.empty()) return {};
  return path::Join(Dir, "agents", kept + ".jsonl");
}

std::string Threads::LegacyPath(std::string_view mission) const {
  if (Dir.empty()) return {};
  std::string kept = FileStem(mission);
  if (kept.empty()) return {};
  return path::Join(Dir, kept + ".jsonl");
}

// The first of agent_id, agent and mission that is set decides the file. An id that makes no key
// is an error and does not fall back to the name, which would put the entry in another
// conversation. The entry is a copy, so the time filled in here does not reach the caller.
Status Threads::Append(Entry e) const {
  if (Dir.empty())
    return Fail(Code::kFailedPrecondition,
                "no state directory, so there is nowhere to keep this thread");
  std::string file;
  if (!e.agent_id.empty()) {
    std::string key = IDKeyOf(e.agent_id);
    file = key.empty() ? std::string() : KeyPath(key);
    if (file.empty()) {
      std::string with_at = e.agent_id + "@";
      // An id can arrive with or without its '@', so both forms are tried. Only a well-formed id
      // over the limit gets the detailed error; others are reported as having no file name.
      if (e.agent_id.size() > kMaxIDKey && (IDKeyShape(e.agent_id) || IDKeyShape(with_at))) {
        auto d = std::make_shared<IDTooLongError>();
        d->ID = e.agent_id;
        return Fail(Error(Code::kInvalidArgument,
                          fmt::format("agent {} is {} bytes, longer than the {} a conversation "
                                      "file can be named by",
                                      Quote(e.agent_id), e.agent_id.size(), kMaxIDKey))
                        .WithDetail(std::move(d)));
      }
      return Fail(NoFileName("agent", e.agent_id));
    }
  } else if (!e.agent.empty()) {
    file = KeyPath(e.agent);
    if (file.empty()) return Fail(NoFileName("agent", e.agent));
  } else if (!e.mission.empty()) {
    file = LegacyPath(e.mission);
    if (file.empty()) return Fail(NoFileName("mission", e.mission));
  } else {
    return Fail(kErrNoAgent);
  }
  if (IsZero(e.at)) e.at = (this->Now ? *this->Now : SystemClock()).Now();
  auto line = json::Encode(e);
  if (!line) return Fail(line.error());
  *line += '\n';
  return AppendLocked(file, *line);
}

std::vector<std::string> Threads::Agents() const {
  if (Dir.empty()) return {};
  return KeysIn(path::Join(Dir, "agents"));
}

Result<ThreadRead> Threads::Read(std::string_view key) const { return ReadPath(KeyPath(key)); }
Result<ThreadRead> Threads::ReadLegacy(std::string_view mission) const {
  return ReadPath(LegacyPath(mission));
}

// A folder that cannot be opened gives an empty list. A file named just ".jsonl" is skipped
// because no stem would remain. Links are followed, so a link to a folder or to nothing is skipped
// too. Sorting is needed because readdir promises no order.
std::vector<std::string> KeysIn(const std::string& folder) {
  std::vector<std::string> out;
  DIR* d = ::opendir(folder.c_str());
  if (!d) return out;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name.size() <= 6 || !name.ends_with(".jsonl")) continue;
    struct stat st {};
    if (::fstatat(::dirfd(d), de->d_name, &st, 0) != 0 || S_ISDIR(st.st_mode)) continue;
    out.push_back(name.substr(0, name.size() - 6));
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  return out;
}

// The lines keep their newline and are views into data, which must outlive them. Blank lines are
// dropped without being counted, and text after the last newline is only measured: "a\n\nb\nc"
// gives "a\n" and "b\n" with a tail of 1.
RawLines SplitRawLines(std::string_view data) {
  RawLines r;
  size_t start = 0;
  while (start < data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string_view::npos) {
      std::string_view rest = data.substr(start);
      if (!TrimSpace(rest).empty()) r.tail = static_cast<int64_t>(rest.size());
      break;
    }
    std::string_view line = data.substr(start, nl + 1 - start);
    if (!TrimSpace(line).empty()) r.lines.push_back(line);
    start = nl + 1;
  }
  return r;
}

// An empty path or a missing file is a thread with nothing in it, not an error. A line that does
// not decode is skipped and its bytes, newline included, are added to unread, so a tail of 3 and a
// bad line of 10 give 13.
Result<ThreadRead> ReadPath(const std::string& path) {
  ThreadRead out;
  if (path.empty()) return out;
  auto data = ReadFileBounded(path, kMaxThreadBytes);
  if (!data) {
    if (HasCode(data.error(), Code::kNotFound)) return out;
    struct stat st {};
    // Looks again after a failed read, so that a file that is gone by now also counts as missing.
    if (::stat(path.c_str(), &st) != 0 && errno == ENOENT) return out;
    return Fail(data.error());
  }
  RawLines raw = SplitRawLines(*data);
  out.unread = raw.tail;
  for (std::string_view line : raw.lines) {
    auto e = json::Decode<Entry>(line.substr(0, line.size() - 1));
    if (!e) {
      out.unread += static_cast<int64_t>(line.size());
      continue;
    }
    out.entries.push_back(std::move(*e));
  }
  return out;
}

// Returns true when action ran and succeeded, and false when it did not run because the path no
// longer names the locked file. Action must work through the descriptor it gets: opening and
// locking the same path again would wait on this very lock.
Result<bool> LockedAt(const std::string& path, int flags, const std::function<Status(int)>& action) {
  int fd = ::open(path.c_str(), flags | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", path, errno));
  if (::flock(fd, LOCK_EX) != 0) {
    // errno is saved because close may change it.
    int err = errno;
    ::close(fd);
    return Fail(PathError("lock", path, err));
  }
  struct stat open_st {}, path_st {};
  // While this call waited for the lock, another process may have put a new file at the path.
  // Device and inode must both match, or the write would go into a file nobody finds under that
  // name.
  bool same = ::fstat(fd, &open_st) == 0 && ::stat(path.c_str(), &path_st) == 0 &&
              open_st.st_dev == path_st.st_dev && open_st.st_ino == path_st.st_ino;
  if (!same) {
    ::flock(fd, LOCK_UN);
    ::close(fd);
    return false;
  }
  Status s = action(fd);
  ::flock(fd, LOCK_UN);
  ::close(fd);
  if (!s) return Fail(s.error());
  return true;
}

// Only a replaced file leads to another try, and in that case action has not run, so action runs
// at most once. Errors from opening, locking or action end the loop at once.
Status WithCurrentFile(const std::string& path, std::string_view what,
                       const std::function<Status(int)>& action, int flags) {
  for (int i = 0; i < kReplaceAttempts; i++) {
    auto done = LockedAt(path, flags, action);
    if (!done) return Fail(done.error());
    if (*done) return Ok();
  }
  return Fail(Code::kUnavailable,
              fmt::format("{} kept being replaced while Kesh waited to {}", path, what));
}

Status AppendLocked(const std::string& path, std::string_view bytes) {
  if (auto s = MkdirAll(path::Dir(path), 0700); !s) return s;
  // The whole line goes out in one write while the lock is held, so entries from others using this
  // lock do not mix with it.
  return WithCurrentFile(path, "append to it", [&](int fd) -> Status {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) return Fail(PathError("write", path, errno));
    if (static_cast<size_t>(n) != bytes.size())
      return Fail(Code::kInternal, fmt::format("write {}: short write", path));
    return Ok();
  });
}

// Guards work that is not tied to one descriptor by locking a separate file, which is left in
// place afterwards. There is no check for replacement as in LockedAt, so users of the lock must
// not delete or replace that file. Action must not call WithLock on the same path, because the
// second open would wait for the first.
Status WithLock(const std::string& lock_path, const std::function<Status()>& action) {
  if (auto s = MkdirAll(path::Dir(lock_path), 0700); !s) return s;
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", lock_path, errno));
  if (::flock(fd, LOCK_EX) != 0) {
    int err = errno;
    ::close(fd);
    return Fail(PathError("lock", lock_path, err));
  }
  Status s = action();
  ::flock(fd, LOCK_UN);
  ::close(fd);
  return s;
}

}  // namespace kesh::messaging
