#pragma once
// Per-agent thread files: one JSON Lines file per agent key, appended under
// an exclusive flock on the file itself, read without a lock.

#include <fcntl.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/json_time.h"
#include "base/time.h"
#include "wire/topics_runs.h"

namespace kesh::messaging {

inline constexpr size_t kMaxIDKey = 221;
inline constexpr Sentinel kErrNoAgent{"a thread belongs to an agent, and this message names none",
                                      Code::kInvalidArgument};

// The agent id that cannot name a thread file.
struct IDTooLongError : ErrorDetail {
  std::string ID;
};

struct AskEntry {
  std::string from;
  std::string mode;
  std::string text;
  std::vector<wire::MessageRef> refs;
  wire::MessageParty to;
  std::string channel;
  std::string from_mode;
  friend bool operator==(const AskEntry&, const AskEntry&) = default;
};
KESH_JSON_RECORD(AskEntry, KESH_F(from, "from"), KESH_F(mode, "mode"), KESH_F(text, "text"),
                 KESH_F(refs, "refs", json::kOmitEmpty), KESH_F(to, "to"),
                 KESH_F(channel, "channel"), KESH_F(from_mode, "from_mode", json::kOmitEmpty));

struct Entry {
  std::string kind;  // "ask", "receipt", "answer", "read"
  std::string agent_id;
  std::string agent;
  std::string mission;
  std::string id;
  Time at;
  std::optional<AskEntry> ask;
  std::optional<wire::MessageReceipt> receipt;
  std::optional<wire::MessageAnswer> answer;
  friend bool operator==(const Entry&, const Entry&) = default;
};
KESH_JSON_RECORD(Entry, KESH_F(kind, "kind"), KESH_F(agent_id, "agent_id", json::kOmitEmpty),
                 KESH_F(agent, "agent", json::kOmitEmpty),
                 KESH_F(mission, "mission", json::kOmitEmpty),
                 KESH_F(id, "id", json::kOmitEmpty), KESH_F(at, "at", json::kTimeSeconds),
                 KESH_F(ask, "ask", json::kOmitEmpty),
                 KESH_F(receipt, "receipt", json::kOmitEmpty),
                 KESH_F(answer, "answer", json::kOmitEmpty));

struct ThreadRead {
  std::vector<Entry> entries;
  int64_t unread = 0;  // bytes that were not whole, decodable lines
};

bool IsIDKey(std::string_view key);
std::string IDKeyOf(std::string_view id);
std::string IDOf(std::string_view word);
Entry KeyEntry(std::string_view stem);
// Of the first 128 bytes, the ASCII letters, digits, "-" and "_" kept.
std::string FileStem(std::string_view s);
// The positions of the threads kept for the same agent before it had a scope.
std::vector<size_t> EarlierThreads(const std::vector<wire::MessageThread>& threads,
                                   std::string_view agent_id);

struct Threads {
  std::string Dir;  // the state folder's "messages"; empty: none
  const Clock* Now = nullptr;  // stamps entries without a time; system when absent

  std::string KeyPath(std::string_view key) const;
  std::string LegacyPath(std::string_view mission) const;
  [[nodiscard]] Status Append(Entry e) const;
  std::vector<std::string> Agents() const;
  [[nodiscard]] Result<ThreadRead> Read(std::string_view key) const;
  [[nodiscard]] Result<ThreadRead> ReadLegacy(std::string_view mission) const;
};

Threads NewThreads(std::string_view state_dir);
[[nodiscard]] Result<ThreadRead> ReadPath(const std::string& path);

// Shared with the operations log and migration.
std::vector<std::string> KeysIn(const std::string& folder);
struct RawLines {
  std::vector<std::string_view> lines;  // each with its "\n"
  int64_t tail = 0;
};
RawLines SplitRawLines(std::string_view data);
[[nodiscard]] Status AppendLocked(const std::string& path, std::string_view bytes);
// One attempt: opens path with flags, locks it, and runs action only when
// the path still names the opened file; false (action not run) when it was
// replaced while the lock was awaited.
[[nodiscard]] Result<bool> LockedAt(const std::string& path, int flags,
                                    const std::function<Status(int fd)>& action);
// Runs action on the file at path under its lock, opening again (up to 8
// times) when the path was replaced while the lock was awaited.
[[nodiscard]] Status WithCurrentFile(const std::string& path, std::string_view what,
                                     const std::function<Status(int fd)>& action,
                                     int flags = O_WRONLY | O_APPEND | O_CREAT);
[[nodiscard]] Status WithLock(const std::string& lock_path, const std::function<Status()>& action);

}  // namespace kesh::messaging
