#include "outputs/repository_evidence.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>
#include <set>

#include "base/json_read.h"
#include "base/path.h"
#include "base/strings.h"
#include "forge/shell_words.h"

namespace kesh::outputs {
namespace {

constexpr size_t kMaxCandidates = 64;
constexpr size_t kMaxCandidateFolders = 64;

constexpr std::string_view kFromSessionDir = "session directory";
constexpr std::string_view kNoRepoForSessionDir = "no Git repository found for session directory";
constexpr std::string_view kSessionDirChanged = "session directory changed";
constexpr std::string_view kConfirmedChange = "confirmed file change";
constexpr std::string_view kExplicitWorkdir = "explicit command working directory";

class ProcessRepoResolver : public RepoResolver {
 public:
  std::optional<RepoRef> Resolve(const std::string& folder) override {
    return ProcessResolver().ResolveWorkingRepository(folder);
  }
  bool Unplaced(const std::string& folder) override { return ProcessResolver().Unplaced(folder); }
};

// Each folder is asked once per call, and "unplaced" only when it resolved
// to nothing.
class OnceResolver {
 public:
  explicit OnceResolver(RepoResolver& r) : r_(r) {}
  const std::optional<RepoRef>& Resolve(const std::string& folder) {
    auto it = repos_.find(folder);
    if (it == repos_.end()) it = repos_.emplace(folder, r_.Resolve(folder)).first;
    return it->second;
  }
  bool Unplaced(const std::string& folder) {
    if (Resolve(folder)) return false;
    auto it = unplaced_.find(folder);
    if (it == unplaced_.end()) it = unplaced_.emplace(folder, r_.Unplaced(folder)).first;
    return it->second;
  }

 private:
  RepoResolver& r_;
  std::map<std::string, std::optional<RepoRef>> repos_;
  std::map<std::string, bool> unplaced_;
};

struct Candidate {
  std::vector<std::string> dirs;
  std::string source;
  Time at{};
  std::string receipt;
};

bool MainThread(const wire::TxEvent& ev) { return !ev.thread || ev.thread->empty(); }

const RE2& RepositoryExitCode() {
  static const RE2* re = new RE2(
      R"re((?i)(?:"exit_code"\s*:\s*|(?:process exited with code|exit code)\s*:?\s*)(-?\d+))re");
  return *re;
}

// A path made absolute against base; empty when it cannot be.
std::string AbsAgainst(std::string_view p, std::string_view base) {
  if (p.empty()) return "";
  if (HasPrefix(p, "/")) return path::Clean(p);
  if (HasPrefix(base, "/")) return path::Join({base, p});
  return "";
}

void SortByID(std::vector<RepoRef>& repos) {
  std::sort(repos.begin(), repos.end(),
            [](const RepoRef& a, const RepoRef& b) { return a.id < b.id; });
}

void SortEntries(std::vector<RepositoryEntry>& entries) {
  std::stable_sort(entries.begin(), entries.end(), [](const auto& a, const auto& b) {
    return RepositoryKey(a.Repository.id) < RepositoryKey(b.Repository.id);
  });
}

bool HasID(const std::vector<RepoRef>& repos, const std::string& id) {
  return std::any_of(repos.begin(), repos.end(), [&](const RepoRef& r) { return r.id == id; });
}

}  // namespace

RepoResolver& DefaultRepoResolver() {
  static auto* r = new ProcessRepoResolver();
  return *r;
}

bool RepositoryToolSucceeded(const wire::TxResult* result) {
  if (result == nullptr || !result->ok || result->truncated) return false;
  const std::string& out = result->output;
  if (Result<json::Document> doc = json::Document::Parse(out); doc && doc->root().IsObject()) {
    json::Value root = doc->root();
    if (json::Value code = root.GetExact("exit_code"); code && code.RawText() != "0") return false;
    if (json::Value is_err = root.GetExact("isError"); is_err && is_err.RawText() == "true")
      return false;
    if (root.GetExact("error")) return false;
  }
  if (HasPrefix(TrimSpace(out), "Error:") || Contains(out, "<tool_use_error>")) return false;
  re2::StringPiece in(out);
  std::string code;
  while (RE2::FindAndConsume(&in, RepositoryExitCode(), &code)) {
    if (code != "0") return false;
  }
  return true;
}

ToolFolders RepositoryToolDirectories(const wire::TxTool& call, std::string_view base) {
  const std::string_view name = TrimPrefix(call.name, "functions.");
  static const std::set<std::string_view> kEdits = {"Edit",         "Write",      "MultiEdit",
                                                    "NotebookEdit", "write_file", "create_file"};
  static const std::set<std::string_view> kShells = {"Bash",        "exec",          "shell",
                                                     "local_shell", "run_command",   "exec_command",
                                                     "container.exec"};
  ToolFolders tf;
  if (kEdits.contains(name)) {
    Result<json::Document> doc = json::Document::Parse(call.input.bytes);
    if (!doc || !doc->root().IsObject()) return tf;
    for (std::string_view key : {"file_path", "path", "notebook_path"}) {
      std::optional<std::string_view> v = doc->root().Get(key).String();
      std::string abs = AbsAgainst(v.value_or(""), base);
      if (abs.empty()) continue;
      tf.dirs.push_back(path::Dir(abs));
      tf.source = kConfirmedChange;
      return tf;
    }
    return tf;
  }
  if (name == "apply_patch") {
    Result<json::Document> doc = json::Document::Parse(call.input.bytes);
    if (!doc) return tf;
    std::optional<std::string_view> patch = doc->root().String();
    if (!patch) return tf;
    for (const std::string& line : Split(*patch, "\n")) {
      for (std::string_view mark :
           {"*** Add File: ", "*** Update File: ", "*** Delete File: ", "*** Move to: "}) {
        if (!HasPrefix(line, mark)) continue;
        std::string abs = AbsAgainst(std::string_view(line).substr(mark.size()), base);
        if (!abs.empty()) tf.dirs.push_back(path::Dir(abs));
      }
    }
    if (!tf.dirs.empty()) tf.source = kConfirmedChange;
    return tf;
  }
  if (kShells.contains(name)) {
    std::string dir = ExplicitWorkdir(call.input, base);
    if (!dir.empty()) {
      tf.dirs.push_back(std::move(dir));
      tf.source = kExplicitWorkdir;
    }
  }
  return tf;
}

void MergeRepositoryEntry(std::vector<RepositoryEntry>& entries, const RepositoryEntry& entry) {
  const std::string key = RepositoryKey(entry.Repository.id);
  if (key.empty()) return;
  for (RepositoryEntry& e : entries) {
    if (RepositoryKey(e.Repository.id) != key) continue;
    if (!IsZero(entry.First) && (IsZero(e.First) || e.First > entry.First)) e.First = entry.First;
    if (entry.Last > e.Last) e.Last = entry.Last;
    if (entry.Relation == "started_in") e.Relation = "started_in";
    if (e.Repository.owner.empty()) e.Repository.owner = entry.Repository.owner;
    if (e.Repository.path.empty()) e.Repository.path = entry.Repository.path;
    return;
  }
  entries.push_back(entry);
}

EvidenceResult RepositoryEvidenceBlocked(const WorkingRepository* prev,
                                         const std::string& session_dir,
                                         const std::vector<wire::TxEvent>& events,
                                         RepoResolver& resolver) {
  OnceResolver res(resolver);
  WorkingRepository rec = prev ? *prev : WorkingRepository{};
  const std::string start_dir = rec.RuntimeDir;
  const Time start_at = rec.RuntimeAt;
  auto repos = [&]() -> std::vector<RepoRef> { return rec.Repositories.value_or(std::vector<RepoRef>{}); };

  // The session folder.
  if (rec.RuntimeDir.empty() && !session_dir.empty()) {
    if (!repos().empty()) {
      rec.RuntimeDir = session_dir;
    } else if (const std::optional<RepoRef>& r = res.Resolve(session_dir)) {
      rec.RuntimeDir = session_dir;
      rec.Source = kFromSessionDir;
      rec.Repositories = std::vector<RepoRef>{*r};
    } else if (!res.Unplaced(session_dir)) {
      rec.RuntimeDir = session_dir;
      rec.Source = kNoRepoForSessionDir;
    }
  }

  std::map<std::string, const wire::TxResult*> results;
  for (const wire::TxEvent& ev : events)
    if (MainThread(ev) && ev.result) results[ev.result->tool_use_id] = &*ev.result;

  std::vector<Candidate> candidates, worked;
  for (const wire::TxEvent& ev : events) {
    if (!MainThread(ev) || IsZero(ev.at)) continue;
    std::string base;
    if (!ev.working_directory.empty() && ev.at >= rec.RuntimeAt) {
      const bool differed = ev.working_directory != rec.RuntimeDir;
      rec.RuntimeDir = ev.working_directory;
      rec.RuntimeAt = ev.at;
      base = ev.working_directory;
      if (differed && ev.at > rec.At)
        candidates.push_back({{ev.working_directory}, std::string(kSessionDirChanged), ev.at, ""});
    } else {
      base = rec.RuntimeDir.empty() ? session_dir : rec.RuntimeDir;
    }
    if (!ev.tool || ev.tool->truncated) continue;
    auto it = results.find(ev.tool->tool_use_id);
    if (it == results.end() || !RepositoryToolSucceeded(it->second)) continue;
    ToolFolders tf = RepositoryToolDirectories(*ev.tool, base);
    if (tf.dirs.empty()) continue;
    Candidate c{std::move(tf.dirs), std::move(tf.source), ev.at, ev.tool->tool_use_id};
    worked.push_back(c);
    if (!(ev.at < rec.At)) candidates.push_back(std::move(c));
  }

  std::stable_sort(candidates.begin(), candidates.end(),
                   [](const Candidate& a, const Candidate& b) { return a.at > b.at; });

  // The current repositories: the newest group of candidates that resolve.
  const std::string saved_source = rec.Source;
  const Time saved_at = rec.At;
  const std::string saved_receipt = rec.Receipt;
  std::vector<RepoRef> current;
  std::optional<Time> group;
  for (size_t i = 0; i < candidates.size(); ++i) {
    const Candidate& c = candidates[i];
    if (i == kMaxCandidates) {
      if (group && c.at == *group) current.clear();  // the group was cut short
      break;
    }
    if (group && c.at < *group) break;
    if (c.dirs.size() > kMaxCandidateFolders) continue;
    std::vector<RepoRef> refs;
    for (const std::string& d : c.dirs)
      if (const std::optional<RepoRef>& r = res.Resolve(d)) refs.push_back(*r);
    if (refs.empty()) continue;
    if (!group) {
      group = c.at;
      if (c.at == saved_at) current = repos();
      rec.Source = c.source;
      rec.At = c.at;
      rec.Receipt = c.receipt;
    }
    for (RepoRef& r : refs)
      if (!HasID(current, r.id)) current.push_back(std::move(r));
  }
  if (!current.empty()) {
    SortByID(current);
    rec.Repositories = std::move(current);
  } else {
    rec.Source = saved_source;
    rec.At = saved_at;
    rec.Receipt = saved_receipt;
  }

  // Where the session started.
  const bool has_started = std::any_of(rec.Entries.begin(), rec.Entries.end(),
                                       [](const auto& e) { return e.Relation == "started_in"; });
  if (!session_dir.empty() && !has_started) {
    if (const std::optional<RepoRef>& r = res.Resolve(session_dir)) {
      Time first{};
      for (const wire::TxEvent& ev : events) {
        if (ev.working_directory != session_dir || IsZero(ev.at)) continue;
        if (IsZero(first) || ev.at < first) first = ev.at;
      }
      MergeRepositoryEntry(rec.Entries, {*r, "started_in", first, first});
    }
  }

  std::set<std::string> blocked;
  for (const Candidate& w : worked) {
    for (const std::string& d : w.dirs) {
      if (const std::optional<RepoRef>& r = res.Resolve(d)) {
        MergeRepositoryEntry(rec.Entries, {*r, "worked_in", w.at, w.at});
      } else if (res.Unplaced(d)) {
        blocked.insert(d);
      }
    }
  }
  SortEntries(rec.Entries);

  // A folder change git cannot place yet is seen again once it can.
  if (rec.RuntimeDir != start_dir && !res.Resolve(rec.RuntimeDir) && res.Unplaced(rec.RuntimeDir)) {
    rec.RuntimeDir = start_dir;
    rec.RuntimeAt = start_at;
  }
  return {std::move(rec), std::vector<std::string>(blocked.begin(), blocked.end())};
}

std::optional<WorkingRepository> MergeRepositoryEvidence(
    const std::optional<WorkingRepository>& current, const std::optional<WorkingRepository>& next) {
  if (!current) return next;
  if (!next) return current;
  const bool cur_newer = current->At > next->At;
  const WorkingRepository& base = cur_newer ? *current : *next;
  const WorkingRepository& other = cur_newer ? *next : *current;
  WorkingRepository out = base;
  for (const RepositoryEntry& e : other.Entries) MergeRepositoryEntry(out.Entries, e);
  SortEntries(out.Entries);
  if (current->At == next->At) {
    std::vector<RepoRef> repos = out.Repositories.value_or(std::vector<RepoRef>{});
    for (const RepoRef& r : current->Repositories.value_or(std::vector<RepoRef>{}))
      if (!HasID(repos, r.id)) repos.push_back(r);
    SortByID(repos);
    if (out.Repositories || !repos.empty()) out.Repositories = std::move(repos);
  }
  const WorkingRepository& runtime = current->RuntimeAt > next->RuntimeAt ? *current : *next;
  out.RuntimeDir = runtime.RuntimeDir;
  out.RuntimeAt = runtime.RuntimeAt;
  return out;
}

}  // namespace kesh::outputs
