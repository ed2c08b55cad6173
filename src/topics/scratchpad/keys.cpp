#include "topics/scratchpad/keys.h"

#include <algorithm>
#include <memory>

#include "base/hash.h"
#include "base/json.h"
#include "base/json_record.h"
#include "base/sync/shared_slot.h"
#include "forge/pr_sections.h"
#include "relatedwork/scratchpad_judge.h"
#include "topics/scratchpad/allowance.h"
#include "topics/scratchpad/entry.h"
#include "topics/scratchpad/judge.h"
#include "topics/scratchpad/near.h"
#include "work/board/recent.h"
#include "work/core/repository.h"

namespace kesh::topics::scratchpad {
namespace {

using keySeam = std::function<bool(std::string_view)>;
SharedSlot<const keySeam>& seam() {
  static SharedSlot<const keySeam> s;
  return s;
}
bool seamFails(std::string_view which) {
  const std::shared_ptr<const keySeam> s = seam().load();
  return s && *s && (*s)(which);
}

std::string textOf(const std::optional<Error>& err) { return err ? err->text() : ""; }

// The key's JSON, written by the project's JSON writer and hashed as it
// goes: instants are their nanoseconds since the epoch (full precision),
// and the bytes reach SHA-256 in chunks rather than as one large text.
class keyWriter {
 public:
  keyWriter() { buf_.reserve(kChunk + 4096); }
  void key(std::string_view k) { w_.Key(k); }
  void begin(char c) { c == '{' ? w_.BeginObject() : w_.BeginArray(); }
  void end(char c) {
    c == '}' ? w_.EndObject() : w_.EndArray();
    flush();
  }
  // A record by its own field table, so a field added to the record enters
  // the key with no edit here. Its instants are written at full precision.
  template <class T>
  void record(const T& v) {
    json::Write(w_, v);
    flush();
  }
  template <class T>
  void records(std::string_view k, const std::vector<T>& v) {
    key(k);
    begin('[');
    for (const T& x : v) record(x);
    end(']');
  }
  void null() { w_.Null(); }
  void string(std::string_view v) { w_.String(v); }
  void str(std::string_view k, std::string_view v) {
    key(k);
    string(v);
  }
  void flag(std::string_view k, bool v) {
    key(k);
    w_.Bool(v);
  }
  void num(std::string_view k, int64_t v) {
    key(k);
    w_.Int(v);
  }
  void time(std::string_view k, Time t) { num(k, UnixNano(t)); }
  void time(std::string_view k, const std::optional<Time>& t) {
    if (t) {
      time(k, *t);
    } else {
      key(k);
      null();
    }
  }
  void strs(std::string_view k, const std::vector<std::string>& v) {
    key(k);
    begin('[');
    for (const std::string& x : v) string(x);
    end(']');
  }
  template <class T, class F>
  void list(std::string_view k, const std::vector<T>& v, F each) {
    key(k);
    begin('[');
    for (const T& x : v) {
      begin('{');
      each(x);
      end('}');
    }
    end(']');
  }
  void times(std::string_view k, const std::map<std::string, Time>& m) {
    key(k);
    begin('{');
    for (const auto& [name, t] : m) num(name, UnixNano(t));
    end('}');
  }
  void texts(std::string_view k, const std::map<std::string, std::string>& m) {
    key(k);
    begin('{');
    for (const auto& [name, v] : m) str(name, v);
    end('}');
  }
  std::array<uint8_t, 32> digest() {
    h_.Update(buf_);
    buf_.clear();
    return h_.Final();
  }

 private:
  void flush() {
    if (buf_.size() >= kChunk) {
      h_.Update(buf_);
      buf_.clear();
    }
  }
  static constexpr size_t kChunk = 64 * 1024;
  std::string buf_;
  // Writes into buf_, which is emptied between values: the writer keeps
  // its place in its own state, never by reading back what it wrote.
  json::Writer w_{buf_};
  Sha256Hasher h_;
};

void writeStatement(keyWriter& k, const registry::OwnerStatementRow& s) {
  k.str("SessionID", s.SessionID);
  k.str("UUID", s.UUID);
  k.str("RepoKey", s.RepoKey);
  k.flag("RepoKnown", s.RepoKnown);
  k.str("Cwd", s.Cwd);
  k.str("Agent", s.Agent);
  k.time("At", s.At);
  k.str("Words", s.Words);
}

void writeMark(keyWriter& k, const ScratchpadMark& m) {
  k.str("Fingerprint", m.Fingerprint);
  k.str("RepoKey", m.RepoKey);
  k.str("Kind", m.Kind);
  k.time("At", m.At);
  k.str("By", m.By);
  k.str("Words", m.Words);
  k.str("CheckVersion", m.CheckVersion);
  k.str("EndsKind", m.EndsKind);
  k.str("EndsRef", m.EndsRef);
  k.str("EndsDate", m.EndsDate);
  k.str("AgentID", m.AgentID);
  k.str("SessionID", m.SessionID);
}

void writeTask(keyWriter& k, const scratchKeyTask& kt) {
  k.key("Task");
  k.record(kt.task);
  k.flag("Working", kt.Working);
}

void writePR(keyWriter& k, const scratchPR& p) {
  k.str("URL", p.URL);
  k.str("Number", p.Number);
  k.str("Title", p.Title);
  k.str("State", p.State);
  k.time("ChangedAt", p.ChangedAt);
  k.time("CheckedAt", p.CheckedAt);
  k.list("Sections", p.Sections, [&](const kesh::outputs::PRSection& s) {
    k.str("Heading", s.Heading);
    k.strs("Items", s.Items);
  });
  k.strs("OpenedBy", p.OpenedBy);
  k.time("OpenedAt", p.OpenedAt);
}

void writeJudgement(keyWriter& k, const ScratchpadJudgement& j) {
  k.str("InputSHA", j.InputSHA);
  k.str("RepoKey", j.RepoKey);
  k.str("Fingerprint", j.Fingerprint);
  k.str("Day", j.Day);
  k.time("At", j.At);
  k.str("Model", j.Model);
  k.str("Kind", j.Kind);
  k.str("Task", j.Task);
  k.str("KeptBy", j.KeptBy);
  k.str("Confidence", j.Confidence);
  k.flag("NotWorth", j.NotWorth);
  k.flag("Failed", j.Failed);
  k.str("Reason", j.Reason);
  k.flag("FirstBuild", j.FirstBuild);
  k.str("Sentence", j.Sentence);
  k.str("Instructions", j.Instructions);
  k.str("Acts", j.Acts);
}

void serialise(const keyrecord::scratchpadInputsKey& r, keyWriter& k) {
  const scratchpadInputs& in = *r.in;
  k.begin('{');
  k.num("V", keyrecord::scratchpadInputsKey::kVersion);
  k.str("RepoID", in.RepoID);
  k.str("ShortName", in.ShortName);
  k.str("Loc", r.Loc);
  k.str("Day", r.Day);
  k.records("Answers", in.Answers);
  k.list("Statements", in.Statements, [&](const registry::OwnerStatementRow& s) { writeStatement(k, s); });
  k.list("Marks", in.Marks, [&](const ScratchpadMark& m) { writeMark(k, m); });
  k.records("Items", in.Items);
  k.time("SeenThrough", in.SeenThrough);
  k.list("Sessions", r.Sessions, [&](const keyrecord::session& s) {
    k.str("ID", s.ID);
    k.str("NativeID", s.NativeID);
    k.str("Runtime", s.Runtime);
    k.flag("InWindow", s.InWindow);
    k.flag("Live", s.Live);
  });
  k.list("Tasks", r.Tasks, [&](const scratchKeyTask& t) { writeTask(k, t); });
  k.str("BoardErr", r.BoardErr);
  k.flag("BoardReadBefore", in.BoardReadBefore);
  k.list("PRs", r.PRs, [&](const scratchPR& p) { writePR(k, p); });
  k.strs("Headings", in.Headings);
  k.key("Release");
  k.begin('{');
  k.str("Branch", in.Release.Branch);
  k.str("Tag", in.Release.Tag);
  k.str("Source", in.Release.Source);
  k.list("Merges", in.Release.Merges, [&](const kesh::outputs::Merge& m) {
    k.str("SHA", m.SHA);
    k.str("Subject", m.Subject);
    k.time("At", m.At);
  });
  k.time("FetchedAt", in.Release.FetchedAt);
  k.end('}');
  k.str("ReleaseErr", r.ReleaseErr);
  k.time("ReleaseCheckedAt", r.ReleaseCheckedAt);
  k.list("Worktrees", in.Worktrees, [&](const kesh::outputs::WorktreeAge& w) {
    k.str("Path", w.Path);
    k.str("Branch", w.Branch);
    k.flag("Primary", w.Primary);
    k.time("NewestCommit", w.NewestCommit);
  });
  k.str("WorktreesErr", r.WorktreesErr);
  k.time("WorktreesCheckedAt", r.WorktreesCheckedAt);
  k.str("RegistryErr", r.RegistryErr);
  k.str("MemoryErr", r.MemoryErr);
  k.times("FirstSeen", in.FirstSeen);
  k.str("JudgeToday", r.JudgeToday);
  k.str("JudgeAbsent", in.JudgeAbsent);
  k.key("Allowance");
  if (r.Allowance) {
    k.begin('{');
    k.time("Granted", r.Allowance->Granted);
    k.time("Closed", r.Allowance->Closed);
    k.flag("Late", r.Allowance->Late);
    k.flag("Open", r.Allowance->Open);
    k.num("Used", r.Allowance->Used);
    k.end('}');
  } else {
    k.null();
  }
  k.texts("AgentPurposes", in.AgentPurposes);
  k.str("Instructions", r.Instructions);
  k.list("LostQuestions", in.LostQuestions, [&](const scratchLostQuestion& q) {
    k.str("ID", q.ID);
    k.str("Session", q.Session);
    k.str("Agent", q.Agent);
    k.str("Question", q.Question);
    k.time("EndedAt", q.EndedAt);
  });
  k.flag("QuestionsUnread", in.QuestionsUnread);
  if (in.LostSessions) {
    k.texts("LostSessions", *in.LostSessions);
  } else {
    k.key("LostSessions");
    k.null();
  }
  k.end('}');
}

// The writer fails on nothing it is given here; the seam stands in for a
// record that cannot be written.
scratchKey keyOf(keyWriter& k, std::string_view which) {
  if (seamFails(which)) return {};
  return {.key = k.digest(), .ok = true};
}

}  // namespace

const std::map<std::string_view, std::string_view>& scratchpadInputsUnkeyed() {
  static const std::map<std::string_view, std::string_view> m = {
      {"Now",
       "read only through what it flips (the day, each session's window, each lease, the allowance, the "
       "judge's in-flight bound), which the key states; the day-scale windows are caught by the ten-minute "
       "age limit"},
      {"Memo", "a cache; what it serves is a pure function of keyed inputs"},
      {"JudgeIndex", "derived from the judgements and the clock; the facts the page reads from it are keyed"},
      {"Judgements", "keyed per repository by the judgements key, over the rows the page read"},
  };
  return m;
}

std::vector<scratchKeyTask> scratchKeyTasks(const std::vector<kesh::work::ScratchpadTask>& tasks, Time now) {
  std::vector<scratchKeyTask> out;
  out.reserve(tasks.size());
  for (const kesh::work::ScratchpadTask& t : tasks) {
    scratchKeyTask k{.task = t};
    if (!t.Closed()) k.task.UpdatedAt = Time{};
    k.Working = scratchBeingWorked(t, now);
    for (kesh::work::Attempt& a : k.task.Attempts) {
      a.LeaseExpiresAt.reset();
      a.Kept = 0;
    }
    out.push_back(std::move(k));
  }
  return out;
}

bool scratchPRReadsCheckedAt(const scratchPR& pr, const std::vector<std::string>& phrases) {
  if (!IsZero(pr.ChangedAt) && pr.State != "unknown") return false;
  return std::any_of(pr.Sections.begin(), pr.Sections.end(), [&](const kesh::outputs::PRSection& s) {
    return !s.Items.empty() && std::any_of(phrases.begin(), phrases.end(), [&](const std::string& p) {
      return kesh::outputs::HeadingMatches(s.Heading, p);
    });
  });
}

keyrecord::scratchpadInputsKey scratchpadInputsKeyRecord(const scratchpadInputs& in) {
  keyrecord::scratchpadInputsKey r;
  r.in = &in;
  r.Loc = in.Loc.name();
  r.Day = FormatDate(in.Now, in.Loc.OffsetAt(in.Now));
  const Time since = in.Now - 72 * kHour;
  r.Sessions.reserve(in.Sessions.size());
  for (const scratchSession& s : in.Sessions) {
    r.Sessions.push_back(
        {.ID = s.ID, .NativeID = s.NativeID, .Runtime = s.Runtime, .InWindow = s.LastEventAt >= since, .Live = s.Live});
  }
  std::stable_sort(r.Sessions.begin(), r.Sessions.end(),
                   [](const keyrecord::session& a, const keyrecord::session& b) { return a.ID < b.ID; });
  r.Tasks = scratchKeyTasks(in.Tasks, in.Now);
  r.BoardErr = textOf(in.BoardErr);
  r.PRs = in.PRs;
  for (scratchPR& p : r.PRs) {
    if (!scratchPRReadsCheckedAt(p, in.Headings)) p.CheckedAt = Time{};
  }
  std::stable_sort(r.PRs.begin(), r.PRs.end(), [](const scratchPR& a, const scratchPR& b) { return a.URL < b.URL; });
  r.ReleaseErr = textOf(in.ReleaseErr);
  if (in.ReleaseErr) r.ReleaseCheckedAt = in.ReleaseCheckedAt;
  r.WorktreesErr = textOf(in.WorktreesErr);
  if (in.WorktreesErr) r.WorktreesCheckedAt = in.WorktreesCheckedAt;
  r.RegistryErr = textOf(in.RegistryErr);
  r.MemoryErr = textOf(in.MemoryErr);
  r.JudgeToday = in.JudgeIndex ? in.JudgeIndex->today : FormatDate(in.Now, in.Loc.OffsetAt(in.Now));
  if (in.Allowance) {
    const scratchAllowance& a = *in.Allowance;
    r.Allowance = keyrecord::allowance{
        .Granted = a.Granted, .Closed = a.Closed, .Late = a.Late, .Open = a.open(in.Now), .Used = a.Used};
  }
  r.Instructions = relatedwork::scratchpadInstructionsVersion();
  return r;
}

scratchKey scratchpadInputsKey(const scratchpadInputs& in) {
  keyWriter k;
  serialise(scratchpadInputsKeyRecord(in), k);
  return keyOf(k, "inputs");
}

keyrecord::scratchJudgementsKey scratchJudgementsKeyRecord(const scratchpadInputs& in, const scratchJudgeReads& reads) {
  keyrecord::scratchJudgementsKey r;
  r.Reads = reads;
  const std::string repo = kesh::work::RepositoryKey(in.RepoID);
  for (const ScratchpadJudgement& j : in.Judgements) {
    const bool read = std::binary_search(reads.SHAs.begin(), reads.SHAs.end(), j.InputSHA);
    if (!read && kesh::work::RepositoryKey(j.RepoKey) != repo) continue;
    r.Rows.push_back(j);
    if (j.Reason == "pending" && in.Now - j.At > scratchJudgeInFlight) r.Stale.push_back(j.InputSHA);
  }
  if (reads.Noted) {
    std::shared_ptr<const scratchJudgeIndex> idx = in.JudgeIndex;
    if (!idx) idx = std::make_shared<const scratchJudgeIndex>(newScratchJudgeIndex(in.Judgements, in.Now, in.Loc));
    r.AtCap = idx->used >= scratchJudgeCap;
    if (scratchLastFailed(*idx, in.Now)) r.LastFailed = "failed " + scratchClock(in.Loc, idx->last->At);
  }
  return r;
}

scratchKey scratchJudgementsKey(const scratchpadInputs& in, const scratchJudgeReads& reads) {
  const keyrecord::scratchJudgementsKey r = scratchJudgementsKeyRecord(in, reads);
  keyWriter k;
  k.begin('{');
  k.key("Reads");
  k.begin('{');
  k.strs("SHAs", r.Reads.SHAs);
  k.flag("Noted", r.Reads.Noted);
  k.end('}');
  k.list("Rows", r.Rows, [&](const ScratchpadJudgement& j) { writeJudgement(k, j); });
  k.strs("Stale", r.Stale);
  k.flag("AtCap", r.AtCap);
  k.str("LastFailed", r.LastFailed);
  k.end('}');
  return keyOf(k, "judgements");
}

void SetKeySeamsForTesting(std::function<bool(std::string_view which)> fail) {
  seam().store(fail ? std::make_shared<const keySeam>(std::move(fail)) : nullptr);
}

}  // namespace kesh::topics::scratchpad
