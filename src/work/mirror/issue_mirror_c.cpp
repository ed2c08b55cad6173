// The issue copy of each mirror target and the task–issue links.

#include <fmt/format.h>

#include <algorithm>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"
#include "work/core/words.h"

namespace kesh::work {
namespace {

// Keeps a local copy of each repository's issues in issue_cache and records in task_issue which
// task stands for which issue. Repository names go through RepositoryKey before they are bound, so
// writes and lookups meet on the same key. Mirror's writes run inside core_.withTxOn, while its
// reads lease a connection and mostly treat a missing table as no rows. The row scanners read
// columns by position, so each column list and its scanner must change together. A link is made by
// linkIssueTx, which first checks the task's own link and then other open tasks on the same issue.
constexpr std::string_view kCopyWrite = "work: writing the issue copy";
constexpr std::string_view kCopyRead = "work: reading the issue copy";

// Replaces every column a read gives, keeping a stored creation time the
// page lacks, but only for a later update time (stamps order as text) or a
// row marked missing: an unchanged issue costs no row write.
constexpr std::string_view kCopyUpsert =
    "INSERT INTO issue_cache (repository_key, number, node_id, url, state, state_reason, title, body, labels, "
    "assignees, author, updated_at, seen_at, missing_since, comments, closed_by, closed_at, marker_repo, created_at) "
    "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, NULL, ?14, ?15, ?16, ?17, ?18) "
    "ON CONFLICT (repository_key, number) DO UPDATE SET node_id = excluded.node_id, url = excluded.url, "
    "state = excluded.state, state_reason = excluded.state_reason, title = excluded.title, body = excluded.body, "
    "labels = excluded.labels, assignees = excluded.assignees, author = excluded.author, "
    "updated_at = excluded.updated_at, seen_at = excluded.seen_at, missing_since = NULL, "
    "comments = excluded.comments, closed_by = excluded.closed_by, closed_at = excluded.closed_at, "
    "marker_repo = excluded.marker_repo, "
    "created_at = CASE WHEN excluded.created_at = '' THEN issue_cache.created_at ELSE excluded.created_at END "
    "WHERE excluded.updated_at > issue_cache.updated_at OR issue_cache.missing_since IS NOT NULL";

// scanCachedIssue reads these by index, 0 for number to 13 for closed_at, so a new column belongs
// at the end of both. The order differs from the upsert's: author stands before labels here and
// after assignees there.
constexpr std::string_view kCopyColumns =
    "number, node_id, url, state, state_reason, title, body, author, labels, assignees, updated_at, comments, "
    "closed_by, closed_at";

// A zero time is stored as an empty text. The upsert relies on this: an empty created_at tells it
// to keep the creation time already in the row.
std::string stampOrEmpty(Time t) { return IsZero(t) ? std::string() : stamp(t); }

// Text that does not decode as a list of strings gives an empty list, so one bad column does not
// fail the read of all the other rows.
std::vector<std::string> textsOrNone(std::string_view json) {
  auto v = json::Decode<std::vector<std::string>>(json);
  return v ? std::move(*v) : std::vector<std::string>{};
}

// An empty list is always the two characters "[]", never a blank. The agent_labels column of a
// link depends on that difference.
Result<std::string> textsJSON(const std::vector<std::string>& v) {
  if (v.empty()) return std::string("[]");
  return json::Encode(v);
}

// The indexes follow kCopyColumns. Fields that list leaves out, such as CreatedAt, keep their
// defaults in an issue read from the copy.
CachedIssue scanCachedIssue(const store::Stmt& st) {
  CachedIssue c;
  c.Number = st.Int64(0);
  c.NodeID = st.Text(1);
  c.URL = st.Text(2);
  c.State = st.Text(3);
  c.StateReason = st.Text(4);
  c.Title = st.Text(5);
  c.Body = st.Text(6);
  c.Author = st.Text(7);
  c.Labels = textsOrNone(st.TextView(8));
  c.Assignees = textsOrNone(st.TextView(9));
  c.UpdatedAt = unstampOrZero(st.TextView(10));
  c.Comments = st.Int64(11);
  c.ClosedBy = st.Text(12);
  c.ClosedAt = unstampOrZero(st.TextView(13));
  return c;
}

// The copy's rows of one query, read in a read-only transaction; a missing
// table is none.
template <class... A>
Result<std::vector<CachedIssue>> copyRows(Core& s, const std::string& sql, const A&... args) {
  // Each step below ends here on error, so a store without the table gives an empty list whether
  // the prepare or the read reports it.
  auto fail = [](Error e) -> Result<std::vector<CachedIssue>> {
    if (noSuchTable(e)) return std::vector<CachedIssue>{};
    return ::kesh::Fail(Wrap(std::move(e), kCopyRead));
  };
  auto lease = s.conn();
  if (!lease) return fail(std::move(lease).error());
  auto tx = (*lease)->BeginRead();
  if (!tx) return fail(std::move(tx).error());
  auto st = (*lease)->Prepare(sql);
  if (!st) return fail(std::move(st).error());
  st->BindAll(args...);
  std::vector<CachedIssue> out;
  if (Status read =
          store::EachRow(*st, [&](const store::Stmt& row) { out.push_back(scanCachedIssue(row)); });
      !read)
    return fail(std::move(read).error());
  // The statement is reset before the commit, since a statement still open would keep the read
  // transaction alive on the leased connection.
  st->Reset();
  (void)tx->Commit();
  return out;
}

// Passes an error on unchanged, turns no rows into an empty optional, and drops rows after the
// first, so a caller whose query can match several must order them.
Result<std::optional<CachedIssue>> firstOf(Result<std::vector<CachedIssue>> rows) {
  if (!rows) return ::kesh::Fail(std::move(rows).error());
  if (rows->empty()) return std::optional<CachedIssue>();
  return std::optional<CachedIssue>(std::move(rows->front()));
}

// The text is built once and holds one placeholder per ended state after three fixed ones:
// repository key, number and the task to leave out. openTaskOfIssueTx binds them in that order.
const std::string& openLinkOfIssueSQL() {
  static const std::string kSQL = fmt::format(
      "SELECT l.task_id FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id WHERE l.repository_key = ? AND "
      "l.number = ? AND l.task_id <> ? AND t.state NOT IN ({}) ORDER BY l.task_id LIMIT 1",
      endedPlaceholders());
  return kSQL;
}

// Ended tasks' links after open ones, the newest link first; the ended
// words are the store's own fixed list.
const std::string& taskOfIssueSQL() {
  // The IN test is 0 for an open task and 1 for an ended one, so ascending order puts open tasks
  // first. An open task linked on Monday wins over an ended one linked on Friday.
  static const std::string kSQL = fmt::format(
      "SELECT l.task_id FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id WHERE l.repository_key = ? AND "
      "l.number = ? ORDER BY (t.state IN ({})), l.linked_at DESC LIMIT 1",
      quotedList(endedStates()));
  return kSQL;
}

}  // namespace

// Returns how many rows were inserted or rewritten, not how many issues the page held. The page is
// written in one transaction, so an error on one issue fails the whole page.
Result<int64_t> Mirror::ApplyIssuePage(const Context& ctx, std::string_view repository,
                                       const std::vector<outputs::CachedIssue>& issues, Time readAt) {
  const std::string key = RepositoryKey(repository);
  if (issues.empty()) return int64_t{0};
  int64_t changed = 0;
  Status st = core_.withTxOn(ctx, "work.issue_cache", "", [&](store::Db& tx) -> Status {
    // Set again inside the body, so that a repeated run would not add to the count of the run
    // before it.
    changed = 0;
    KESH_ASSIGN_OR_RETURN(store::Stmt up, tx.Prepare(kCopyUpsert));
    // All rows of the page share one read time. The upsert skips an unchanged issue, so seen_at
    // tells when the row was last written, not when the issue last appeared in a page.
    const std::string seen = stamp(readAt);
    for (const outputs::CachedIssue& c : issues) {
      KESH_ASSIGN_OR_RETURN(std::string labels, textsJSON(c.Labels));
      KESH_ASSIGN_OR_RETURN(std::string assignees, textsJSON(c.Assignees));
      // The values follow ?1 to ?18 of kCopyUpsert. marker_repo is worked out from the body here,
      // so it is renewed whenever the body is.
      up.BindAll(key, c.Number, c.NodeID, c.URL, c.State, c.StateReason, c.Title, c.Body, labels, assignees, c.Author,
                 stamp(c.UpdatedAt), seen, c.Comments, c.ClosedBy, stampOrEmpty(c.ClosedAt),
                 issueMarkerRepository(c.Body), stampOrEmpty(c.CreatedAt));
      KESH_TRY(up.Run());
      // A row turned away by the upsert's WHERE counts as 0. With ten issues of which three are
      // newer than their copies, the sum is 3.
      changed += tx.Changes();
    }
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), kCopyWrite));
  return changed;
}

// Marks the open issues of the copy that are not in the given numbers, and returns the newly
// marked ones in ascending order. The numbers must cover all of the repository's open issues: with
// one page of several, the issues on the other pages would be marked too. An empty list marks
// every open issue not yet marked. An issue marked earlier keeps its first time and is not
// returned again.
Result<std::vector<int64_t>> Mirror::MarkMissing(const Context& ctx, std::string_view repository,
                                                 const std::vector<int64_t>& seen, Time at) {
  const std::string key = RepositoryKey(repository);
  // The numbers travel as one JSON text, such as "[3,7]", which json_each unfolds in the query.
  // The statement so keeps three parameters however long the list is.
  const std::string numbers = fmt::format("[{}]", fmt::join(seen, ","));
  std::vector<int64_t> marked;
  Status st = core_.withTxOn(ctx, "work.issue_cache", "", [&](store::Db& tx) -> Status {
    marked.clear();
    KESH_ASSIGN_OR_RETURN(
        store::Stmt up,
        tx.Prepare("UPDATE issue_cache SET missing_since = ? WHERE repository_key = ? AND state = 'open' AND "
                   "missing_since IS NULL AND number NOT IN (SELECT value FROM json_each(?)) RETURNING number"));
    up.BindAll(stamp(at), key, numbers);
    KESH_TRY(store::EachRow(up, [&](const store::Stmt& row) { marked.push_back(row.Int64(0)); }));
    up.Reset();
    return Ok();
  });
  if (!st) return ::kesh::Fail(Wrap(std::move(st).error(), "work: marking missing issues"));
  // RETURNING promises no row order, so the numbers are sorted here.
  std::sort(marked.begin(), marked.end());
  return marked;
}

// Issues marked missing are still returned, with openOnly too, because the query filters on the
// state alone. The part added for openOnly is fixed text; the repository is bound.
Result<std::vector<outputs::CachedIssue>> Mirror::CachedIssues(const Context&, std::string_view repository,
                                                               bool openOnly) {
  return copyRows(core_,
                  fmt::format("SELECT {} FROM issue_cache WHERE repository_key = ?{} ORDER BY number", kCopyColumns,
                              openOnly ? " AND state = 'open'" : ""),
                  RepositoryKey(repository));
}

// Repository key and number are the conflict target of the upsert, so at most one row matches and
// no order is needed.
Result<std::optional<outputs::CachedIssue>> Mirror::CachedIssue(const Context&, std::string_view repository,
                                                                int64_t number) {
  return firstOf(copyRows(core_,
                          fmt::format("SELECT {} FROM issue_cache WHERE repository_key = ? AND number = ?",
                                      kCopyColumns),
                          RepositoryKey(repository), number));
}

// Returns the lowest-numbered issue of the repository whose body holds the marker. A marker "<!--
// x a=1 -->" is searched as "<!-- x a=1 ", which also finds "<!-- x a=1 b=2 -->". The blank left
// at the end keeps it from matching "a=12".
Result<std::optional<outputs::CachedIssue>> Mirror::FindCachedIssueByMarker(const Context&,
                                                                            std::string_view repository,
                                                                            std::string_view marker) {
  // Without its end, a whole marker also finds one that carries more fields.
  marker = TrimSuffix(marker, "-->");
  // An empty text is in every body; it names no issue.
  if (marker.empty()) return std::optional<outputs::CachedIssue>();
  // instr, not LIKE: "%" and "_" in a marker are the characters themselves.
  return firstOf(copyRows(core_,
                          fmt::format("SELECT {} FROM issue_cache WHERE repository_key = ? AND instr(body, ?) > 0 "
                                      "ORDER BY number LIMIT 1",
                                      kCopyColumns),
                          RepositoryKey(repository), marker));
}

// Checks the input and completes a copy of the link, then leaves the rules about existing links to
// linkIssueTx inside one transaction.
Status Mirror::LinkIssue(const Context& ctx, std::string_view task, const IssueLink& link) {
  IssueLink l = link;
  l.Key = RepositoryKey(link.Key);
  if (TrimSpace(task).empty() || l.Key.empty() || l.Number <= 0)
    return ::kesh::Fail(Code::kInvalidArgument, "work: a link needs a task, a repository and an issue number");
  // linkIssueTx stamps LinkedAt as it is given, so the default has to be set before the call.
  if (IsZero(l.LinkedAt)) l.LinkedAt = core_.now();
  return core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) { return linkIssueTx(tx, task, l); });
}

// Needs the caller's write transaction around it: the two checks and the insert hold together only
// if no other write comes between them. A task has one link, and linking never moves it.
Status linkIssueTx(store::Db& tx, std::string_view task, const IssueLink& link) {
  const std::string key = RepositoryKey(link.Key);
  KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> had, issueOfTx(tx, task));
  if (had) {
    // Linking the same issue again succeeds without a write, so a repeated call does no harm. The
    // other fields of the new link are not stored in that case.
    if (had->Key == key && had->Number == link.Number) return Ok();
    return ::kesh::Fail(MakeRefusal(
        fmt::format("that task is already issue #{}; moving it to another issue is re-pointing, not linking",
                    had->Number),
        std::string(task)));
  }
  // Only another open task blocks the link. An issue whose earlier tasks have all ended can be
  // linked again.
  KESH_TRY(issueTakenTx(tx, key, link.Number, task));
  std::string labels;
  // Blank stays for labels that were never read, while labels read and found empty are stored as
  // "[]". scanLink turns the two back into AgentLabelsSeen false and true.
  if (link.AgentLabelsSeen || !link.AgentLabels.empty()) {
    KESH_ASSIGN_OR_RETURN(labels, textsJSON(link.AgentLabels));
  }
  // 0 means not superseded and is stored as NULL; kLinkColumns turns the NULL back into 0 on
  // reading.
  std::optional<int64_t> superseded;
  if (link.SupersededBy != 0) superseded = link.SupersededBy;
  auto r = tx.Run(
      "INSERT INTO task_issue (task_id, repository_key, number, node_id, url, state, state_reason, assignee, "
      "claim_comment_id, claim_machine, claim_login, label_state, remote_updated_at, last_synced_at, linked_at, "
      "superseded_by, agent_labels, claim_name, filer_agent, filer_mac, words_title, words_body, words_updated_at) "
      "VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
      task, key, link.Number, link.NodeID, link.URL, link.State, link.StateReason, link.Assignee, link.ClaimCommentID,
      link.ClaimMachine, link.ClaimLogin, link.LabelState, stampOrEmpty(link.RemoteUpdatedAt),
      stampOrEmpty(link.LastSyncedAt), stamp(link.LinkedAt), superseded, labels, link.ClaimName, link.FilerAgent,
      link.FilerMac, link.WordsTitle, link.WordsBody, stampOrEmpty(link.WordsUpdatedAt));
  if (!r) return ::kesh::Fail(Wrap(std::move(r).error(), fmt::format("work: linking {} to issue #{}", task, link.Number)));
  return Ok();
}

// Gives the lowest id among the other open tasks linked to the issue, or an empty string if there
// is none. The given task is left out, so its own link never counts against it. A missing table is
// an error here, not an empty answer.
Result<std::string> openTaskOfIssueTx(store::Db& tx, std::string_view repository, int64_t number,
                                      std::string_view task) {
  auto fail = [](Error e) { return ::kesh::Fail(Wrap(std::move(e), "work: reading the task of an issue")); };
  auto st = tx.Prepare(openLinkOfIssueSQL());
  if (!st) return fail(std::move(st).error());
  st->BindAll(RepositoryKey(repository), number, task);
  // BindAll filled placeholders 1 to 3, so the ended words start at 4; two of them would take 4
  // and 5. The list must be the one endedPlaceholders counted.
  int at = 4;
  for (const std::string& ended : endedStates()) st->Bind(at++, ended);
  std::string other;
  if (Result<bool> found =
          store::FirstRow(*st, [&](const store::Stmt& row) { other = row.Text(0); });
      !found)
    return fail(std::move(found).error());
  st->Reset();
  return other;
}

Status issueTakenTx(store::Db& tx, std::string_view repository, int64_t number, std::string_view task) {
  KESH_ASSIGN_OR_RETURN(std::string other, openTaskOfIssueTx(tx, repository, number, task));
  if (!other.empty()) return ::kesh::Fail(MakeRefusal("that issue is already another open task here", std::string(task)));
  return Ok();
}

namespace {

// scanLink reads these 22 columns as indexes 0 to 21. Their order is not that of the insert in
// linkIssueTx, so the two lists cannot be swapped.
constexpr std::string_view kLinkColumns =
    "repository_key, number, node_id, url, state, state_reason, assignee, claim_comment_id, claim_machine, "
    "claim_login, label_state, claim_name, filer_agent, filer_mac, remote_updated_at, last_synced_at, linked_at, "
    "COALESCE(superseded_by, 0), agent_labels, words_title, words_body, words_updated_at";

IssueLink scanLink(const store::Stmt& st) {
  IssueLink l;
  l.Key = st.Text(0);
  l.Number = st.Int64(1);
  l.NodeID = st.Text(2);
  l.URL = st.Text(3);
  l.State = st.Text(4);
  l.StateReason = st.Text(5);
  l.Assignee = st.Text(6);
  l.ClaimCommentID = st.Int64(7);
  l.ClaimMachine = st.Text(8);
  l.ClaimLogin = st.Text(9);
  l.LabelState = st.Text(10);
  l.ClaimName = st.Text(11);
  l.FilerAgent = st.Text(12);
  l.FilerMac = st.Text(13);
  l.RemoteUpdatedAt = unstampOrZero(st.TextView(14));
  l.LastSyncedAt = unstampOrZero(st.TextView(15));
  l.LinkedAt = unstampOrZero(st.TextView(16));
  l.SupersededBy = st.Int64(17);
  // Blank: never read; "[]": read, and none.
  if (std::string_view labels = st.TextView(18); !TrimSpace(labels).empty()) {
    // Labels that do not decode leave AgentLabelsSeen false, the same as labels never read.
    if (auto v = json::Decode<std::vector<std::string>>(labels)) {
      l.AgentLabels = std::move(*v);
      l.AgentLabelsSeen = true;
    }
  }
  l.WordsTitle = st.Text(19);
  l.WordsBody = st.Text(20);
  l.WordsUpdatedAt = unstampOrZero(st.TextView(21));
  return l;
}

// The task's link read with the columns given; nothing for no row or no table.
template <class Scan>
Result<std::optional<IssueLink>> linkOf(store::Db& q, std::string_view task, std::string_view columns, Scan scan) {
  auto fail = [&](Error e) -> Result<std::optional<IssueLink>> {
    if (noSuchTable(e)) return std::optional<IssueLink>();
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading the issue of {}", task)));
  };
  // The columns are pasted into the SQL text, so they must come from fixed strings in the code;
  // the task is bound.
  auto st = q.Prepare(fmt::format("SELECT {} FROM task_issue WHERE task_id = ?", columns));
  if (!st) return fail(std::move(st).error());
  st->Bind(1, task);
  std::optional<IssueLink> out;
  if (Result<bool> found = store::FirstRow(*st, [&](const store::Stmt& row) { out = scan(row); });
      !found)
    return fail(std::move(found).error());
  st->Reset();
  return out;
}

}  // namespace

// Reads only the key, number, URL and state, which is enough for linkIssueTx to compare links. The
// other fields hold their defaults, so a caller that needs claims, labels or times must use
// IssueOf.
Result<std::optional<IssueLink>> issueOfTx(store::Db& q, std::string_view task) {
  return linkOf(q, task, "repository_key, number, url, state", [](const store::Stmt& st) {
    IssueLink l;
    l.Key = st.Text(0);
    l.Number = st.Int64(1);
    l.URL = st.Text(2);
    l.State = st.Text(3);
    return l;
  });
}

// A failed lease is always an error. Past that point linkOf decides, and there a missing table
// means the task has no issue.
Result<std::optional<IssueLink>> Mirror::IssueOf(const Context&, std::string_view task) {
  auto lease = core_.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), fmt::format("work: reading the issue of {}", task)));
  return linkOf(**lease, task, kLinkColumns, scanLink);
}

// Also answers with an ended task when no open one is linked, unlike openTaskOfIssueTx, which
// ignores ended tasks. An empty string means that no task has the issue.
Result<std::string> Mirror::TaskOfIssue(const Context&, std::string_view repository, int64_t number) {
  auto fail = [](Error e) -> Result<std::string> {
    if (noSuchTable(e)) return std::string();
    return ::kesh::Fail(Wrap(std::move(e), "work: reading the task of an issue"));
  };
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  auto tx = (*lease)->BeginRead();
  if (!tx) return fail(std::move(tx).error());
  auto st = (*lease)->Prepare(taskOfIssueSQL());
  if (!st) return fail(std::move(st).error());
  st->BindAll(RepositoryKey(repository), number);
  std::string task;
  if (Result<bool> found =
          store::FirstRow(*st, [&](const store::Stmt& row) { task = row.Text(0); });
      !found)
    return fail(std::move(found).error());
  st->Reset();
  (void)tx->Commit();
  return task;
}

}  // namespace kesh::work
