#include "missions/store.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <map>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/files.h"
#include "base/fs.h"
#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/path.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "base/time.h"

namespace kesh::missions {

KESH_JSON_RECORD(Mission, KESH_F(ID, "id"), KESH_F(Title, "title"),
                 KESH_F(Description, "description"), KESH_F(Status, "status"),
                 KESH_F(Priority, "priority"), KESH_F(IssueType, "issue_type"),
                 KESH_F(Assignee, "assignee"), KESH_F(Creator, "creator"),
                 KESH_F(CreatedAt, "created_at"), KESH_F(UpdatedAt, "updated_at"),
                 KESH_F(ClosedAt, "closed_at"), KESH_F(PolicyTitle, "policy_title"),
                 KESH_F(Lines, "lines", json::kOmitEmpty));

KESH_JSON_RECORD(Goal, KESH_F(ID, "id"), KESH_F(Mission, "mission"),
                 KESH_F(Objective, "objective"), KESH_F(Outcome, "outcome"),
                 KESH_F(Status, "status"), KESH_F(Creator, "creator"),
                 KESH_F(Assignee, "assignee"), KESH_F(CreatedAt, "created_at"),
                 KESH_F(UpdatedAt, "updated_at"), KESH_F(EndedAt, "ended_at"),
                 KESH_F(Lines, "lines", json::kOmitEmpty));

namespace {

// Records and lines come from a repository anyone may have committed to: a
// read is bounded, and never blocks on a FIFO.
constexpr size_t kMaxRecordBytes = 4 << 20;
constexpr std::string_view kMissionFile = "mission.json";
constexpr std::string_view kGoalFile = "goal.json";
constexpr std::string_view kMarkerOpen = "[kesh-policy: standing cart for agent ";

using KeyMap = std::map<std::string, json::Raw>;

// A record as it was read, with every key of its file.
template <class R>
struct RecordFile {
  R rec;
  KeyMap keys;
};

struct Found {
  std::string folder;
  std::string path;
};

std::string UTCSeconds(Time t) { return FormatRFC3339(t, 0); }

Time FileMtime(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Time{};
  return FromUnix(st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

bool IsFolder(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A name that becomes one folder name: no "/", not "." or "..", not empty,
// no NUL (which would cut the path short).
Status PlainElement(std::string_view name) {
  if (name.empty() || name == "." || name == ".." || name.find('/') != std::string_view::npos ||
      name.find('\0') != std::string_view::npos) {
    return Fail(Code::kInvalidArgument,
                Quote(name) + " cannot name a record: an id or mission name is one plain folder "
                              "name, without \"/\" and not \".\" or \"..\"");
  }
  return {};
}

// The sub-folders of dir (symbolic links are not followed into), by name.
std::vector<std::string> SubFolders(const std::string& dir) {
  Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dir);
  std::vector<std::string> out;
  if (!entries) return out;
  for (const fs::DirEntry& e : *entries)
    if (e.dir) out.push_back(e.name);
  std::sort(out.begin(), out.end());
  return out;
}

// The lines of a record folder into rec, its newest time into *newest.
// Answers false when the folder exists but could not be read, or a line
// file could not.
bool ReadLines(const std::string& folder, std::vector<std::string>& lines, Time& newest) {
  const std::string dir = path::Join(folder, "lines");
  Result<std::vector<fs::DirEntry>> entries = fs::Real().List(dir);
  if (!entries) return entries.error().code() == Code::kNotFound;
  std::vector<std::string> names;
  for (const fs::DirEntry& e : *entries)
    if (!e.dir && HasSuffix(e.name, ".line")) names.push_back(e.name);
  std::sort(names.begin(), names.end());
  bool all = true;
  for (const std::string& name : names) {
    const std::string p = path::Join(dir, name);
    Result<std::string> text = ReadFileBounded(p, kMaxRecordBytes);
    if (!text) {
      all = false;
      continue;
    }
    std::string_view t = *text;
    while (!t.empty() && t.back() == '\n') t.remove_suffix(1);
    lines.emplace_back(t);
    newest = std::max(newest, FileMtime(p));
  }
  return all;
}

template <class R>
Result<RecordFile<R>> ReadRecord(const std::string& folder, std::string_view file,
                                 std::string_view no_id) {
  const std::string p = path::Join(folder, file);
  KESH_ASSIGN_OR_RETURN(std::string bytes, ReadFileBounded(p, kMaxRecordBytes));
  RecordFile<R> out;
  KESH_ASSIGN_OR_RETURN(out.keys, json::Decode<KeyMap>(bytes));
  KESH_ASSIGN_OR_RETURN(out.rec, json::Decode<R>(bytes));
  if (out.rec.ID.empty()) return Fail(Code::kCorruption, std::string(no_id));
  out.rec.Lines.clear();
  Time newest = FileMtime(p);
  const bool lines_ok = ReadLines(folder, out.rec.Lines, newest);
  if constexpr (std::is_same_v<R, Mission>) out.rec.LinesMissing = !lines_ok;
  out.rec.UpdatedAt = UTCSeconds(newest);
  return out;
}

Result<RecordFile<Mission>> ReadMission(const std::string& folder) {
  return ReadRecord<Mission>(folder, kMissionFile, "mission file has no id");
}
Result<RecordFile<Goal>> ReadGoal(const std::string& folder) {
  return ReadRecord<Goal>(folder, kGoalFile, "goal file has no id");
}

// Lays the record's keys over the ones its file was read with and writes
// the file whole.
template <class R>
Status WriteRecord(const std::string& p, const RecordFile<R>& f) {
  R copy = f.rec;
  copy.Lines.clear();
  copy.UpdatedAt.clear();
  KESH_ASSIGN_OR_RETURN(std::string own, json::Encode(copy));
  KESH_ASSIGN_OR_RETURN(KeyMap fresh, json::Decode<KeyMap>(own));
  KeyMap keys = f.keys;
  for (auto& [k, v] : fresh) keys[k] = std::move(v);
  if constexpr (std::is_same_v<R, Mission>) keys.erase("assignee");
  KESH_ASSIGN_OR_RETURN(std::string out, json::Encode(keys, json::Options::Indented("", " ")));
  out += '\n';
  KESH_TRY(MkdirAll(path::Dir(p), 0755));
  return atomicfile::Write(p, out, 0644);
}

std::string MissionsOf(const std::string& checkout) {
  return path::Join(checkout, std::string(kMissionsDir));
}

Result<std::string> GoalsDir(const std::string& checkout, std::string_view mission) {
  std::string name(kUnknownMission);
  if (!TrimSpace(mission).empty()) {
    KESH_TRY(PlainElement(mission));
    name = std::string(mission);
  }
  return path::Join(MissionsOf(checkout), name, "goals");
}

std::string CheckoutOf(const std::string& goal_folder) {
  std::string p = goal_folder;
  for (int i = 0; i < 5; ++i) p = path::Dir(p);
  return p;
}

// An exclusive flock on the lock file, released when the object goes.
class HeldLock {
 public:
  explicit HeldLock(int fd) : fd_(fd) {}
  HeldLock(HeldLock&& o) noexcept : fd_(o.fd_) { o.fd_ = -1; }
  HeldLock(const HeldLock&) = delete;
  HeldLock& operator=(const HeldLock&) = delete;
  ~HeldLock() {
    if (fd_ >= 0) ::close(fd_);  // closing releases the lock
  }

 private:
  int fd_;
};

Result<HeldLock> TakeLock(const std::string& p) {
  const int fd = ::open(p.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(PathError("open", p, errno));
  HeldLock held(fd);
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", p, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kFailedPrecondition, "open " + p + ": not a regular file");
  while (::flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) return Fail(PathError("flock", p, errno));
  }
  return held;
}

Status AppendIn(const std::string& folder, std::string_view text, Time now) {
  const std::string dir = path::Join(folder, "lines");
  KESH_TRY(MkdirAll(dir, 0755));
  std::string body(text);
  body += '\n';
  return fs::Real().Write(path::Join(dir, LineFileName(now, text)), body, 0644);
}

}  // namespace

std::string LineFileName(Time t, std::string_view text) {
  const Sha256Digest d = Sha256(text);
  return FormatLayout(t, "20060102T150405", 0) + "-" +
         HexEncode(std::span<const uint8_t>(d.data(), 4)) + ".line";
}

GitStore::GitStore(std::string repo, CheckoutLister worktrees, const Clock* clock)
    : repo_(std::move(repo)), worktrees_(std::move(worktrees)), clock_(clock) {}

GitStore NewGitStore(std::string repo, CheckoutLister worktrees) {
  return GitStore(std::move(repo), std::move(worktrees));
}

std::vector<std::string> GitStore::Checkouts() const {
  if (!worktrees_) return {repo_};
  return worktrees_();
}

Time GitStore::NowTime() const { return clock_ != nullptr ? clock_->Now() : Now(); }

std::string GitStore::LockPath() const {
  const std::string git = path::Join(repo_, ".git");
  if (IsFolder(git)) return path::Join(git, "kesh-missions.lock");
  const char* tmp = std::getenv("TMPDIR");
  const std::string dir = tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
  return path::Join(dir, "kesh-missions-" + Sha256Hex(repo_).substr(0, 16) + ".lock");
}

namespace {

// The listing both record kinds share: the repository's own folder first,
// one record per id, the repository's copy kept, else the newest.
template <class R>
std::vector<R> Collect(std::vector<std::string> checkouts, const std::string& repo,
                       const std::function<void(const std::string&, std::vector<R>&)>& read) {
  std::stable_partition(checkouts.begin(), checkouts.end(),
                        [&](const std::string& c) { return c == repo; });
  std::vector<R> all;
  std::map<std::string, size_t> at;
  for (const std::string& co : checkouts) {
    std::vector<R> found;
    read(co, found);
    for (R& r : found) {
      r.Repo = co;
      auto it = at.find(r.ID);
      if (it == at.end()) {
        at.emplace(r.ID, all.size());
        all.push_back(std::move(r));
        continue;
      }
      R& held = all[it->second];
      if (held.Repo == repo) continue;
      if (r.UpdatedAt > held.UpdatedAt) held = std::move(r);
    }
  }
  std::sort(all.begin(), all.end(), [](const R& a, const R& b) { return a.ID < b.ID; });
  return all;
}

}  // namespace

std::vector<Mission> GitStore::List(const Context&) const {
  return Collect<Mission>(Checkouts(), repo_, [](const std::string& co, std::vector<Mission>& out) {
    const std::string dir = MissionsOf(co);
    for (const std::string& name : SubFolders(dir))
      if (auto m = ReadMission(path::Join(dir, name))) out.push_back(std::move(m->rec));
  });
}

std::vector<Goal> GitStore::ListGoals(const Context&) const {
  return Collect<Goal>(Checkouts(), repo_, [](const std::string& co, std::vector<Goal>& out) {
    const std::string dir = MissionsOf(co);
    for (const std::string& mission : SubFolders(dir)) {
      const std::string goals = path::Join(dir, mission, "goals");
      for (const std::string& name : SubFolders(goals)) {
        auto g = ReadGoal(path::Join(goals, name));
        if (!g) continue;
        g->rec.Mission = mission == kUnknownMission ? "" : mission;
        out.push_back(std::move(g->rec));
      }
    }
  });
}

namespace {

Result<std::pair<Found, RecordFile<Mission>>> FindMission(const std::vector<std::string>& checkouts,
                                                          std::string_view id,
                                                          const std::string& repo) {
  KESH_TRY(PlainElement(id));
  for (const std::string& co : checkouts) {
    const std::string folder = path::Join(MissionsOf(co), std::string(id));
    if (auto m = ReadMission(folder))
      return std::make_pair(Found{folder, path::Join(folder, kMissionFile)}, std::move(*m));
  }
  return Fail(Code::kNotFound, fmt::format("no mission {} in {}", id, repo));
}

Result<std::pair<Found, RecordFile<Goal>>> FindGoal(const std::vector<std::string>& checkouts,
                                                    std::string_view id, const std::string& repo) {
  KESH_TRY(PlainElement(id));
  for (const std::string& co : checkouts) {
    const std::string dir = MissionsOf(co);
    for (const std::string& mission : SubFolders(dir)) {
      const std::string folder = path::Join(dir, mission, "goals", std::string(id));
      if (auto g = ReadGoal(folder))
        return std::make_pair(Found{folder, path::Join(folder, kGoalFile)}, std::move(*g));
    }
  }
  return Fail(Code::kNotFound, fmt::format("no goal {} in {}", id, repo));
}

}  // namespace

Status GitStore::Update(const Context&, std::string_view id, const Patch& patch) const {
  KESH_TRY(PlainElement(id));
  KESH_ASSIGN_OR_RETURN(HeldLock lock, TakeLock(LockPath()));
  KESH_ASSIGN_OR_RETURN(auto found, FindMission(Checkouts(), id, repo_));
  RecordFile<Mission>& f = found.second;
  Mission& m = f.rec;
  if (patch.Status) {
    m.Status = *patch.Status;
    m.ClosedAt = m.Status == "completed" || m.Status == "closed" ? UTCSeconds(NowTime()) : "";
  }
  if (patch.Assignee) m.Assignee = *patch.Assignee;
  if (patch.Title && !TrimSpace(*patch.Title).empty()) m.Title = std::string(TrimSpace(*patch.Title));
  if (patch.PolicyTitle) m.PolicyTitle = std::string(TrimSpace(*patch.PolicyTitle));
  return WriteRecord(found.first.path, f);
}

Status GitStore::Append(const Context&, std::string_view id, std::string_view line) const {
  KESH_TRY(PlainElement(id));
  KESH_ASSIGN_OR_RETURN(HeldLock lock, TakeLock(LockPath()));
  KESH_ASSIGN_OR_RETURN(auto found, FindMission(Checkouts(), id, repo_));
  const std::vector<std::string>& lines = found.second.rec.Lines;
  if (std::find(lines.begin(), lines.end(), line) != lines.end()) return {};
  return AppendIn(found.first.folder, line, NowTime());
}

namespace {

Result<std::string> NewGoalID(const std::vector<std::string>& checkouts, const std::string& repo) {
  for (int i = 0; i < 32; ++i) {
    uint8_t b[3];
    size_t got = 0;
    while (got < sizeof b) {
      const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Code::kUnavailable, "getrandom: " + ErrnoText(errno));
      }
      got += static_cast<size_t>(n);
    }
    const std::string id = "kg-" + HexEncode(std::span<const uint8_t>(b, sizeof b));
    if (!FindGoal(checkouts, id, repo)) return id;
  }
  return Fail(Code::kAlreadyExists, "could not mint a free goal id after 32 tries");
}

}  // namespace

Result<Goal> GitStore::CreateGoal(const Context&, const GoalDraft& draft) const {
  KESH_TRY(ValidGoal(draft));
  KESH_ASSIGN_OR_RETURN(std::string id, NewGoalID(Checkouts(), repo_));
  const std::string mission(TrimSpace(draft.Mission));
  KESH_ASSIGN_OR_RETURN(std::string goals, GoalsDir(repo_, mission));
  const Time now = NowTime();
  RecordFile<Goal> f;
  Goal& g = f.rec;
  g.ID = id;
  g.Mission = mission;
  g.Objective = std::string(TrimSpace(draft.Objective));
  g.Outcome = std::string(TrimSpace(draft.Outcome));
  g.Creator = draft.Creator;
  g.Status = "open";
  g.CreatedAt = UTCSeconds(now);
  g.Repo = repo_;
  const std::string folder = path::Join(goals, id);
  KESH_TRY(WriteRecord(path::Join(folder, kGoalFile), f));
  for (const std::string& line : draft.Lines) KESH_TRY(AppendIn(folder, line, now));
  g.Lines = draft.Lines;
  g.UpdatedAt = g.CreatedAt;
  return g;
}

Status GitStore::UpdateGoal(const Context&, std::string_view id, const GoalPatch& patch) const {
  KESH_ASSIGN_OR_RETURN(auto found, FindGoal(Checkouts(), id, repo_));
  RecordFile<Goal>& f = found.second;
  Goal& g = f.rec;
  if (patch.Status) {
    g.Status = *patch.Status;
    g.EndedAt = GoalEnded(g.Status) ? UTCSeconds(NowTime()) : "";
  }
  if (patch.Assignee) g.Assignee = *patch.Assignee;
  if (patch.Outcome) {
    if (TrimSpace(*patch.Outcome).empty())
      return Fail(Code::kInvalidArgument,
                  "a goal cannot be left with no outcome — that is what makes it a goal");
    g.Outcome = std::string(TrimSpace(*patch.Outcome));
  }
  if (patch.Objective) {
    KESH_TRY(ValidTitle(*patch.Objective));
    g.Objective = std::string(TrimSpace(*patch.Objective));
  }
  std::string folder = found.first.folder;
  if (patch.Mission && TrimSpace(*patch.Mission) != TrimSpace(g.Mission)) {
    const std::string mission(TrimSpace(*patch.Mission));
    KESH_ASSIGN_OR_RETURN(std::string goals, GoalsDir(CheckoutOf(folder), mission));
    g.Mission = mission;
    const std::string moved = path::Join(goals, g.ID);
    if (moved != folder) {
      KESH_TRY(MkdirAll(goals, 0755));
      KESH_TRY(fs::Real().Rename(folder, moved));
      folder = moved;
    }
  }
  return WriteRecord(path::Join(folder, kGoalFile), f);
}

Status ValidTitle(std::string_view title) {
  const std::string_view t = TrimSpace(title);
  if (t.empty()) return Fail(Code::kInvalidArgument, "a mission needs a title");
  if (t.front() == '-') {
    return Fail(Code::kInvalidArgument,
                Quote(t) + " looks like a flag, not a piece of work — if you were asking for "
                           "usage, run `kesh mission` with no arguments");
  }
  return {};
}

Status ValidGoal(const GoalDraft& draft) {
  if (TrimSpace(draft.Objective).empty())
    return Fail(Code::kInvalidArgument,
                "a goal needs an objective — what the work is, in your own words");
  KESH_TRY(ValidTitle(draft.Objective));
  if (TrimSpace(draft.Outcome).empty())
    return Fail(Code::kInvalidArgument,
                "a goal needs a stated outcome — \"done when …\". Without one nothing can ever say "
                "it was reached, which makes it a note, not a goal");
  return {};
}

bool GoalEnded(std::string_view status) {
  const std::string s = ToLower(TrimSpace(status));
  return s == "reached" || s == "abandoned";
}

std::string MarkerText(const Mission& m) {
  if (m.Lines.empty()) return m.Description;
  return m.Description + "\n" + Join(m.Lines, "\n");
}

std::string StandingAgent(std::string_view text) {
  for (const std::string& raw : Split(text, "\n")) {
    const std::string_view line = TrimSpace(raw);
    if (!HasPrefix(line, kMarkerOpen)) continue;
    const std::string_view rest = line.substr(kMarkerOpen.size());
    if (HasSuffix(rest, "]")) return std::string(rest.substr(0, rest.size() - 1));
  }
  return "";
}

}  // namespace kesh::missions
