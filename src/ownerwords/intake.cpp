/*
 * Moves captured answers and typed statements from a mutex-guarded buffer into registry rows, each
 * carrying the repository its folder resolves to. A flush empties the buffer, resolves folders
 * through one cache, writes, puts refused rows back and then runs the keying, which goes over
 * stored folders whose repository was unknown. The owed read takes whole transcript files instead;
 * it keeps no refused rows, because a file is settled after its words are stored and is read again
 * otherwise. The buffer locks for itself, while flush, owed read and keying take no lock of their
 * own and must not overlap.
 */
#include "ownerwords/intake.h"

#include <sys/stat.h>

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "base/log.h"
#include "base/path.h"
#include "claudetx/scanner.h"
#include "registry/store.h"
#include "repos/checkout_resolver.h"

namespace kesh::ownerwords {

namespace {

// Ends right after the opening quote, so a block with any id holds it, be it 1 or 23.
constexpr std::string_view kPastedMark = "<pasted_content id=\"";
constexpr std::string_view kSessionDirectory = "session directory";

void Say(std::string_view line) { Log(fmt::format("scratchpad: {}", line)); }

// Copies the answer instead of moving it: FlushOwnerWords still needs the originals to give back
// when the registry refuses the rows.
registry::OwnerAnswerRow AnswerRow(const claudetx::OwnerAnswer& a, const OwnerRepo& repo) {
  registry::OwnerAnswerRow r{
      .SessionID = a.SessionID,
      .ToolUseID = a.ToolUseID,
      .Index = a.Index,
      .RepoKey = repo.key,
      .RepoKnown = repo.known,
      .Cwd = a.Cwd,
      .GitBranch = a.GitBranch,
      .Agent = a.Agent,
      .AnsweredAt = a.At,
      .Question = a.Question,
      .Header = a.Header,
      .Labels = a.Labels,
      .Descriptions = a.Descriptions,
      .FreeText = a.FreeText,
      .Offered = {},
  };
  r.Offered.reserve(a.Offered.size());
  for (const claudetx::OfferedOption& o : a.Offered)
    r.Offered.push_back({.Label = o.Label, .Text = o.Text, .Picked = o.Picked});
  return r;
}

// The statement's strings move into the row: a first scan's thousands of
// them are not copied. StatementBack undoes it for a write refused.
registry::OwnerStatementRow StatementRow(claudetx::OwnerStatement&& s, const OwnerRepo& repo) {
  return {.SessionID = std::move(s.SessionID),
          .UUID = std::move(s.UUID),
          .RepoKey = repo.key,
          .RepoKnown = repo.known,
          .Cwd = std::move(s.Cwd),
          .Agent = std::move(s.Agent),
          .At = s.At,
          .Words = std::move(s.Words)};
}

// The repository key and known flag are let go here; a later write resolves the folder again and
// may by then find more.
claudetx::OwnerStatement StatementBack(registry::OwnerStatementRow&& r) {
  return {.SessionID = std::move(r.SessionID),
          .UUID = std::move(r.UUID),
          .Cwd = std::move(r.Cwd),
          .Agent = std::move(r.Agent),
          .At = r.At,
          .Words = std::move(r.Words)};
}

}  // namespace

OwnerRepo ResolveOwnerRepo(const std::string& folder) {
  if (std::optional<outputs::RepoRef> ref = outputs::ResolveWorkingRepository(folder))
    return {.key = ref->id, .known = true};
  // The default result is neither known nor missing, so the row is stored as unknown and a later
  // keying tries the folder again.
  if (outputs::Unplaced(folder)) return {};
  struct stat sb{};
  // Any failure of stat counts as missing, not just a folder that is gone.
  if (folder.empty() || ::stat(folder.c_str(), &sb) != 0) return {.missing = true};
  return {.known = true};
}

Calls RealCalls(registry::Registry* reg) {
  return {
      .resolveOwnerRepo = ResolveOwnerRepo,
      .addOwnerAnswers = [reg](const std::vector<registry::OwnerAnswerRow>& rows) -> Status {
        return reg->OwnerWords().AddOwnerAnswers(rows);
      },
      .addOwnerStatements = [reg](const std::vector<registry::OwnerStatementRow>& rows,
                                  Time keep_since) -> Status {
        return reg->OwnerWords().AddOwnerStatements(rows, keep_since);
      },
      .addOwnerWords =
          [reg](const std::vector<registry::OwnerAnswerRow>& answers,
                const std::vector<registry::OwnerStatementRow>& statements, Time keep_since) {
            return reg->OwnerWords().AddOwnerWords(answers, statements, keep_since);
          },
      .sessionsAwaitingOptions = [reg] { return reg->OwnerWords().SessionsAwaitingOptions(); },
      .readOwnerWordsFile = claudetx::ReadOwnerWords,
  };
}

// ---- Buffer ----

claudetx::OwnerSink Buffer::Sink() {
  return {
      .Answer =
          [this](const claudetx::OwnerAnswer& a) {
            std::lock_guard lk(mu_);
            answers_.push_back(a);
            // Runs after every push, so at most one row is cut at a time: the 20,001st answer
            // pushes out the oldest and adds 1 to dropped_, which both kinds share.
            CapPending(answers_, dropped_);
          },
      .Statement =
          [this](const claudetx::OwnerStatement& s) {
            std::lock_guard lk(mu_);
            statements_.push_back(s);
            CapPending(statements_, dropped_);
          },
  };
}

Taken Buffer::Take() {
  std::lock_guard lk(mu_);
  Taken t{std::move(answers_), std::move(statements_), dropped_};
  // A moved-from vector is valid but its content is unspecified, so both are cleared before new
  // rows arrive.
  answers_.clear();
  statements_.clear();
  dropped_ = 0;
  return t;
}

void Buffer::GiveBack(std::vector<claudetx::OwnerAnswer> answers,
                      std::vector<claudetx::OwnerStatement> statements) {
  std::lock_guard lk(mu_);
  // The older rows are the base and the newer ones are appended, because CapPending cuts from the
  // front. With 20,000 rows given back and 1 arrived since, the oldest returned row is dropped and
  // the next flush reports it.
  answers.insert(answers.end(), std::make_move_iterator(answers_.begin()),
                 std::make_move_iterator(answers_.end()));
  answers_ = std::move(answers);
  CapPending(answers_, dropped_);
  statements.insert(statements.end(), std::make_move_iterator(statements_.begin()),
                    std::make_move_iterator(statements_.end()));
  statements_ = std::move(statements);
  CapPending(statements_, dropped_);
}

bool Buffer::KeyingDue(bool wrote_unknown) {
  std::lock_guard lk(mu_);
  // started_ is read before it is set, so the first call returns true whatever the other two flags
  // say.
  const bool due = wrote_unknown || unkeyed_ || !started_;
  started_ = true;
  return due;
}

void Buffer::SetUnkeyed(bool unkeyed) {
  std::lock_guard lk(mu_);
  unkeyed_ = unkeyed;
}

// ---- Resolver ----

Resolver::Resolver(std::function<OwnerRepo(const std::string&)> resolve,
                   std::function<std::map<std::string, std::string>()> recorded)
    : resolve_(std::move(resolve)), recorded_(std::move(recorded)) {}

OwnerRepo Resolver::operator()(const std::string& folder) {
  if (auto it = cache_.find(folder); it != cache_.end()) return it->second;
  OwnerRepo r = resolve_(folder);
  if (r.missing && !folder.empty()) {
    // The optional tells "not read yet" from "read and empty", so an empty result is not fetched
    // again.
    if (!recorded_map_) recorded_map_ = recorded_ ? recorded_() : std::map<std::string, std::string>{};
    if (auto it = recorded_map_->find(path::Clean(folder)); it != recorded_map_->end())
      r = OwnerRepo{.key = it->second, .known = true};
  }
  // Unknown results are cached too, so a folder gets one answer for this resolver's life. Each
  // flush and owed read makes a new resolver, which is how a folder that settles later is noticed.
  cache_.emplace(folder, r);
  return r;
}

std::map<std::string, std::string> RecordedRepositories(const std::vector<RecordedFolder>& recs) {
  std::map<std::string, std::string> out;
  std::set<std::string> torn;
  for (const RecordedFolder& r : recs) {
    if (r.source != kSessionDirectory || r.folder.empty() || r.repositories.empty()) continue;
    const std::string folder = path::Clean(r.folder);
    // A torn folder stays out. With ids a, b, a for one folder, the first record enters a, the
    // second erases it, and without this check the third would bring a back.
    if (torn.contains(folder)) continue;
    auto [it, fresh] = out.emplace(folder, r.repositories.front());
    if (!fresh && it->second != r.repositories.front()) {
      out.erase(it);
      torn.insert(folder);
    }
  }
  return out;
}

bool AwaitsOptions(const txindex::FileState& st, const std::set<std::string>& awaiting) {
  // Without a session id the stored answers cannot rule the file out, so it counts as awaited.
  if (st.SessionID.empty()) return true;
  if (awaiting.contains(st.SessionID)) return true;
  std::string base = path::Base(st.Path);
  // Six is the length of ".jsonl": /p/f2.jsonl has the base name f2.jsonl and is looked up as f2.
  if (base.ends_with(".jsonl")) base.resize(base.size() - 6);
  return awaiting.contains(base);
}

// ---- Intake ----

Intake::Intake(Calls calls, registry::Registry* reg,
               std::function<std::vector<RecordedFolder>()> recorded)
    : calls_(std::move(calls)), reg_(reg), recorded_(std::move(recorded)) {}

Resolver Intake::OwnerRepoResolver() const {
  // The lambda holds this Intake's address, so the resolver must not outlive it.
  return Resolver(calls_.resolveOwnerRepo, [this] {
    return recorded_ ? RecordedRepositories(recorded_()) : std::map<std::string, std::string>{};
  });
}

// The answers are borrowed and stay with the caller, while the statements are taken over and come
// back in statements_back if refused. A kind without rows makes no call and keeps its default
// status, which both callers treat as written.
WriteResult Intake::WriteOwnerWords(const std::vector<claudetx::OwnerAnswer>& answers,
                                    std::vector<claudetx::OwnerStatement> statements, Time now,
                                    Resolver& resolve) {
  WriteResult w;
  std::vector<registry::OwnerAnswerRow> answer_rows;
  answer_rows.reserve(answers.size());
  for (const claudetx::OwnerAnswer& a : answers) {
    answer_rows.push_back(AnswerRow(a, resolve(a.Cwd)));
    w.wrote_unknown = w.wrote_unknown || !answer_rows.back().RepoKnown;
  }
  const bool both = !answers.empty() && !statements.empty() && calls_.addOwnerWords;
  if (!answers.empty() && !both) w.answers = calls_.addOwnerAnswers(answer_rows);
  if (!statements.empty()) {
    std::vector<registry::OwnerStatementRow> rows;
    rows.reserve(statements.size());
    for (claudetx::OwnerStatement& s : statements) {
      // Must come before StatementRow, which moves the strings out of s, Cwd among them.
      const OwnerRepo repo = resolve(s.Cwd);
      rows.push_back(StatementRow(std::move(s), repo));
      w.wrote_unknown = w.wrote_unknown || !rows.back().RepoKnown;
    }
    if (both) {
      // One commit for the two.
      registry::OwnerWordsWritten got = calls_.addOwnerWords(answer_rows, rows, now - kStatementsKept);
      w.answers = std::move(got.answers);
      w.statements = std::move(got.statements);
    } else {
      w.statements = calls_.addOwnerStatements(rows, now - kStatementsKept);
    }
    // The write calls take the rows by const reference, so the strings are still there to be moved
    // back.
    if (!w.statements) {
      w.statements_back.reserve(rows.size());
      for (registry::OwnerStatementRow& r : rows) w.statements_back.push_back(StatementBack(std::move(r)));
    }
  }
  return w;
}

void Intake::FlushOwnerWords(Time now) {
  if (!reg_) return;
  // Taking first means the buffer's lock is not held while resolving and writing; words captured
  // meanwhile land in the emptied buffer.
  Taken t = buffer_.Take();
  if (t.dropped > 0)
    Say(fmt::format("{} of the owner's answers or typed words were dropped waiting for the registry",
                    t.dropped));
  Resolver resolve = OwnerRepoResolver();
  WriteResult w = WriteOwnerWords(t.answers, std::move(t.statements), now, resolve);
  std::vector<claudetx::OwnerAnswer> back_answers;
  std::vector<claudetx::OwnerStatement> back_statements;
  // The two statuses are judged apart, so one kind can be stored while the other goes back.
  if (!w.answers) {
    Say(fmt::format("the owner's answers could not be recorded ({}); kept for the next scan",
                    w.answers.error().text()));
    back_answers = std::move(t.answers);
  }
  if (!w.statements) {
    Say(fmt::format("the owner's typed words could not be recorded ({}); kept for the next scan",
                    w.statements.error().text()));
    back_statements = std::move(w.statements_back);
  }
  if (!back_answers.empty() || !back_statements.empty())
    buffer_.GiveBack(std::move(back_answers), std::move(back_statements));
  // Runs even when nothing was taken, as an earlier folder may still be unkeyed. Sharing resolve
  // answers folders just seen from its cache.
  KeyOwnerWords(w.wrote_unknown, resolve);
}

void Intake::AfterScanOwnerWords(Time now, const std::function<std::vector<std::string>()>& owed,
                                 const OwedFiles* files) {
  FlushOwnerWords(now);
  if (files != nullptr) ReadOwedOwnerWords(owed(), *files, now);
}

void Intake::ReadOwedOwnerWords(const std::vector<std::string>& owed, const OwedFiles& files, Time now) {
  if (!reg_ || owed.empty()) return;
  Resolver resolve = OwnerRepoResolver();
  // Fetched for the first file that owes only options, then reused. awaiting_failed keeps a failed
  // fetch from being repeated, and logged again, for each further file.
  std::optional<std::set<std::string>> awaiting;
  bool awaiting_failed = false;
  int files_read = 0;
  int64_t bytes_read = 0;
  bool full = false;
  std::vector<claudetx::OwnerAnswer> answers;
  std::vector<claudetx::OwnerStatement> statements;
  std::vector<std::pair<std::string, int64_t>> read;  // path, unparsed
  const auto settle = [&files](const std::string& path, int64_t unparsed) {
    files.update(path, [unparsed](txindex::FileState& st) {
      claudetx::Scanner::StampOwnerWords(st, unparsed);
    });
  };
  for (const std::string& path : owed) {
    txindex::StatePtr st = files.get(path);
    if (!st || !files.owed(*st)) continue;
    if (files.onlyOptions(*st)) {
      if (!awaiting && !awaiting_failed) {
        Result<std::set<std::string>> got = calls_.sessionsAwaitingOptions();
        if (got) {
          awaiting = std::move(*got);
        } else {
          awaiting_failed = true;
          Say(fmt::format("{}; the files owing only their answers' options wait for a later scan",
                          got.error().text()));
        }
      }
      if (awaiting_failed) continue;
      if (!AwaitsOptions(*st, *awaiting)) {
        // No stored answer waits for this file's options, so it is settled unread and does not
        // count against the limits.
        settle(path, 0);
        continue;
      }
    }
    // The byte limit spares the first file, so one larger than max_bytes still gets its turn: with
    // a limit of 100, a file of 500 is read first and the next is put off. max_files has no such
    // exception.
    if (full || files_read >= files.max_files ||
        (files_read > 0 && bytes_read + st->Size > files.max_bytes)) {
      // The loop goes on instead of breaking, so that later files needing no read can still be
      // settled.
      full = true;
      continue;
    }
    claudetx::OwnerWordsRead r = calls_.readOwnerWordsFile(files.roots, *st);
    ++files_read;
    bytes_read += r.Words.Bytes;
    if (!r.Err) {
      Say(fmt::format("reading the owner's words in {}: {}; read again on a later scan", path,
                      r.Err.error().text()));
      continue;
    }
    std::move(r.Words.Answers.begin(), r.Words.Answers.end(), std::back_inserter(answers));
    std::move(r.Words.Statements.begin(), r.Words.Statements.end(),
              std::back_inserter(statements));
    read.emplace_back(path, r.Words.Unparsed);
  }
  if (read.empty()) return;
  WriteResult w = WriteOwnerWords(answers, std::move(statements), now, resolve);
  // One refusal leaves all these files owed, even if the other kind was stored. Reading them again
  // repeats those writes, which doubles nothing, so statements_back is not needed here.
  if (!w.answers || !w.statements) {
    Say(fmt::format(
        "the owner's words in {} files could not be recorded ({}, {}); read again on a later scan",
        read.size(), w.answers ? "<nil>" : w.answers.error().text(),
        w.statements ? "<nil>" : w.statements.error().text()));
    return;
  }
  // Comes after the writes: a file settled earlier would not be read again if its rows were
  // refused.
  for (const auto& [path, unparsed] : read) settle(path, unparsed);
  if (w.wrote_unknown) KeyOwnerWords(true, resolve);
}

void Intake::KeyOwnerWords(bool wrote_unknown, Resolver& resolve) {
  if (!reg_ || !buffer_.KeyingDue(wrote_unknown)) return;
  Result<std::vector<std::string>> folders = reg_->OwnerWords().UnkeyedOwnerFolders();
  if (!folders) {
    Say(folders.error().text());
    return;
  }
  bool unkeyed = false;
  for (const std::string& folder : *folders) {
    const OwnerRepo r = resolve(folder);
    // Tests known and not the key: a folder in no repository is known with an empty key and is
    // keyed like the others.
    if (!r.known) {
      unkeyed = true;
      continue;
    }
    if (Status s = reg_->OwnerWords().KeyOwnerFolder(folder, r.key); !s) {
      Say(s.error().text());
      unkeyed = true;
    }
  }
  // Replaces the flag with the outcome of the whole pass. If one of two folders stays unknown it
  // is true, and the next flush keys again even with nothing new.
  buffer_.SetUnkeyed(unkeyed);
}

void Intake::FindUnkeyedAhead() {
  if (reg_) (void)reg_->OwnerWords().UnkeyedOwnerFolders();
}

void Intake::PrepareAhead() {
  if (reg_) reg_->OwnerWords().PrepareOwnerWordsAhead();
}

void Intake::CleanPastedWords() {
  if (!reg_ || !calls_.cleanPastedWords) return;
  Result<int64_t> n = calls_.cleanPastedWords(
      kPastedMark, [](std::string_view t) { return claudetx::CleanStoredStatement(t); },
      [](std::string_view t) { return claudetx::StripPasted(t); });
  if (!n) {
    // A read-only handle cannot change rows, which is not worth a log line; other errors are said.
    if (!Is(n.error(), registry::kErrReadOnly)) Say(n.error().text());
    return;
  }
  if (*n > 0) Say(fmt::format("pasted text removed from {} stored rows", *n));
}

}  // namespace kesh::ownerwords
