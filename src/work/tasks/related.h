#pragma once
// Related-work candidates without a model: what already on a repository's
// board looks like a new filing, scored by the pull requests, issues, files,
// parent task, filing session and rare words they share. The register of
// relatedness kinds, the token rules and the scorer are pure and safe for
// concurrent use; the readers read through the connection they are given
// and write nothing.

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "work/core/records.h"

namespace kesh::store {
class Db;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// ---- the register ----

// One kind of relatedness: the strongest strength a hit of it may have, and
// whom it serves ("board", "team" or "both").
struct KindRow {
  std::string_view Kind;
  std::string_view Ceiling;
  std::string_view Scope;
};

inline constexpr std::array<KindRow, 10> Kinds = {{
    {"same_pr", "strong", "both"},
    {"same_issue", "strong", "both"},
    {"same_files", "strong", "both"},
    {"same_agent", "likely", "team"},
    {"same_topic", "likely", "team"},
    {"same_repo", "weak", "team"},
    {"same_run", "likely", "board"},
    {"same_parent", "likely", "board"},
    {"same_words", "weak", "board"},
    {"judged", "likely", "board"},
}};

// The kinds the board scorer uses.
inline constexpr std::array<std::string_view, 7> boardRules = {
    "same_pr", "same_issue", "same_files", "same_parent", "same_run", "same_words", "judged"};

// The first rule without a row scoped "board" or "both"; empty when every
// rule has one.
constexpr std::string_view unscopedBoardKind(std::span<const KindRow> reg,
                                             std::span<const std::string_view> rules) {
  for (std::string_view kind : rules) {
    bool found = false;
    for (const KindRow& row : reg) {
      if (row.Kind == kind && (row.Scope == "board" || row.Scope == "both")) found = true;
    }
    if (!found) return kind;
  }
  return {};
}
static_assert(unscopedBoardKind(Kinds, boardRules).empty(), "every board kind needs a board row in Kinds");

// The check the program would stop on: "work: the board scorer uses %q,
// which the register does not scope for a board".
[[nodiscard]] Status checkBoardRegister(std::span<const KindRow> reg,
                                        std::span<const std::string_view> rules = boardRules);

// ---- records ----

// A task or issue as the filing check and the judge see it. Description and
// acceptance carry the long words to the judge's prompt; never serialised.
struct CandidateTask {
  std::string ID;
  std::string Title;
  std::string Summary;
  std::string Assignment;
  std::string State;
  std::string Description;
  std::string Acceptance;
  friend bool operator==(const CandidateTask&, const CandidateTask&) = default;
};
KESH_JSON_RECORD(CandidateTask, KESH_F(ID, "id"), KESH_F(Title, "title"),
                 KESH_F(Summary, "summary", json::kOmitEmpty), KESH_F(Assignment, "assignment"),
                 KESH_F(State, "state"));

// One kind of relatedness found, with its strength and one line of evidence.
struct KindHit {
  std::string Kind;
  std::string Strength;
  std::string Evidence;
  friend bool operator==(const KindHit&, const KindHit&) = default;
};
KESH_JSON_RECORD(KindHit, KESH_F(Kind, "kind"), KESH_F(Strength, "strength"),
                 KESH_F(Evidence, "evidence"));

struct Candidate {
  CandidateTask Task;
  double Score = 0;  // three decimals
  std::vector<KindHit> Kinds;
};
KESH_JSON_RECORD(Candidate, KESH_F(Task, "task"), KESH_F(Score, "score"), KESH_F(Kinds, "kinds"));

// What a filing is scored as.
struct Probe {
  std::string Repository;
  std::string Title;
  std::string Summary;
  std::string Description;
  std::string Acceptance;
  std::string Session;
  std::string DiscoveredFrom;
  std::vector<std::string> Exclude;  // task ids, or "gh#" and an issue number
  bool WithIssues = false;
  std::string FromPlan;
};

// A probe as the scorer sees it.
struct probeSets {
  std::set<std::string> words;
  std::set<std::string> refs;  // refKey values
  std::set<std::string> paths;
  std::string session;
  std::string discoveredFrom;
};

// One open task or candidate issue as the scorer sees it.
struct relatedDoc {
  CandidateTask task;
  std::string discoveredFrom;
  std::string session;
  std::string createdAt;
  std::set<std::string> words;
  std::set<std::string> paths;
  std::set<std::string> refs;
};

// ---- tokens ----

// The 121 words never counted as shared.
const std::set<std::string, std::less<>>& relatedStop();
// Kind, "|", repo lower-cased, "|", id.
std::string refKey(const Ref& r);
std::string refKey(std::string_view kind, std::string_view repo, std::string_view id);
// The tokens of the texts: lower-cased, cut at every rune that is not a
// letter, a digit, "_" or "-", trimmed of "-" and "_", kept by keepToken.
std::set<std::string> tokenSet(std::initializer_list<std::string_view> texts);
// The token to keep for one field, or nothing.
std::optional<std::string> keepToken(std::string_view field);
std::string stem(std::string_view token);
// The items joined by ", ", or the first n and " and %d more".
std::string joinFirst(const std::vector<std::string>& items, size_t n);
// The hit with the weaker of the wanted strength and the kind's ceiling.
KindHit boardHit(std::string_view kind, std::string_view wanted, std::string_view evidence);

// ---- scoring ----

// n of an id "T-n"; 2147483647 for any other id (so it sorts last).
int64_t pairNumber(std::string_view id);

inline constexpr double kScoreFloor = 0.2;
inline constexpr int kCandidateCap = 5;
// Whether an unrounded score reaches the floor.
constexpr bool scoreKept(double score) { return score >= kScoreFloor; }

// The documents scoring at least the floor against the probe, best first
// (equal scores by task number, non-task ids last in their order), at most
// top when top is above 0. A function of its inputs alone.
std::vector<Candidate> scoreSets(const probeSets& probe, const std::vector<relatedDoc>& docs, int top);
// scoreSets over documents held elsewhere, in the order given.
std::vector<Candidate> scoreDocs(const probeSets& probe, std::span<const relatedDoc* const> docs, int top);
// The probe's sets from its words (refs and paths not from the summary),
// scored with a cap of 5.
std::vector<Candidate> scoreCandidates(const std::vector<relatedDoc>& docs, const Probe& p);

// ---- readers ----

// The repository's open tasks with their words, refs and paths, in the
// database's row order. Errors: "work: reading the open tasks to compare
// with: %w", "work: reading what the open tasks point at: %w", "work:
// reading the files the open tasks name: %w".
[[nodiscard]] Result<std::vector<relatedDoc>> openDocs(store::Db& q, std::string_view repository);
// The open issues of the repository's mirror target that no open task
// holds, by number; nothing without a target. Errors unchanged.
[[nodiscard]] Result<std::vector<relatedDoc>> readIssueDocs(store::Db& q, std::string_view repository);
// readIssueDocs with any failure turned into the store's warning line and
// no issues.
std::vector<relatedDoc> issueDocs(const Core& s, store::Db& q, std::string_view repository);
// The task ids the live steps of the plan filed while it is in motion, by
// id; empty without the tables. Error: "work: reading the tasks %s filed: %w".
[[nodiscard]] Result<std::vector<std::string>> planTasks(store::Db& q, std::string_view plan);
// Plan id to the task ids its live steps filed, for the repository's plans
// in motion; empty without the tables. Error: "work: reading the tasks %s's
// plans filed: %w".
[[nodiscard]] Result<std::map<std::string, std::vector<std::string>>> repositoryPlanTasks(
    store::Db& q, std::string_view repository);

}  // namespace kesh::work
