#pragma once
// Notices held for an agent's next session: a pull request of its merged,
// closed, reopened or unmergeable, a question of its answered, when no live
// session of the agent could be told. One small file in the state folder
// (notices.json) guarded by an exclusive lock on notices.lock, shared by the
// daemon and the short-lived verbs; every change is one read-modify-write
// under that lock (NoticeStore::Update), readers take no lock and see the
// old or the new file whole. The Notices operations work on the decoded
// file inside Update; they are plain functions, safe from any thread.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"

namespace kesh::outputs {

struct NoticeOpener {
  std::string Session;
  std::string Native;
  friend bool operator==(const NoticeOpener&, const NoticeOpener&) = default;
};

struct HeldNotice {
  std::string AgentID;
  std::string Kind;  // "pr_state" (also when empty), "answer" or "pr_merge_conflict"
  std::string URL;
  std::string Number;
  std::string From;
  std::string To;
  Time At;
  Time Seen;
  std::string SHA;
  std::string OpenedBySession;
  std::string OpenedByNative;
  Time OpenedAt;
  std::vector<NoticeOpener> Openers;
  Time OpenerStarted;
  Time Created;
  std::vector<std::string> Refused;
  std::string ReservedBy;
  Time ReservedAt;
  int64_t QuestionID = 0;
  std::string Subject;
  std::string Text;
  friend bool operator==(const HeldNotice&, const HeldNotice&) = default;
};

struct SpentNotice {
  std::string Key;
  Time At;
  friend bool operator==(const SpentNotice&, const SpentNotice&) = default;
};

// The file's content.
struct Notices {
  std::vector<HeldNotice> Held;
  std::vector<SpentNotice> Spent;
  friend bool operator==(const Notices&, const Notices&) = default;
};

// The session a notice may be told to.
struct NoticeSession {
  std::string AgentID;
  std::string Session;
  std::string Native;
  Time Started;
};

inline constexpr size_t kMaxHeldNotices = 300;
inline constexpr size_t kMaxSpentNotices = 300;
inline constexpr size_t kMaxNoticeRefused = 20;

Time NoticeExpiresAt(const HeldNotice& n);
bool NoticeExpired(const HeldNotice& n, Time now);
bool NoticeInFlight(const HeldNotice& n, Time now);
bool NoticeExcludes(const HeldNotice& n, std::string_view session, std::string_view native);
bool NoticeFor(const HeldNotice& n, const NoticeSession& s, Time now);
// The notice's identity, fields separated by NUL bytes.
std::string NoticeKey(const HeldNotice& n);

void HoldNotice(Notices& set, HeldNotice n, Time now);
void DropOlderNotices(Notices& set, std::string_view url, Time seen);
void PruneNotices(Notices& set, Time now);
bool HasFor(const Notices& set, const NoticeSession& s, Time now);
std::vector<HeldNotice> TakeNotices(Notices& set, const NoticeSession& s, Time now);
std::vector<HeldNotice> ReserveNotices(Notices& set, const std::function<bool(const HeldNotice&)>& match,
                                       std::string_view session, Time now);
void FinishNotices(Notices& set, const std::vector<HeldNotice>& notices, Time now);
void ReleaseNotices(Notices& set, const std::vector<HeldNotice>& notices, std::string_view session);

// notices.json and notices.lock of one state folder. Holds nothing but the
// paths; every operation reads the file anew. Safe from any thread and
// process.
class NoticeStore {
 public:
  explicit NoticeStore(std::string state_dir);

  const std::string& path() const { return path_; }
  const std::string& lock_path() const { return lock_path_; }

  // A missing file is an empty set; a file that does not decode gives
  // "<path>: <why>".
  [[nodiscard]] Result<Notices> Read() const;
  // Held notices not expired at now, and the earliest of their expiries;
  // (0, zero) on any read error.
  std::pair<size_t, Time> CountAndNextExpiry(Time now) const;
  // Runs fn on the file's content under the lock, prunes, and writes the
  // result (mode 0600) unless its bytes did not change. fn must not update
  // the notices itself. A file that does not decode is kept aside as
  // notices.json.corrupt and the update starts from an empty set.
  [[nodiscard]] Status Update(Time now, const std::function<void(Notices&)>& fn) const;

 private:
  std::string dir_;
  std::string path_;
  std::string lock_path_;
};

NoticeStore NewNotices(const std::string& state_dir);

std::string NoticeLine(std::string_view agent, const HeldNotice& n);
std::string NoticeLines(std::string_view agent, const std::vector<HeldNotice>& notices);
std::string MergeConflictWords(std::string_view sha);

}  // namespace kesh::outputs
