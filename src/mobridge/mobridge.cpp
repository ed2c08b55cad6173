/*
 * Finds plans in the ledger folders of an outside tool, sorts the judgments recorded beside them,
 * and runs the tool as a child process. LedgerRoot and RepoID supply the two variable parts of a
 * ledger's path; Scan joins them, reads each plan's meta.json and orders the result. A plan's Path
 * then leads ReadChecks to the annotations.json in the same folder, where IsDecisionRecord classes
 * the source of each judgment. Input that cannot be read yields fewer or empty results; RunMo
 * alone hands an error on.
 */
#include "mobridge/mobridge.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <set>

#include "base/files.h"
#include "base/json_read.h"
#include "base/json_record.h"
#include "base/os/lookpath.h"
#include "base/path.h"
#include "base/strings.h"
#include "gitenv/run.h"

// POSIX leaves this declaration to the program; RunMo copies the child's environment from it.
extern char** environ;

namespace kesh::mobridge {
namespace {

// meta.json and annotations.json are read only as regular files this big.
constexpr size_t kMaxLedgerFile = 4 << 20;
constexpr std::chrono::milliseconds kWaitDelay{2000};
// A day, so that in practice the caller's context decides when a run is cut off.
constexpr std::chrono::hours kNoDeadline{24};

struct Provenance {
  std::string agent_id, agent_type, repo_id;
};
KESH_JSON_RECORD(Provenance, KESH_F(agent_id, "agent_id"), KESH_F(agent_type, "agent_type"),
                 KESH_F(repo_id, "repo_id"));

// created_at stays text here, so a malformed time costs the plan its date and not the whole
// record.
struct Meta {
  std::string topic, slug, created_at, status;
  std::vector<std::string> authors;
  Provenance provenance;
};
KESH_JSON_RECORD(Meta, KESH_F(topic, "topic"), KESH_F(slug, "slug"), KESH_F(authors, "authors"),
                 KESH_F(created_at, "created_at"), KESH_F(status, "status"),
                 KESH_F(provenance, "provenance"));

struct Annotation {
  std::string section, kind, type, why, source_url, ref;
};
KESH_JSON_RECORD(Annotation, KESH_F(section, "section"), KESH_F(kind, "kind"), KESH_F(type, "type"),
                 KESH_F(why, "why"), KESH_F(source_url, "source_url"), KESH_F(ref, "ref"));

// The object form of annotations.json, which ReadChecks tries after the bare array.
struct Annotations {
  std::vector<Annotation> annotations;
};
KESH_JSON_RECORD(Annotations, KESH_F(annotations, "annotations"));

constexpr std::string_view kDefaultDecisionPaths[] = {"docs/adr", "docs/decisions",
                                                      "docs/architecture/decisions", "adr",
                                                      "decisions"};

// readdir promises no order, so the names are sorted; RepoID's choice rests on that. A folder that
// cannot be opened gives the same empty list as one without entries.
std::vector<std::string> SortedEntries(const std::string& dir) {
  std::vector<std::string> names;
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return names;
  while (dirent* e = ::readdir(d)) {
    std::string_view n = e->d_name;
    if (n != "." && n != "..") names.emplace_back(n);
  }
  ::closedir(d);
  std::sort(names.begin(), names.end());
  return names;
}

// stat follows links, so a link to a folder counts as a folder.
bool IsDir(const std::string& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

std::string LedgerRoot(const std::string& home) {
  if (const char* v = std::getenv("KESH_MO_LEDGERS")) {
    std::string root(TrimSpace(v));
    if (!root.empty()) return root;
  }
  if (kMoDomainFolder.empty() || home.empty()) return "";
  return path::Join(home, ".local", "share", "morvik", kMoDomainFolder, "ledgers");
}

// With several pointers the smallest name wins, whatever order the disk lists them in: .repo_b and
// .repo_a give repo_a.
std::string RepoID(const std::string& repo) {
  // The pointer folder is only listed, never read.
  for (const std::string& n : SortedEntries(path::Join(repo, ".morvik")))
    if (HasPrefix(n, ".repo_")) return n.substr(1);
  return "";
}

// The tool is looked for first, so its absence is the reason given even when no repository has a
// pointer either.
Presence MoPresent(const std::vector<std::string>& repos) {
  const char* p = std::getenv("PATH");
  if (!LookPath("mo", p ? p : "")) {
    return {false, "no work substrate — `mo` is not on PATH; install mo to get missions"};
  }
  for (const std::string& r : repos)
    if (!RepoID(r).empty()) return {true, ""};
  return {false,
          "no work substrate — no known repo carries a .morvik pointer; `mo init` in a repo (or "
          "work in one that has it) to get missions"};
}

// On failure reason holds a short text to show and err the full error, while out stays empty even
// if the tool had printed something.
MoRun RunMo(const Context& ctx, const std::string& folder, const std::vector<std::string>& args) {
  gitenv::Command cmd;
  cmd.argv = {"mo"};
  cmd.argv.insert(cmd.argv.end(), args.begin(), args.end());
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) cmd.env.emplace_back(*e);
  cmd.env.push_back("FEATURE_CARTS=true");
  cmd.dir = folder;
  cmd.ctx = &ctx;
  cmd.deadline = kNoDeadline;
  cmd.wait_delay = kWaitDelay;
  Result<gitenv::Output> got = gitenv::RunLocal(cmd);
  MoRun run;
  if (got) {
    run.out = std::string(TrimSpace(got->out));
    return run;
  }
  Error err = std::move(got).error();
  std::string first;
  if (const gitenv::ExitError* exit = As<gitenv::ExitError>(err)) {
    // Cut comes before the trim, so a blank first line counts as no text even when later lines say
    // something.
    first = std::string(TrimSpace(Cut(exit->stderr_text, "\n").before));
  }
  // Must come before err is moved from below. A silent exit, or a failure that is no exit at all,
  // falls back to the error's own text.
  run.reason = first.empty() ? err.text() : first;
  run.err = std::move(err);
  return run;
}

std::vector<Plan> Scan(const std::vector<std::string>& repos, const std::string& home) {
  const std::string root = LedgerRoot(home);
  std::vector<Plan> plans;
  if (root.empty()) return plans;
  std::set<std::string> seen;
  for (const std::string& repo : repos) {
    const std::string id = RepoID(repo);
    if (id.empty() || !seen.insert(id).second) continue;
    const std::string dir = path::Join(root, id, "data", "plans");
    for (const std::string& name : SortedEntries(dir)) {
      const std::string plan_dir = path::Join(dir, name);
      if (!IsDir(plan_dir)) continue;
      Result<std::string> text = ReadFileBounded(path::Join(plan_dir, "meta.json"), kMaxLedgerFile);
      if (!text) continue;
      Result<Meta> meta = json::Decode<Meta>(*text);
      if (!meta) continue;
      // Checked before the folder name can serve as slug: a record that names itself in neither
      // field is dropped, not listed under its folder.
      if (TrimSpace(meta->topic).empty() && TrimSpace(meta->slug).empty()) continue;
      Plan p;
      p.Slug = meta->slug.empty() ? name : meta->slug;
      p.Topic = meta->topic;
      p.Status = meta->status;
      // A time that does not parse leaves CreatedAt zero, and the sort below puts such plans last.
      if (Result<Time> t = ParseRFC3339(meta->created_at)) p.CreatedAt = *t;
      p.Path = path::Join(plan_dir, "plan.md");
      p.Repo = repo;
      p.AgentID = meta->provenance.agent_id;
      p.AgentType = meta->provenance.agent_type;
      p.Authors = meta->authors;
      plans.push_back(std::move(p));
    }
  }
  std::stable_sort(plans.begin(), plans.end(), [](const Plan& a, const Plan& b) {
    const bool az = IsZero(a.CreatedAt), bz = IsZero(b.CreatedAt);
    // When just one of the two has no time, a goes first exactly if b is the one without. Plans
    // equal in time and slug keep their scan order, as the sort is stable.
    if (az != bz) return bz;
    if (a.CreatedAt != b.CreatedAt) return a.CreatedAt > b.CreatedAt;
    return a.Slug < b.Slug;
  });
  return plans;
}

PlanChecks ReadChecks(const std::string& plan_path, const std::vector<std::string>& extra) {
  PlanChecks checks;
  Result<std::string> text =
      ReadFileBounded(path::Join(path::Dir(plan_path), "annotations.json"), kMaxLedgerFile);
  if (!text) return checks;
  // Set before decoding: it says that the file could be read, not that it made sense. The text [{
  // gives Read true and Judged false.
  checks.Read = true;
  std::vector<Annotation> list;
  if (Result<std::vector<Annotation>> l = json::Decode<std::vector<Annotation>>(*text)) {
    list = std::move(*l);
  } else if (Result<Annotations> o = json::Decode<Annotations>(*text)) {
    list = std::move(o->annotations);
  } else {
    return checks;
  }
  for (const Annotation& a : list) {
    if (!EqualFold(TrimSpace(a.kind), "judgment")) continue;
    // Counts a judgment of any type: one of type "noted" sets this flag but lands in neither list.
    checks.Judged = true;
    Judgment j;
    j.Type = ToLower(TrimSpace(a.type));
    j.Section = std::string(TrimSpace(a.section));
    j.Why = std::string(TrimSpace(a.why));
    j.Source = std::string(TrimSpace(a.source_url));
    if (j.Source.empty()) j.Source = std::string(TrimSpace(a.ref));
    j.Decision = IsDecisionRecord(j.Source, extra);
    if (j.Type == "aligns") {
      checks.Aligns.push_back(std::move(j));
    } else if (j.Type == "conflicts") {
      checks.Conflicts.push_back(std::move(j));
    }
  }
  return checks;
}

bool IsDecisionRecord(std::string_view source, const std::vector<std::string>& extra) {
  std::string s = ToLower(TrimSpace(source));
  if (s.empty()) return false;
  if (size_t sep = s.find("://"); sep != std::string::npos) {
    size_t slash = s.find('/', sep + 3);
    s = slash == std::string::npos ? std::string() : s.substr(slash);
  }
  if (HasPrefix(s, "./")) s = s.substr(2);
  std::vector<std::string> folders(std::begin(kDefaultDecisionPaths), std::end(kDefaultDecisionPaths));
  folders.insert(folders.end(), extra.begin(), extra.end());
  for (const std::string& raw : folders) {
    const std::string f = ToLower(Trim(TrimSpace(raw), "/"));
    // An entry of blanks or slashes alone would otherwise become the prefix "/" and match every
    // address that has a path.
    if (f.empty()) continue;
    if (HasPrefix(s, f + "/") || Contains(s, "/" + f + "/")) return true;
  }
  const std::string last = path::Base(s);
  for (std::string_view pre : {"adr-", "ddr-", "adr_", "rfc-"}) {
    // The prefix must begin the name, so adr-12.md passes and madr-1.md does not. Testing s as
    // well also takes a source whose first folder has the prefix, such as adr-notes/x.md.
    if (HasPrefix(last, pre) || HasPrefix(s, pre)) return true;
  }
  return false;
}

}  // namespace kesh::mobridge
