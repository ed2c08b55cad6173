// The mirror's facts per task for team sync, the task card and the board.

#include "work/mirror/issue_facts.h"

#include <fmt/format.h>

#include <chrono>
#include <map>
#include <tuple>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"
#include "work/core/words.h"

namespace kesh::work {

// Turns the stored issue links and cached issue copies into what team sync, the task card and the
// paused-mirror list show, with SELECT statements alone. kIssueScanColumns and scanIssueColumns
// form a pair bound by position: a column added to one must be added at the same place in the
// other. detailIssue feeds one scanned row through issueScan::issue and then, with this machine's
// identity, through issueScan::filedBy. mirrorPauses names its repositories through
// issueURLSpelling, while TeamMirrorFacts runs a wider query of its own in one read transaction.
const std::string_view kIssueScanColumns =
    "COALESCE(l.repository_key, ''), COALESCE(l.number, 0), COALESCE(l.url, ''), COALESCE(l.state, ''), "
    "CASE WHEN COALESCE(c.updated_at, '') <> '' THEN c.updated_at ELSE COALESCE(l.remote_updated_at, '') END, "
    "c.comments, COALESCE(l.filer_agent, ''), COALESCE(l.filer_mac, ''), COALESCE(c.author, ''), "
    "COALESCE(t.filer_machine, ''), COALESCE(t.created_by_session, ''), COALESCE(c.created_at, '')";

// Positions count from first, so a caller can select columns of its own ahead of these: with first
// = 2 the comment count is column 7.
issueScan scanIssueColumns(const store::Stmt& st, int first) {
  issueScan s;
  s.key = st.Text(first);
  s.number = st.Int64(first + 1);
  s.url = st.Text(first + 2);
  s.state = st.Text(first + 3);
  s.updated = st.Text(first + 4);
  // The comment count is the one column selected without COALESCE. Null (no cached copy, or a copy
  // without a count) leaves it unset, which stays distinct from a real 0.
  if (!st.IsNull(first + 5)) s.comments = st.Int64(first + 5);
  s.filerAgent = st.Text(first + 6);
  s.filerMac = st.Text(first + 7);
  s.author = st.Text(first + 8);
  s.filerMachine = st.Text(first + 9);
  s.bySession = st.Text(first + 10);
  s.written = st.Text(first + 11);
  return s;
}

std::optional<wire::WorkIssue> issueScan::issue() const {
  // A task without a link scans as number 0 through the COALESCE, so this test is what tells "no
  // issue" apart.
  if (number <= 0) return std::nullopt;
  wire::WorkIssue w;
  w.repository = IssueFullName(url, key);
  w.number = number;
  w.url = url;
  w.state = state;
  w.comments = comments;
  if (auto at = unstamp(updated)) w.updated_at = *at;
  return w;
}

std::optional<wire::TaskFiledBy> issueScan::filedBy(const mirrorMe& me) const {
  // Without this machine's name "filed elsewhere" cannot be decided, and without a cached author
  // there is nobody to name.
  if (me.machine.empty() || number <= 0 || author.empty()) return std::nullopt;
  // A recorded session or a matching filer machine means the task was filed here, so there is no
  // outside filer to show.
  if (!bySession.empty() || filerMachine == me.machine) return std::nullopt;
  wire::TaskFiledBy f;
  f.agent = filerAgent;
  f.login = author;
  // Fractions of a second are dropped downward: 10:00:05.9 becomes 10:00:05.
  if (auto at = unstamp(written)) f.at = std::chrono::floor<std::chrono::seconds>(*at);
  // The Mac and the own_other_mac flag are filled just for an issue whose link names a filer
  // agent. An unknown login gives false, and logins compare without regard to case.
  if (!filerAgent.empty()) {
    f.mac = filerMac;
    f.own_other_mac = !me.login.empty() && EqualFold(me.login, author);
  }
  return f;
}

Result<cardIssue> detailIssue(Core& s, store::Db& q, std::string_view task) {
  auto fail = [&](Error e) -> Result<cardIssue> {
    if (noSuchTable(e)) return cardIssue{};
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading the issue of {}", task)));
  };
  // Both joins are LEFT JOINs, so an existing task without a link still yields a row, with number
  // 0. No row at all means there is no such task.
  static const std::string kSQL = fmt::format(
      "SELECT {} FROM tasks AS t LEFT JOIN task_issue AS l ON l.task_id = t.id LEFT JOIN issue_cache AS c ON "
      "c.repository_key = l.repository_key AND c.number = l.number WHERE t.id = ?",
      kIssueScanColumns);
  auto row = store::FirstOf<issueScan>(
      q, {kSQL}, [](const store::Stmt& st) { return scanIssueColumns(st, 0); }, task);
  if (!row) return fail(std::move(row).error());
  if (!*row) return cardIssue{};
  const issueScan& scan = **row;
  cardIssue card;
  card.issue = scan.issue();
  // Without an issue the card is done, and the views are not read.
  if (!card.issue) return card;
  // The issue is already on the card here, so a failure of this second read is logged and the card
  // returned without the rest.
  auto views = mirrorViewsOf(q, s.now(), task);
  if (!views) {
    s.warnf(fmt::format("work: {}'s card opens without who holds it or who filed it: {}\n", task,
                        views.error().text()));
    return card;
  }
  if (auto it = views->byTask.find(std::string(task)); it != views->byTask.end()) {
    // The read time and the stale flag are set together; without asOf both keep their defaults.
    if (it->second.asOf) {
      card.issue->read_at = *it->second.asOf;
      card.issue->stale = it->second.stale;
    }
    card.taken = it->second.taken;
  }
  // This needs just the identity from the views, so the filer is filled in even when byTask has no
  // entry for the task.
  card.filedBy = scan.filedBy(views->me);
  return card;
}

Result<std::string> issueURLSpelling(store::Db& q, std::string_view key) {
  if (TrimSpace(key).empty()) return std::string();
  auto fail = [&](Error e) -> Result<std::string> {
    if (noSuchTable(e)) return std::string();
    return ::kesh::Fail(Wrap(std::move(e), fmt::format("work: reading the spelling of {}", key)));
  };
  // With no ORDER BY any cached issue may answer. That is enough, because mirrorPauses uses the
  // URL for the repository's spelling and not for the issue.
  auto url = store::FirstValue<std::string>(
      q, {"SELECT url FROM issue_cache WHERE repository_key = ? AND url <> '' LIMIT 1"},
      RepositoryKey(key));
  if (!url) return fail(std::move(url).error());
  return url->value_or(std::string());
}

Result<std::vector<wire::WorkMirroring>> mirrorPauses(store::Db& q) {
  KESH_ASSIGN_OR_RETURN(std::vector<MirrorRepo> repos, mirrorReposOn(q, true));
  // Remembers each spelled name for this call, so a target shared by several mirrors is looked up
  // once.
  std::map<std::string, std::string> spelled;
  auto fullName = [&](const std::string& key) -> Result<std::string> {
    if (key.empty()) return std::string();
    auto it = spelled.find(key);
    if (it == spelled.end()) {
      KESH_ASSIGN_OR_RETURN(std::string url, issueURLSpelling(q, key));
      it = spelled.emplace(key, IssueFullName(url, key)).first;
    }
    return it->second;
  };
  std::vector<wire::WorkMirroring> out;
  for (const MirrorRepo& r : repos) {
    if (r.PollError.empty()) continue;
    wire::WorkMirroring m;
    KESH_ASSIGN_OR_RETURN(m.repository, fullName(r.Key));
    KESH_ASSIGN_OR_RETURN(m.target, fullName(r.TargetKey));
    if (!IsZero(r.PollErrorAt)) m.paused_since = r.PollErrorAt;
    // Trimming comes before the cut at the first line break, or a leading break would leave an
    // empty reason: "\nrate limited\nretry" gives "rate limited". Without a break, find_first_of
    // returns npos and the whole text stays.
    std::string_view reason = TrimSpace(r.PollError);
    reason = reason.substr(0, reason.find_first_of("\r\n"));
    m.reason = std::string(TrimSpace(reason));
    out.push_back(std::move(m));
  }
  return out;
}

Result<std::map<std::string, TeamMirrorFact>> Mirror::TeamMirrorFacts(const Context&) {
  constexpr std::string_view what = "work: reading the mirrored tasks";
  using Facts = std::map<std::string, TeamMirrorFact>;
  auto fail = [&](Error e) -> Result<Facts> {
    if (noSuchTable(e)) return Facts{};
    return ::kesh::Fail(Wrap(std::move(e), what));
  };
  auto lease = core_.conn();
  if (!lease) return fail(std::move(lease).error());
  store::Db& q = **lease;
  // The identity, the mirror switches and the task rows are all read inside this transaction, so
  // they describe the same state of the store.
  auto tx = q.BeginRead();
  if (!tx) return fail(std::move(tx).error());
  KESH_ASSIGN_OR_RETURN(mirrorMe me, mirrorMeTx(q));
  // Store, file_reason and target_key by repository key. The map is filled before the task query,
  // whose row callback looks tasks up in it.
  std::map<std::string, std::tuple<std::string, std::string, std::string>> switches;
  {
    auto st = q.Prepare("SELECT repository_key, store, file_reason, target_key FROM mirror_repos");
    if (!st) return fail(std::move(st).error());
    if (Status read = store::EachRow(
            *st,
            [&](const store::Stmt& row) {
              switches[RepositoryKey(row.TextView(0))] = {row.Text(1), row.Text(2), row.Text(3)};
            });
        !read)
      return fail(std::move(read).error());
  }
  // The inner join drops links whose task is gone, while the left join keeps links without a
  // cached copy, which read as no assignees and no author.
  static const std::string kSQL = fmt::format(
      "SELECT l.task_id, l.repository_key, l.number, l.url, l.claim_comment_id, l.claim_machine, l.claim_login, "
      "l.claim_name, l.claim_at, l.filer_agent, l.filer_mac, COALESCE(c.assignees, '[]'), COALESCE(c.author, ''), "
      "COALESCE(c.created_at, ''), COALESCE(t.repository, ''), COALESCE(t.filer_machine, ''), t.created_by_session "
      "FROM task_issue AS l JOIN tasks AS t ON t.id = l.task_id LEFT JOIN issue_cache AS c ON "
      "c.repository_key = l.repository_key AND c.number = l.number WHERE t.state NOT IN ({})",
      endedPlaceholders());
  auto st = q.Prepare(kSQL);
  if (!st) return fail(std::move(st).error());
  int i = 1;
  // Parameters count from 1, and endedStates must yield as many values as endedPlaceholders wrote
  // marks.
  for (const std::string& e : endedStates()) st->Bind(i++, e);
  Facts out;
  if (Status read = store::EachRow(
          *st,
          [&](const store::Stmt& row) {
            TeamMirrorFact f;
            const std::string linkKey = row.Text(1);
            // Looked up by the task's own repository, not the link's. A repository without a
            // mirror row leaves Mirrored false, and so does a link to some repository other than
            // the current target.
            if (auto sw = switches.find(RepositoryKey(row.TextView(14))); sw != switches.end()) {
              const auto& [store, reason, target] = sw->second;
              f.Mirrored = store == "github" && reason.empty() &&
                           RepositoryKey(target) == RepositoryKey(linkKey);
            }
            const std::string filerMachine = row.Text(15);
            // The test for an empty filer machine keeps two unknown names from counting as a
            // match.
            f.FiledHere =
                !row.TextView(16).empty() || (!filerMachine.empty() && filerMachine == me.machine);
            f.FilerAgent = row.Text(9);
            f.FilerMac = row.Text(10);
            f.Author = row.Text(12);
            // The login must be known, because an issue without a cached copy has author '' and
            // would otherwise equal an empty login.
            f.WrittenHere = !f.FiledHere && f.FilerAgent.empty() && f.FilerMac.empty() &&
                            !me.login.empty() && EqualFold(f.Author, me.login);
            const IssueClaim stored{row.Int64(4), row.Text(5), row.Text(6), row.Text(7)};
            // Without a machine name TakenElsewhere stays false and ClaimedHereAt stays zero.
            if (!me.machine.empty()) {
              std::vector<std::string> assignees;
              // An assignee list that does not decode counts as empty, so one bad row does not
              // fail the whole read.
              if (auto v = json::Decode<std::vector<std::string>>(row.TextView(11)))
                assignees = std::move(*v);
              f.TakenElsewhere = takenFrom(stored, assignees, me.machine, me.login).has_value();
              if (stored.Machine == me.machine) f.ClaimedHereAt = unstampOrZero(row.TextView(8));
            }
            f.IssueRepo = RepositoryKey(linkKey);
            f.Number = row.Int64(2);
            f.URL = row.Text(3);
            f.CreatedAt = unstampOrZero(row.TextView(13));
            out.emplace(row.Text(0), std::move(f));
          });
      !read)
    return fail(std::move(read).error());
  // The statement is let go before the commit. The facts are copied out by now, so the commit's
  // result is not needed.
  st->Reset();
  (void)tx->Commit();
  return out;
}

}  // namespace kesh::work
