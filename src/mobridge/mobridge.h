#pragma once
// The bridge to `mo`, an outside work-ledger tool that keeps agents' plans
// in one ledger per repository and judges them against sources such as
// decision records. Its files are read directly where that is enough; the
// tool runs only for what it must answer itself. No state: every call
// reads the disk afresh. Safe for concurrent use.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"

namespace kesh::mobridge {

// The tool's service domain folder of the default ledger root. Left empty
// until a real install confirms the tool's own, so the root comes from
// KESH_MO_LEDGERS alone and is never guessed.
inline constexpr std::string_view kMoDomainFolder = "";

struct Plan {
  std::string Slug;
  std::string Topic;
  std::string Status;
  Time CreatedAt{};  // zero when missing or not RFC 3339
  std::string Path;  // the plan's plan.md
  std::string Repo;  // the repository folder the ledger was found through
  std::string AgentID;
  std::string AgentType;
  std::vector<std::string> Authors;
};

struct Judgment {
  std::string Type;     // trimmed, lower-cased
  std::string Section;
  std::string Why;
  std::string Source;   // source_url, else ref
  bool Decision = false;
};

struct PlanChecks {
  std::vector<Judgment> Conflicts;
  std::vector<Judgment> Aligns;
  bool Judged = false;
  bool Read = false;  // annotations.json could be read
};

// KESH_MO_LEDGERS trimmed; else home/.local/share/morvik/<domain>/ledgers,
// or empty while the domain folder is unknown.
std::string LedgerRoot(const std::string& home);

// "repo_…": the first ".repo_" entry of repo/.morvik by name, without its
// dot; empty when the repository takes no part.
std::string RepoID(const std::string& repo);

struct Presence {
  bool usable = false;
  std::string reason;
};
Presence MoPresent(const std::vector<std::string>& repos);

struct MoRun {
  std::string out;     // trimmed; empty on failure
  std::string reason;  // on failure: standard error's first line, else the error's text
  std::optional<Error> err;
};
// Runs mo in folder under ctx (killed with its group when ctx ends), with
// the process's environment plus FEATURE_CARTS=true; once it exits its
// output is read at most 2 s longer.
MoRun RunMo(const Context& ctx, const std::string& folder, const std::vector<std::string>& args);

// The plans of the ledgers of these repositories, newest first (equal
// times by slug, no time last); each ledger once, through its first folder.
std::vector<Plan> Scan(const std::vector<std::string>& repos, const std::string& home);

PlanChecks ReadChecks(const std::string& plan_path, const std::vector<std::string>& extra = {});

bool IsDecisionRecord(std::string_view source, const std::vector<std::string>& extra = {});

}  // namespace kesh::mobridge
