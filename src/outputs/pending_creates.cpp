#include "outputs/pending_creates.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <set>

#include <re2/re2.h>

#include "base/files.h"
#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitenv/run.h"
#include "outputs/codex_wrapper.h"
#include "repos/git_queries.h"
#include "forge/gh_run.h"
#include "forge/pr_address.h"
#include "outputs/state/references.h"
#include "forge/shell_words.h"
#include "outputs/state/state_ops.h"

namespace kesh::outputs {

namespace {

constexpr Duration kBackstopWait = 5 * kMinute;
constexpr Duration kNoURLWindow = 24 * kHour;
constexpr Duration kCreateSlack = 60 * kSecond;

const RE2& PRURLPattern() {
  static const RE2* re = new RE2(R"((https?://[^\s"'`<>]+/(?:pull|pulls|merge_requests)/\d+))");
  return *re;
}
const RE2& BackgroundIDPattern() {
  static const RE2* re = new RE2(R"(Command running in background with ID: ([A-Za-z0-9_-]+))");
  return *re;
}
const RE2& OutputFilePattern() {
  static const RE2* re = new RE2(R"(Output is being written to: (\S+))");
  return *re;
}
const RE2& YieldPattern() {
  static const RE2* re = new RE2(R"(Process running with session ID (\d+))");
  return *re;
}

std::string_view BaseToolName(std::string_view name) {
  if (name.size() > 9 && HasPrefix(name, "functions.")) return name.substr(10);
  return name;
}

bool Correlatable(const PendingPRCreate& p) { return p.Outcome != "minted" && p.Outcome != "expired"; }

// A string member of a JSON object, keys matched without regard to case.
std::string InputString(const json::Raw& input, std::string_view key) {
  Result<json::Document> doc = json::Document::Parse(input.bytes);
  if (!doc || !doc->root().IsObject()) return {};
  const std::optional<std::string_view> v = doc->root().Get(key).String();
  return v ? std::string(*v) : std::string();
}

std::string RealOrClean(std::string_view p) {
  const std::string cleaned = path::Clean(p);
  char buf[PATH_MAX];
  if (::realpath(cleaned.c_str(), buf) != nullptr) return buf;
  return cleaned;
}

}  // namespace

bool IsShellTool(std::string_view name) {
  static const std::set<std::string_view>* kShell = new std::set<std::string_view>{
      "Bash", "exec", "shell", "local_shell", "run_command", "exec_command", "container.exec"};
  return kShell->contains(name);
}

std::string PendingKey(const PendingPRCreate& p) {
  std::string k = p.Session + "|" + p.ToolCallID;
  if (p.InnerCall != 0) k += "#kesh-inner-" + std::to_string(p.InnerCall);
  return k;
}

bool PendingOpen(const PendingPRCreate* p, Time now, Duration horizon) {
  return p != nullptr && Correlatable(*p) && (horizon <= Duration::zero() || now - p->At <= horizon);
}

bool PendingExpired(const PendingPRCreate* p, Time now, Duration horizon) {
  return p != nullptr && !p->Backfilled && p->Outcome.empty() && horizon > Duration::zero() && now - p->At > horizon;
}

bool DueForBackstop(const PendingPRCreate* p, Time now, Duration horizon) {
  return p != nullptr && p->Outcome.empty() && p->EndStatus == "completed" && !IsZero(p->EndedAt) &&
         now - p->EndedAt >= kBackstopWait &&
         (p->Backfilled || horizon <= Duration::zero() || now - p->At <= horizon);
}

bool NoURLBackstopDue(const PendingPRCreate* p, Time now) {
  return p != nullptr && p->ResultKind == "no_url" && !p->Head.empty() && !p->RepositoryID.empty() &&
         (p->EndStatus.empty() || p->EndStatus == "completed") && !IsZero(p->ResultAt) && p->Outcome.empty() &&
         IsZero(p->BranchAskedAt) && now - p->ResultAt >= kBackstopWait && now - p->At <= kNoURLWindow;
}

CreateBranchFn& CreateBranch() {
  static CreateBranchFn* f = new CreateBranchFn(Branch);
  return *f;
}

PendingPRCreate PendingFromCreate(std::string_view session, std::string_view thread, std::string_view session_cwd,
                                  const wire::TxEvent& event, std::string_view command, std::string_view output) {
  PendingPRCreate p;
  std::string task, file, process;
  if (RE2::PartialMatch(output, BackgroundIDPattern(), &task)) {
    p.TaskID = task;
    if (RE2::PartialMatch(output, OutputFilePattern(), &file))
      p.OutputFile = std::string(TrimRight(file, "."));
  } else if (event.tool && BaseToolName(event.tool->name) == "exec_command" &&
             RE2::PartialMatch(output, YieldPattern(), &process)) {
    p.ProcessID = process;
  }
  if (p.TaskID.empty() && p.OutputFile.empty() && p.ProcessID.empty()) p.ResultKind = "no_url";
  p.Session = std::string(session);
  p.Thread = std::string(thread);
  if (event.tool) {
    p.ToolCallID = event.tool->tool_use_id;
    p.Tool = event.tool->name;
  }
  p.Seq = event.seq;
  p.At = event.at;
  p.Cwd = CreateCwd(event, command, session_cwd);
  const CreateFlagValues flags = CreateFlags(command);
  p.Head = flags.head;
  p.Repo = flags.repo;
  if (p.ResultKind == "no_url") FreezeNoURLContext(p, command);
  if (Contains(p.Head, ":")) {
    p.Outcome = "not_asked";
    p.OutcomeAt = event.at;
    p.OutcomeDetail = std::string(kCrossRepositoryDetail);
  }
  return p;
}

void FreezeNoURLContext(PendingPRCreate& p, std::string_view command) {
  p.RepositoryID = GitHubRemoteID(OriginRemote()(p.Cwd));
  if (p.Head.empty() && SupportedPushHEAD(command)) p.Head = CreateBranch()(p.Cwd);
  if (!p.Repo.empty() && (p.RepositoryID.empty() || GitHubRepoFlagID(p.Repo) != p.RepositoryID)) {
    p.Outcome = "not_asked";
    p.OutcomeAt = p.At;
    p.OutcomeDetail = std::string(kCrossRepositoryDetail);
  }
  if (p.OutcomeDetail.empty()) {
    if (p.RepositoryID.empty())
      p.OutcomeDetail = "the create repository has no supported GitHub origin, so its branch cannot be queried";
    else if (p.Head.empty())
      p.OutcomeDetail = "the original create branch is unknown; repository discovery remains the recovery path";
  }
}

PendingPRCreate MergePending(const PendingPRCreate* old_rec, const PendingPRCreate* new_rec) {
  if (old_rec == nullptr) return new_rec ? *new_rec : PendingPRCreate{};
  PendingPRCreate out = *old_rec;
  if (new_rec == nullptr) return out;
  const PendingPRCreate& n = *new_rec;
  for (auto [dst, src] : {std::pair{&out.Thread, &n.Thread}, {&out.Tool, &n.Tool}, {&out.Cwd, &n.Cwd},
                          {&out.Head, &n.Head}, {&out.Repo, &n.Repo}, {&out.OutputFile, &n.OutputFile},
                          {&out.TaskID, &n.TaskID}, {&out.ProcessID, &n.ProcessID},
                          {&out.RepositoryID, &n.RepositoryID}, {&out.ResultKind, &n.ResultKind}})
    if (dst->empty()) *dst = *src;
  if (!n.TaskID.empty() || !n.OutputFile.empty() || !n.ProcessID.empty()) {
    out.ResultKind.clear();
    if (out.Outcome.empty()) out.OutcomeDetail.clear();
  }
  if (IsZero(out.ResultAt)) out.ResultAt = n.ResultAt;
  if (IsZero(out.BranchAskedAt)) out.BranchAskedAt = n.BranchAskedAt;
  out.ProcessClosed = out.ProcessClosed || n.ProcessClosed;
  if (IsZero(out.At)) {
    out.At = n.At;
    out.Seq = n.Seq;
  }
  if (IsZero(out.EndedAt) && !IsZero(n.EndedAt)) out.EndedAt = n.EndedAt;
  if (out.EndStatus.empty()) out.EndStatus = n.EndStatus;
  if (n.ResultKind == "no_url" && n.EndStatus == "failed" && out.Outcome.empty()) out.OutcomeDetail = n.OutcomeDetail;
  if ((out.Outcome.empty() && !n.Outcome.empty()) || (n.Outcome == "minted" && out.Outcome != "minted")) {
    out.Outcome = n.Outcome;
    out.OutcomeAt = n.OutcomeAt;
    out.OutcomeDetail = n.OutcomeDetail;
  }
  if (out.URL.empty()) out.URL = n.URL;
  return out;
}

std::string MatchRead(const PendingTable& pend, std::string_view base, const json::Raw& input, std::string_view cmd) {
  std::string file, task, session;
  if (base == "Read") file = InputString(input, "file_path");
  else if (base == "TaskOutput") task = InputString(input, "task_id");
  else if (base == "write_stdin") {
    Result<json::Document> doc = json::Document::Parse(input.bytes);
    if (doc && doc->root().IsObject()) {
      const json::Value v = doc->root().Get("session_id");
      if (v.valid()) session = RawID(v.RawText());
    }
  } else if (!IsShellTool(base)) {
    return {};
  }
  std::string hit;
  int hits = 0;
  for (const auto& [key, p] : pend) {
    if (!Correlatable(p)) continue;
    bool h = false;
    if (base == "Read") h = !p.OutputFile.empty() && !file.empty() && path::Clean(p.OutputFile) == path::Clean(file);
    else if (base == "TaskOutput") h = !p.TaskID.empty() && p.TaskID == task;
    else if (base == "write_stdin") h = !p.ProcessID.empty() && !p.ProcessClosed && session == p.ProcessID;
    else h = !p.OutputFile.empty() && Contains(cmd, p.OutputFile);
    if (h) {
      ++hits;
      hit = key;
    }
  }
  return hits == 1 ? hit : std::string();
}

void ApplyNotice(PendingPRCreate& p, bool finished, std::string_view status, std::string_view output_file,
                 std::string_view task_id, Time at) {
  if (p.OutputFile.empty() && !output_file.empty()) p.OutputFile = std::string(output_file);
  if (p.TaskID.empty() && !task_id.empty()) p.TaskID = std::string(task_id);
  if (!finished) return;
  p.EndedAt = at;
  p.EndStatus = ToLower(TrimSpace(status));
  if (p.EndStatus != "completed" && p.Outcome.empty()) {
    p.Outcome = "ended_unsuccessfully";
    p.OutcomeAt = at;
    p.OutcomeDetail = "the background call ended " + p.EndStatus + ", and a call that failed produced nothing";
  }
}

void FillPendingEnd(PendingPRCreate* p, const DetectSpawnEnd& end) {
  if (p == nullptr) return;
  if (IsZero(p->EndedAt)) {
    ApplyNotice(*p, end.Finished, end.Status, end.OutputFile, end.Thread, end.At);
    return;
  }
  if (p->OutputFile.empty()) p->OutputFile = end.OutputFile;
}

std::pair<std::string, std::string> HeadFor(const PendingPRCreate& p, const HeadWorktreeLister& list) {
  if (!p.Head.empty()) return {p.Head, {}};
  if (p.Cwd.empty()) return {{}, "the directory the call ran in is unknown, so its branch is unknown"};
  Result<std::vector<HeadWorktree>> listed = list ? list(p.Cwd) : Worktrees(p.Cwd);
  if (!listed) return {{}, "git could not list the worktrees of " + p.Cwd + ", so its branch is unknown"};
  const std::string folder = RealOrClean(p.Cwd);
  const HeadWorktree* best = nullptr;
  size_t best_len = 0;
  for (const HeadWorktree& w : *listed) {
    const std::string wp = RealOrClean(w.Path);
    const bool holds = folder == wp || HasPrefix(folder, wp == "/" ? wp : wp + "/");
    if (holds && (best == nullptr || wp.size() > best_len)) {
      best = &w;
      best_len = wp.size();
    }
  }
  if (best == nullptr) return {{}, "no worktree of that repository holds " + p.Cwd};
  if (best->Bare) return {{}, "a bare checkout is on no branch"};
  if (!best->Branch.empty()) return {best->Branch, {}};
  return {{}, "a detached checkout is on no branch"};
}

std::pair<std::string, std::string> BackstopVerdict(const PendingPRCreate& p, std::string_view head,
                                                    const BranchPR& pr, const Error* err) {
  if (err != nullptr) return {"asked_unavailable", ForgeReason(*err)};
  if (pr.URL.empty() || !RE2::PartialMatch(pr.URL, PRURLPattern()))
    return {"asked_none", "the forge named no pull request for branch " + std::string(head)};
  if (pr.HeadRefName == head) {
    const Time created = ForgeTime(pr.CreatedAt);
    if (!IsZero(created) && created >= p.At - kCreateSlack && created <= p.EndedAt + kCreateSlack)
      return {"minted", std::string(kMintedByBackstopDetail)};
    return {"asked_none", "the forge's pull request for " + std::string(head) + " was created at " +
                              FormatRFC3339(created) + ", outside the call's run"};
  }
  return {"asked_none", "the forge named a pull request for branch " + pr.HeadRefName + ", not " + std::string(head)};
}

std::pair<std::string, std::string> NoURLBackstopVerdict(const PendingPRCreate& p, std::string_view head,
                                                         const BranchPR& pr, const Error* err, Time request_at) {
  if (err != nullptr) return {"asked_unavailable", SafeForgeError(err)};
  const std::string state = ToLower(pr.State);
  const Time created = ForgeTime(pr.CreatedAt);
  if (!p.RepositoryID.empty() && (state == "open" || state == "merged" || state == "closed") &&
      !CanonicalPRURL(pr.URL).empty() && pr.HeadRefName == head && !IsZero(created) &&
      created >= p.At - kCreateSlack && created <= request_at && PRRepositoryID(pr.URL) == p.RepositoryID)
    return {"minted", std::string(kMintedNoURLDetail)};
  return {"asked_none", "the forge named no matching pull request inside the observed creation window"};
}

Detected PendingRow(const PendingPRCreate& p, std::string_view url, std::string_view detail, std::string_view rule) {
  Detected d;
  d.Kind = "pull_request";
  d.Ref = std::string(url);
  d.Session = p.Session;
  d.Thread = p.Thread;
  d.ToolCallID = p.ToolCallID;
  d.InnerCall = p.InnerCall;
  d.Tool = p.Tool;
  d.Seq = p.Seq;
  d.At = p.At;
  d.Cwd = p.Cwd;
  d.Detail = std::string(detail);
  d.Rule = std::string(rule);
  d.ID = ID(Resolve(d.Cwd, d.Ref));
  return d;
}

std::vector<std::string> DistinctPRURLs(std::string_view text) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  re2::StringPiece input(text.data(), text.size());
  std::string m;
  while (RE2::FindAndConsume(&input, PRURLPattern(), &m))
    if (seen.insert(Normalise(m)).second) out.push_back(m);
  return out;
}

std::vector<PendingPRCreate> OpenPendingFor(const State& s, std::string_view session, Time now, Duration horizon) {
  std::vector<PendingPRCreate> out;
  if (!s.PendingPRCreates) return out;
  for (const auto& [key, p] : *s.PendingPRCreates)
    if (p && p->Session == session && PendingOpen(p.get(), now, horizon)) out.push_back(*p);
  SortPending(out);
  return out;
}

void PutPending(State& s, const PendingPRCreate& p) {
  if (!s.PendingPRCreates) s.PendingPRCreates.emplace();
  const std::string key = PendingKey(p);
  auto it = s.PendingPRCreates->find(key);
  const PendingPRCreate* held = it != s.PendingPRCreates->end() ? it->second.get() : nullptr;
  (*s.PendingPRCreates)[key] = std::make_shared<const PendingPRCreate>(MergePending(held, &p));
}

void SortPending(std::vector<PendingPRCreate>& list) {
  std::stable_sort(list.begin(), list.end(), [](const PendingPRCreate& a, const PendingPRCreate& b) {
    if (a.At != b.At) return a.At < b.At;
    return PendingKey(a) < PendingKey(b);
  });
}

Result<bool> FileMentionsPRCreate(const std::string& path) {
  static constexpr std::string_view kNeedle = "gh pr create";
  static constexpr size_t kKeep = kNeedle.size() - 1;
  static constexpr size_t kBuffer = 64 * 1024 + kKeep;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  std::string buf(kBuffer, '\0');
  size_t filled = 0;
  for (;;) {
    const ssize_t n = ::read(fd, buf.data() + filled, kBuffer - filled);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(PathError("read", path, errno));
    }
    if (n == 0) return false;
    filled += static_cast<size_t>(n);
    if (std::string_view(buf.data(), filled).find(kNeedle) != std::string_view::npos) return true;
    if (filled > kKeep) {
      std::memmove(buf.data(), buf.data() + filled - kKeep, kKeep);
      filled = kKeep;
    }
  }
}

}  // namespace kesh::outputs
