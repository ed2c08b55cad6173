/*
 * Answers which handoff documents a repository gained or changed since a time. ScanHandoffs looks
 * for a remembered log, has Window cut it to the asked time and HandoffsIn turn the records into
 * documents. Without a usable one it runs the wide git log, parses it with ReadHandoffLog and
 * stores it under a key taken before git ran. DirectQuery is the fallback when even that fresh log
 * was cut too early to answer.
 */
#include "repos/handoffs.h"

#include <re2/re2.h>
#include <sys/stat.h>

#include <set>

#include "base/path.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "repos/git_keys.h"

namespace kesh::outputs {
namespace {

constexpr size_t kHandoffCounted = 8 * 1024 * 1024;
constexpr int kRememberedCommits = 2000;
// Window stops at this many adding commits and DirectQuery asks git for no more than this, so both
// routes share one limit.
constexpr int kAddingCommits = 500;
// The command's whole output is held: its counted part is bounded at 8 MiB,
// the file lines it also prints are not, so a generous cap keeps a runaway
// history from filling memory.
constexpr size_t kHandoffOutputCap = 64 * 1024 * 1024;

std::string SinceArg(Time since) { return "--since=" + FormatRFC3339(since, LocalOffset(since)); }

Result<gitenv::Output> RunHandoffLog(const std::string& repo, std::vector<std::string> args,
                                     size_t cap) {
  gitenv::Command cmd;
  // The folder comes from transcripts.
  args.insert(args.begin(), {"log", "--all"});
  cmd.argv = gitenv::CheckoutArgv("", args);
  cmd.env = gitenv::CheckoutEnv();
  cmd.deadline = std::chrono::seconds(15);
  cmd.dir = repo;
  cmd.out_cap = cap;
  return HandoffGit()(cmd);
}

Time HandoffTime(std::string_view s) {
  auto t = ParseRFC3339(s);
  return t ? *t : Time{};
}

// Equal commit times keep mono, a rise clears it: 300, 300, 200 stays ordered, 200 then 300 does
// not.
void AppendRec(HandoffLog& log, HandoffRec rec) {
  if (!log.recs.empty() && rec.ct > log.recs.back().ct) log.mono = false;
  log.recs.push_back(std::move(rec));
}

std::vector<Handoff> DirectQuery(const std::string& repo, Time since) {
  auto got = RunHandoffLog(repo,
                           {SinceArg(since), "--max-count=" + std::to_string(kAddingCommits),
                            "--diff-filter=AM", "--format=%x1e%H%x1f%an%x1f%aI%x1f%s",
                            "--name-only"},
                           kHandoffCounted);
  std::string out;
  bool full = false;
  if (got) {
    out = std::move(got->out);
    full = got->out_capped;
  }
  if (out.empty()) return {};
  // Capped output may end inside a record, so everything from the last record separator on is
  // dropped.
  if (full || out.size() >= kHandoffCounted) {
    size_t last = out.rfind('\x1e');
    out.resize(last == std::string::npos ? 0 : last);
  }
  std::vector<Handoff> result;
  std::set<std::string, std::less<>> seen;
  for (const auto& part : Split(out, "\x1e")) {
    auto lines = Split(TrimSpace(part), "\n");
    if (lines.empty()) continue;
    auto head = Split(lines[0], "\x1f");
    if (head.size() != 4) continue;
    for (size_t i = 1; i < lines.size(); ++i) {
      std::string p(TrimSpace(lines[i]));
      // Newer commits come first, so the first sighting of a path wins and later ones are older
      // changes to the same document.
      if (p.empty() || seen.contains(p) || !HandoffName(p)) continue;
      seen.insert(p);
      result.push_back(Handoff{p, repo, head[1], head[3], HandoffTime(head[2]), head[0]});
    }
  }
  return result;
}

}  // namespace

// Only the last path element counts and case is ignored: "docs/Handoff_2.MD" matches,
// "handoff/notes.md" does not.
bool HandoffName(std::string_view path) {
  static const RE2 name(R"((?i)^handoff[^/]*\.(md|html)$)");
  std::string base = kesh::path::Base(path);
  return RE2::PartialMatch(base, name);
}

gitenv::Runner& HandoffGit() {
  static auto* r = new gitenv::Runner(gitenv::RunLocal);
  return *r;
}

HandoffLog ReadHandoffLog(std::string_view out, int64_t since) {
  HandoffLog log;
  log.since = since;
  log.mono = true;
  size_t counted = 0;
  std::optional<HandoffRec> open;
  bool stopped = false;
  while (!out.empty()) {
    size_t nl = out.find('\n');
    std::string_view line = nl == std::string_view::npos ? out : out.substr(0, nl);
    out.remove_prefix(nl == std::string_view::npos ? out.size() : nl + 1);
    // A separator opens a record and closes the one before it; other lines belong to the open
    // record, or are ignored when there is none.
    if (!line.empty() && line[0] == '\x1e') {
      if (open) AppendRec(log, std::move(*open));
      open.emplace();
      auto fields = Split(line.substr(1), "\x1f");
      // A subject holding the field separator yields more than five fields. Such a record stays in
      // the log for its time and its place in the count, but HandoffsIn skips it.
      open->ok = fields.size() == 5;
      if (fields.size() >= 2) {
        char* end = nullptr;
        errno = 0;
        long long ct = std::strtoll(fields[1].c_str(), &end, 10);
        // An unreadable commit time clears mono, so Window never compares it. errno is zeroed
        // first because strtoll sets it on overflow but does not reset it.
        if (fields[1].empty() || *end != '\0' || errno != 0) {
          log.mono = false;
        } else {
          open->ct = ct;
        }
      } else {
        log.mono = false;
      }
      if (open->ok) {
        open->commit = fields[0];
        open->author = fields[2];
        open->aDate = fields[3];
        open->subject = fields[4];
      }
      counted += line.size();
    } else if (open) {
      auto tab = line.find('\t');
      std::string_view status = tab == std::string_view::npos ? line : line.substr(0, tab);
      // am is set for an added or modified file of any name, since the limit counts adding
      // commits, not documents.
      if (HasPrefix(status, "A") || HasPrefix(status, "M")) {
        open->am = true;
        if (tab != std::string_view::npos) {
          std::string p(TrimSpace(line.substr(tab + 1)));
          if (!p.empty() && HandoffName(p)) {
            counted += p.size();
            open->paths.push_back(std::move(p));
          }
        }
      }
    }
    // The open record is dropped because its file lines may not all have been read.
    if (counted > kHandoffCounted) {
      open.reset();
      stopped = true;
      break;
    }
  }
  if (open) AppendRec(log, std::move(*open));
  // Reaching git's own commit limit counts as cut, because older commits may exist.
  log.cut = stopped || log.recs.size() >= static_cast<size_t>(kRememberedCommits);
  return log;
}

HandoffWindow Window(const HandoffLog& log, Time since) {
  int64_t s = UnixSeconds(since);
  // A time before the log's start is not covered by it. A later one needs ordered commit times,
  // since the loop stops at the first older commit.
  if (s < log.since || (s > log.since && !log.mono)) return {};
  HandoffWindow w;
  int adding = 0;
  for (const auto& rec : log.recs) {
    // At the log's own start git has already chosen the commits, so times are not compared. With a
    // start of 100 and since 150, times 300, 200, 120 give the first two and stop at 120, which
    // answers even from a cut log.
    bool inside = rec.ct >= s || s == log.since;
    if (!inside) {
      w.ok = true;
      return w;
    }
    w.recs.push_back(rec);
    if (rec.am && ++adding == kAddingCommits) {
      w.ok = true;
      return w;
    }
  }
  // Running off the end is a full answer only if nothing was cut from it.
  w.ok = !log.cut;
  return w;
}

std::vector<Handoff> HandoffsIn(const std::vector<HandoffRec>& recs, const std::string& repo) {
  std::vector<Handoff> out;
  std::set<std::string, std::less<>> seen;
  for (const auto& rec : recs) {
    if (!rec.ok) continue;
    Time at = HandoffTime(rec.aDate);
    for (const auto& p : rec.paths) {
      if (!seen.insert(p).second) continue;
      out.push_back(Handoff{p, repo, rec.author, rec.subject, at, rec.commit});
    }
  }
  return out;
}

std::vector<Handoff> ScanHandoffs(const std::string& repo, Time since) {
  struct stat st{};
  if (::lstat((repo + "/.git").c_str(), &st) != 0) return {};
  const std::string before = HandoffsKey(repo);
  if (auto [log, hit] = HandoffMemo().Lookup(repo, {before}); hit) {
    HandoffWindow w = Window(log, since);
    if (w.ok) return HandoffsIn(w.recs, repo);
  }
  auto got = RunHandoffLog(repo,
                           {SinceArg(since), "--max-count=" + std::to_string(kRememberedCommits),
                            "--format=%x1e%H%x1f%ct%x1f%an%x1f%aI%x1f%s", "--name-status"},
                           kHandoffOutputCap);
  // A failed run parses as an empty, uncut log, so the caller gets no documents and no second
  // query starts.
  HandoffLog log = ReadHandoffLog(got ? got->out : std::string(), UnixSeconds(since));
  if (got && got->out_capped) log.cut = true;
  std::string key;
  // The key is read again after git ran: if it changed meanwhile, the log may not match either
  // state and is not stored under the earlier key.
  if (got) key = HandoffsKey(repo) == before ? before : std::string();
  HandoffMemo().Store(repo, key, log);
  HandoffWindow w = Window(log, since);
  if (w.ok) return HandoffsIn(w.recs, repo);
  return DirectQuery(repo, since);
}

}  // namespace kesh::outputs
