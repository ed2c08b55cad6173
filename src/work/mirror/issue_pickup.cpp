// Issues picked up, re-pointed and edited on GitHub: a task filed from an
// issue, a task pointed at the issue its own duplicates, and an issue's
// edited words carried into its task without losing the task's own edits.

#include "work/mirror/issue_pickup.h"

#include <fmt/format.h>

#include "base/json_record.h"
#include "base/strings.h"
#include "store/db.h"
#include "store/rows.h"
#include "work/core/additive.h"
#include "work/mirror/replay.h"
#include "work/core/ids.h"
#include "work/mirror/issue_body.h"
#include "work/mirror/issue_labels.h"
#include "work/mirror/issue_mirror.h"
#include "work/core/refs.h"
#include "work/core/repository.h"
#include "work/core/task_io.h"
#include "work/core/stamp.h"
#include "work/mirror/mirror.h"
#include "work/core/touched.h"

namespace kesh::work {
namespace {

// The same actor goes on the events and the touched records written here, so a task's history
// shows which changes came in through the poll.
constexpr std::string_view kPickupActor = "the daemon's forge poll";
constexpr std::string_view kFromGitHub = "github issue";

// Blank text becomes an empty optional, stored as NULL instead of ''. The trim only decides
// blankness: " a " comes back with its spaces, while "  " gives nothing.
std::optional<std::string> nullIfBlank(std::string_view s) {
  if (TrimSpace(s).empty()) return std::nullopt;
  return std::string(s);
}

// The refs and paths of a task's words, recorded as the text's.
Status touchedByWords(store::Db& tx, std::string_view task, std::string_view title, std::string_view description,
                      std::string_view acceptance, Time at) {
  const std::vector<Ref> refs = ExtractRefs("", title, description, acceptance);
  // The newlines keep a path that ends one field from running into the first word of the next and
  // being read as one longer path.
  const std::vector<std::string> paths =
      ExtractPaths(std::string(title) + "\n" + std::string(description) + "\n" + std::string(acceptance));
  if (refs.empty() && paths.empty()) return Ok();
  return recordTouchedTx(tx, task, paths, refs, "text", kPickupActor, at);
}

// The words the link last recorded, with its number.
struct recordedWords {
  // An empty Title means the link has no recorded words yet; UpdateWordsFromIssue then takes a
  // baseline instead of merging. UpdatedAt stays in its stored text form until it is compared.
  int64_t Number = 0;
  std::string Title, Body, UpdatedAt;
};

}  // namespace

// The key depends on its arguments alone, so polling the same reopen again builds the same key and
// CreateFromIssue replays the first task. A later reopen carries another stamp and so files a new
// one.
std::string ReopenKey(std::string_view repository, int64_t number, Time at) {
  return fmt::format("issue|{}|{}|{}", RepositoryKey(repository), number, stamp(at));
}

// Files one ready task from an issue in a single transaction: replay check, id, row, event,
// touched refs, then a read back of the stored task. The arguments are checked before the
// transaction opens, so bad input writes nothing.
Result<Task> Mirror::CreateFromIssue(const Context& ctx, std::string_view repository,
                                     const outputs::CachedIssue& issue, std::string_view agent,
                                     std::string_view idempotency_key) {
  const std::string repo(TrimSpace(repository));
  const std::string to = ToLower(TrimSpace(agent));
  const std::string key(TrimSpace(idempotency_key));
  if (repo.empty() || to.empty() || issue.Number <= 0) {
    return ::kesh::Fail(Code::kInvalidArgument,
                        "work: a task from an issue needs a repository, an agent and an issue number");
  }
  if (key.empty()) return ::kesh::Fail(Code::kInvalidArgument, "work: a task from an issue needs an idempotency key");
  std::string sponsor, provenance(kFromGitHub);
  // The issue's author, else the store's default sponsor.
  if (!TrimSpace(issue.Author).empty()) {
    sponsor = std::string(TrimSpace(issue.Author));
  } else {
    sponsor = core_.sponsor().first;
  }
  // The transaction body can only return a Status, so the task leaves it through this variable,
  // and it is returned only once that Status is known to be good.
  Task out;
  Status done = core_.withTxOn(ctx, "work.create", "", [&](store::Db& tx) -> Status {
    // This comes before the id is drawn, so a repeated key returns the task filed earlier and uses
    // up no number. The replayed task wins even when the issue's words have changed since.
    KESH_ASSIGN_OR_RETURN(Replayed replay, replayTx(core_, tx, key));
    if (replay.Task) {
      out = std::move(*replay.Task);
      return Ok();
    }
    // One reading of the clock serves created_at, updated_at, the event and the touched records,
    // so they all agree.
    const Time at = core_.now();
    KESH_ASSIGN_OR_RETURN(std::string id, nextCounterID(tx, "tasks", "T-"));
    const ParsedIssueBody parsed = ParseIssueBody(issue.Body);
    const std::string title = normWords(issue.Title);
    // A summary parsed from the body is not carried over: summary and its tier start as NULL. The
    // repository is kept as given apart from trimming, beside the derived key that lookups
    // compare.
    auto ins = tx.Run(
        "INSERT INTO tasks (id, title, summary, summary_tier, description, acceptance, assignment, sponsor, state, "
        "created_by_session, created_by_agent, discovered_from, created_at, updated_at, repository, repository_key) "
        "VALUES (?, ?, NULL, NULL, ?, ?, ?, ?, 'ready', '', '', NULL, ?, ?, ?, ?)",
        id, title, parsed.Body.Description, parsed.Body.Acceptance, to, sponsor, stamp(at), stamp(at), repo,
        nullIfBlank(RepositoryKey(repo)));
    if (!ins) {
      return ::kesh::Fail(
          Wrap(std::move(ins).error(), fmt::format("work: inserting {} from issue #{}", id, issue.Number)));
    }
    EventData data;
    data["idempotency_key"] = rawOf(key);
    data["assignment"] = rawOf(to);
    data["repository"] = rawOf(repo);
    data["from_issue"] = rawOf(issue.Number);
    data["sponsor"] = rawOf(sponsor);
    data["sponsor_provenance"] = rawOf(provenance);
    data["state"] = rawOf(std::string("ready"));
    KESH_TRY(appendEvent(tx, at, "task_created", id, kPickupActor, data));
    KESH_TRY(touchedByWords(tx, id, title, parsed.Body.Description, parsed.Body.Acceptance, at));
    KESH_ASSIGN_OR_RETURN(out, loadTask(core_, tx, id));
    return Ok();
  });
  if (!done) return ::kesh::Fail(std::move(done).error());
  return out;
}

// Moves a task's link to another issue of the same repository, keeping the old number in
// superseded_by and filling the link from the cached copy of the new issue.
Status Mirror::RepointIssue(const Context& ctx, std::string_view task, int64_t number, Time at) {
  if (number <= 0)
    return ::kesh::Fail(Code::kInvalidArgument, fmt::format("work: re-pointing {} needs an issue number", task));
  return core_.withTxOn(ctx, "work.issue_link", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(std::optional<IssueLink> link, issueOfTx(tx, task));
    if (!link) return ::kesh::Fail(MakeRefusal(fmt::format("{} has no issue to re-point.", task), std::string(task)));
    // Makes a repeated call harmless. After a move from 12 to 40 superseded_by is 12; running the
    // update again for 40 would overwrite that with 40.
    if (link->Number == number) return Ok();
    KESH_TRY(issueTakenTx(tx, link->Key, number, task));
    // These stay empty when the copy has no row for the new number or its table does not exist.
    // The empty remote_updated_at then marks the link as never synced, which IssueChanges looks
    // for.
    std::string node, url, state, reason, updated, labels;
    {
      const std::string what = fmt::format("work: reading issue #{} from the copy", number);
      auto st = tx.Prepare(
          "SELECT node_id, url, state, state_reason, updated_at, labels FROM issue_cache WHERE repository_key = ? "
          "AND number = ?");
      if (!st && !noSuchTable(st.error())) return ::kesh::Fail(Wrap(std::move(st).error(), what));
      if (st) {
        st->BindAll(link->Key, number);
        KESH_TRY(store::FirstRow(*st, [&](const store::Stmt& row) {
          store::ReadColumns(row, node, url, state, reason, updated);
          std::vector<std::string> all;
          // Labels that do not decode count as an empty list, so one bad cache row does not block
          // the move.
          if (auto v = json::Decode<std::vector<std::string>>(row.TextView(5))) all = std::move(*v);
          labels = agentLabelsColumn(AgentLabelsOf(all), true);
        }));
      }
    }
    // The recorded words belong to the old issue, so they are blanked: the next
    // UpdateWordsFromIssue takes the new issue's words as its baseline instead of reading the
    // difference as an edit. The old number in the WHERE clause ties the write to the link read
    // above.
    auto moved = tx.Run(
        "UPDATE task_issue SET number = ?, superseded_by = ?, node_id = ?, url = ?, state = ?, state_reason = ?, "
        "remote_updated_at = ?, agent_labels = ?, last_synced_at = ?, words_title = '', words_body = '', "
        "words_updated_at = '' WHERE task_id = ? AND number = ?",
        number, link->Number, node, url, state, reason, updated, labels, stamp(at), task, link->Number);
    if (!moved) {
      return ::kesh::Fail(
          Wrap(std::move(moved).error(), fmt::format("work: re-pointing {} to #{}", task, number)));
    }
    if (*moved == 0) return Ok();
    EventData data;
    // Both values are integers, so the JSON needs no escaping; the doubled braces are fmt's
    // literal ones. A move from 12 to 40 gives {"from":12,"to":40}.
    data["issue_repointed"] = json::Raw::Trusted(fmt::format("{{\"from\":{},\"to\":{}}}", link->Number, number));
    return appendEvent(tx, core_.now(), "touched", task, kPickupActor, data);
  });
}

// A three-way merge between the words last recorded on the link, the task's own words and what
// GitHub shows now. A field takes GitHub's text only where GitHub changed it since the record, so
// edits made on the task survive.
Status Mirror::UpdateWordsFromIssue(const Context& ctx, std::string_view task, const IssueWords& w) {
  return core_.withTxOn(ctx, "work.issue_words", task, [&](store::Db& tx) -> Status {
    KESH_ASSIGN_OR_RETURN(Task t, loadTask(core_, tx, task));
    // This returns before the baseline is touched, so a draft's link keeps its old recorded words,
    // and edits made on GitHub meanwhile still count as changes once the task leaves that state.
    if (IsEndedState(t.State) || t.State == "draft") return Ok();
    recordedWords r;
    {
      const std::string what = fmt::format("work: reading what {}'s issue last showed", task);
      auto st = tx.Prepare(
          "SELECT number, words_title, words_body, words_updated_at FROM task_issue WHERE task_id = ?");
      if (!st) {
        if (noSuchTable(st.error())) return Ok();
        return ::kesh::Fail(Wrap(std::move(st).error(), what));
      }
      st->Bind(1, task);
      KESH_ASSIGN_OR_RETURN(bool found,
                            store::FirstRow(
                                *st,
                                [&](const store::Stmt& row) {
                                  r = {row.Int64(0), row.Text(1), row.Text(2), row.Text(3)};
                                },
                                what));
      if (!found) return Ok();
    }
    // The words move only while the link still holds those read here.
    auto record = [&]() -> Status {
      // Skips a write that would change nothing. With no recorded title the words are written
      // whatever they are, as that is the first baseline.
      if (!r.Title.empty() && SameWords(w.Title, r.Title) && SameWords(w.Body, r.Body)) return Ok();
      KESH_ASSIGN_OR_RETURN(int64_t n, tx.Run("UPDATE task_issue SET words_title = ?, words_body = ? WHERE "
                                              "task_id = ? AND number = ? AND words_title = ? AND words_body = ?",
                                              w.Title, w.Body, task, r.Number, r.Title, r.Body));
      (void)n;
      return Ok();
    };
    // Without a baseline nobody can tell which side edited, so the first sight only records
    // GitHub's words and leaves the task alone.
    if (r.Title.empty()) return record();
    // Drops a copy older than the recorded words, which would otherwise undo newer ones. With
    // 10:05 recorded, a copy of 10:01 is ignored and one of 10:05 goes on; a live read or a link
    // with no recorded time skips the test.
    if (const Time known = unstampOrZero(r.UpdatedAt); !w.Live && !IsZero(known) && w.UpdatedAt < known) return Ok();

    std::string title = normWords(w.Title);
    // A blank GitHub title never empties the task's.
    if (title.empty()) title = t.Title;
    const ParsedIssueBody parsed = ParseIssueBody(w.Body);
    const bool structured = parsed.Structured;
    const DescriptionShown shown =
        issueDescriptionShown(structured ? parsed.Body.Summary : t.Summary, t.Description, w.Body);
    const bool cut = parsed.Truncated || shown.Cut;
    std::string summary = t.Summary, description, acceptance;
    bool clear = false;
    if (cut) {
      if (structured && !parsed.Body.Summary.empty()) summary = parsed.Body.Summary;
      const std::string own = normWords(t.Description);
      // If the task's text begins with what GitHub shows, the visible part was not edited and the
      // full text stays. Otherwise the hidden tail is put back: own "abcdefghij" with 6 characters
      // shown and "abXdef" on GitHub gives "abXdefghij". The size test keeps substr from throwing
      // on a start past the end.
      if (own.starts_with(parsed.Body.Description)) {
        description = t.Description;
      } else if (shown.Cut && own.size() >= shown.Shown) {
        // The edited part GitHub showed, then the rest it never held.
        description = parsed.Body.Description + own.substr(shown.Shown);
      } else {
        description = parsed.Body.Description;
      }
      // In a cut body a missing acceptance may just have fallen off the end, so an empty one does
      // not count as a deletion.
      acceptance = structured && !parsed.Body.Acceptance.empty() ? parsed.Body.Acceptance : t.Acceptance;
    } else if (!structured) {
      const std::string& d = parsed.Body.Description;
      // A task with only a summary can show it as the whole plain body. Matching text is therefore
      // left as the summary, not moved into the description.
      if (SameWords(d, t.Summary) && TrimSpace(t.Description).empty() && TrimSpace(t.Acceptance).empty()) {
        description = t.Description;
        acceptance = t.Acceptance;
      } else {
        description = d;
        acceptance.clear();
        // Free text that differs from the description replaces the whole structured form, so the
        // summary is marked for removal and becomes NULL below.
        clear = !SameWords(d, t.Description);
      }
    } else {
      if (!parsed.Body.Summary.empty()) summary = parsed.Body.Summary;
      description = parsed.Body.Description;
      acceptance = parsed.Body.Acceptance;
    }
    // What did not change on GitHub since the recorded words stays the task's.
    if (SameWords(w.Title, r.Title)) title = t.Title;
    // A body unchanged since the record undoes everything chosen above. Resetting clear matters
    // too, or a title-only edit could drop the summary.
    if (SameWords(w.Body, r.Body)) {
      summary = t.Summary;
      description = t.Description;
      acceptance = t.Acceptance;
      clear = false;
    } else if (structured) {
      // Each section is compared with its recorded self. If GitHub changed only the description,
      // an acceptance reworded on the task stays. A recorded body without sections counts as one
      // text, with the other two fields blank.
      const ParsedIssueBody before = ParseIssueBody(r.Body);
      const IssueBody was = before.Structured ? before.Body : IssueBody{before.Body.Description, "", ""};
      if (SameWords(parsed.Body.Summary, was.Summary)) summary = t.Summary;
      if (SameWords(parsed.Body.Description, was.Description)) description = t.Description;
      if (SameWords(parsed.Body.Acceptance, was.Acceptance)) acceptance = t.Acceptance;
    }
    // Recorded before the early return below, so the baseline moves on even when the task already
    // has these words.
    KESH_TRY(record());
    if (SameWords(title, t.Title) && SameWords(description, t.Description) && SameWords(acceptance, t.Acceptance) &&
        SameWords(summary, t.Summary) && !clear)
      return Ok();

    const Time at = core_.now();
    std::optional<std::string> new_summary, tier;
    if (!clear && !TrimSpace(summary).empty()) {
      new_summary = summary;
      // An unchanged summary keeps its tier; a new one, or one that had no tier, becomes
      // "declared". With clear set or a blank summary both columns are written as NULL.
      tier = SameWords(summary, t.Summary) && !t.SummaryTier.empty() ? t.SummaryTier : std::string("declared");
    }
    auto wrote = tx.Run(
        "UPDATE tasks SET title = ?, summary = ?, summary_tier = ?, description = ?, acceptance = ?, updated_at = ? "
        "WHERE id = ?",
        title, new_summary, tier, description, acceptance, stamp(at), t.ID);
    if (!wrote) {
      return ::kesh::Fail(
          Wrap(std::move(wrote).error(), fmt::format("work: writing {}'s words from its issue", t.ID)));
    }
    KESH_TRY(touchedByWords(tx, t.ID, title, description, acceptance, at));
    EventData data;
    data["words_from"] = rawOf(std::string("github"));
    data["structured"] = rawOf(structured);
    data["cut"] = rawOf(cut);
    return appendEvent(tx, at, "touched", t.ID, kPickupActor, data);
  });
}

}  // namespace kesh::work
