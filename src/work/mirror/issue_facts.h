#pragma once
// What the mirror knows of each task's GitHub issue, read without asking
// GitHub, for the three readers that show it: team sync's summary (per task
// facts), the task card (its issue, who holds it, who filed it) and the work
// board (the same issue columns per row, and the mirrors whose polls are
// paused). The *Tx-style functions read through the caller's transaction or
// connection.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "wire/topics_work.h"
#include "work/mirror/issue_claims.h"

namespace kesh::store {
class Db;
class Stmt;
}  // namespace kesh::store

namespace kesh::work {

class Core;

// One task with an issue link, as team sync weighs it.
struct TeamMirrorFact {
  bool Mirrored = false;        // its repository mirrors to exactly the link's repository
  bool FiledHere = false;       // filed by a session here, or by this machine
  bool WrittenHere = false;     // written on GitHub by this machine's login, not through the mirror
  bool TakenElsewhere = false;  // someone other than this machine holds it
  std::string IssueRepo;        // the link's repository comparison key
  int64_t Number = 0;
  std::string Author;
  Time ClaimedHereAt;  // zero unless the stored claim is this machine's
  std::string URL;
  std::string FilerAgent;
  std::string FilerMac;
  Time CreatedAt;
  friend bool operator==(const TeamMirrorFact&, const TeamMirrorFact&) = default;
};

// One row's issue columns.
struct issueScan {
  std::string key;  // '' without a link
  int64_t number = 0;
  std::string url;
  std::string state;
  std::string updated;  // the copy's updated_at, else the link's remote_updated_at
  std::optional<int64_t> comments;
  std::string filerAgent;
  std::string filerMac;
  std::string author;
  std::string filerMachine;
  std::string bySession;
  std::string written;  // the copy's created_at

  std::optional<wire::WorkIssue> issue() const;
  std::optional<wire::TaskFiledBy> filedBy(const mirrorMe& me) const;
};

// The columns issueScan reads, in its order, over tasks t, task_issue l and
// issue_cache c (joined on the link).
extern const std::string_view kIssueScanColumns;
// The current row from the first column on.
issueScan scanIssueColumns(const store::Stmt& st, int first);

// What the task card shows of the mirror.
struct cardIssue {
  std::optional<wire::WorkIssue> issue;
  std::optional<wire::TakenBy> taken;
  std::optional<wire::TaskFiledBy> filedBy;
};
// Nothing for no task, no link or no table; a failing view costs the card
// only its holder and filer (logged). Error: "work: reading the issue of %s: %w".
[[nodiscard]] Result<cardIssue> detailIssue(Core& s, store::Db& q, std::string_view task);

// The mirrors switched on whose polls stopped on an error. Errors:
// mirrorReposOn's own; issueURLSpelling's.
[[nodiscard]] Result<std::vector<wire::WorkMirroring>> mirrorPauses(store::Db& q);

// The URL of any cached issue of the repository; empty for none. Error:
// "work: reading the spelling of %s: %w".
[[nodiscard]] Result<std::string> issueURLSpelling(store::Db& q, std::string_view key);

}  // namespace kesh::work
