/*
 * Runs git as a child process and turns what it prints into a GitReading. Read goes through
 * readRefs first, which finds the top level and branch, picks a base, counts the commits ahead and
 * has parseLog take the history apart; readStatus then runs in the top level just found. The git
 * calls all pass through run, which sets the environment, deadline and output cap and shapes the
 * errors. lsFiles stands apart from Read and answers a failure with an incomplete list, not an
 * error.
 */
#include "observed/git.h"

#include "base/context.h"
#include "base/duration.h"
#include "base/strconv.h"
#include "base/strings.h"
#include "gitenv/gitenv.h"
#include "gitenv/run.h"

namespace kesh::observed {

namespace {

// The whole text is trimmed before the split, so git's final newline adds no empty last line:
// "/r\nmain\n" gives two entries.
std::vector<std::string> SplitTrimmedLines(std::string_view text) {
  std::vector<std::string> out;
  for (std::string& l : Split(TrimSpace(text), "\n")) out.emplace_back(TrimSpace(l));
  return out;
}

}  // namespace

Result<Git::RunResult> Git::run(const Context& ctx, const std::string& folder,
                                const std::vector<std::string>& args) const {
  if (Before) Before(args);
  // A caller's own environment starts no transport either.
  std::vector<std::string> env = gitenv::WithAllowEntry(Env.empty() ? gitenv::Env() : Env, gitenv::kNoTransport);
  // Keeps git status from taking the index lock to store refreshed file times, which would write
  // into the repository.
  env.push_back("GIT_OPTIONAL_LOCKS=0");
  // Git fails at once instead of waiting at a terminal for a user name or password.
  env.push_back("GIT_TERMINAL_PROMPT=0");
  gitenv::Command cmd;
  // Folders come from transcript text.
  cmd.argv = gitenv::CheckoutArgv("", args, Program);
  cmd.env = std::move(env);
  cmd.deadline = Timeout;
  cmd.dir = folder;
  cmd.out_cap = outputBudget;
  cmd.ctx = &ctx;
  const std::string first = args.empty() ? "" : args[0];
  Result<gitenv::Output> got = gitenv::RunCheckout(cmd);
  if (!got) {
    const Error& err = got.error();
    // An ended ctx counts as a time-out whatever error the child left behind. The text names the
    // configured Timeout, not the time that passed.
    if (err.code() == Code::kDeadlineExceeded || err.code() == Code::kCancelled ||
        ctx.IsDone()) {
      return Fail(Error(errTimedOut.code, "git " + first + ": " + errTimedOut.text + " after " +
                                              FormatDuration(Timeout))
                      .WithSentinel(errTimedOut));
    }
    const auto* exit = As<gitenv::ExitError>(err);
    if (exit == nullptr) return Fail(err);
    return Fail(Error(Code::kUnavailable, "git " + first + ": " + err.text() + ": " +
                                              std::string(TrimSpace(exit->stderr_text)))
                    .WithDetail(err.detail()));
  }
  return RunResult{std::move(got->out), got->out_capped};
}

Result<std::string> Git::readRefs(const Context& ctx, const std::string& folder,
                                  GitReading& reading) const {
  KESH_ASSIGN_OR_RETURN(RunResult head,
                        run(ctx, folder, {"rev-parse", "--show-toplevel", "--abbrev-ref", "HEAD"}));
  std::vector<std::string> lines = SplitTrimmedLines(head.out);
  // A folder name holding a newline would give more than two lines and is refused here. A detached
  // HEAD still gives two, with "HEAD" as the branch.
  if (lines.size() != 2) {
    return Fail(Code::kInternal, "git rev-parse answered " + Quote(head.out));
  }
  reading.Top = lines[0];
  reading.Branch = lines[1];

  std::string base;
  std::string count_out;
  for (std::string_view name : baseNames) {
    Result<RunResult> count =
        run(ctx, reading.Top, {"rev-list", "--count", std::string(name) + "..HEAD"});
    if (count) {
      base = name;
      count_out = std::move(count->out);
      break;
    }
    // Other failures are taken as a missing base and the next name is tried. A time-out says
    // nothing about the base, so it must not end up as ErrNoMain.
    if (ctx.IsDone() || Is(count.error(), errTimedOut)) return Fail(count.error());
  }
  if (base.empty()) return Fail(Error(ErrNoMain));

  Result<int64_t> n = ParseInt(TrimSpace(count_out));
  if (!n) return Fail(Code::kInternal, "git rev-list --count answered " + Quote(count_out));
  // The count covers the whole range while the log below is capped: 250 commits ahead give
  // AheadCount 250, 200 Parts and 20 in Ahead.
  reading.AheadCount = *n;
  if (*n > 0) {
    // The record separator comes first in each record and the message last, so that its many lines
    // need no further marking.
    KESH_ASSIGN_OR_RETURN(RunResult log,
                          run(ctx, reading.Top,
                              {"log", "--format=%x1e%h%x00%s%x00%cI%x00%B",
                               "--max-count=" + std::to_string(PartsCap), base + "..HEAD"}));
    reading.Parts = parseLog(log.out, log.capped);
    reading.Ahead = AheadOf(reading.Parts);
  }
  return base;
}

Result<int64_t> Git::readStatus(const Context& ctx, const std::string& top) const {
  KESH_ASSIGN_OR_RETURN(RunResult st,
                        run(ctx, top, {"status", "--porcelain", "--untracked-files=no"}));
  int64_t n = 0;
  for (std::string_view rest = st.out; !rest.empty();) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    if (!TrimSpace(line).empty()) ++n;
    // A last line without a newline has been counted by now.
    if (nl == std::string_view::npos) break;
    rest.remove_prefix(nl + 1);
  }
  return n;
}

Git::Tracked Git::lsFiles(const Context& ctx, const std::string& top) const {
  // With -z git ends each path with a NUL and quotes none, so names with newlines or unusual
  // characters arrive as they are.
  Result<RunResult> got = run(ctx, top, {"ls-files", "-z"});
  if (!got || got->capped) return {};
  std::string_view out = got->out;
  // Without this the final NUL would yield an extra empty path: "a\0b\0" must give two.
  if (!out.empty() && out.back() == '\0') out.remove_suffix(1);
  Tracked t;
  // An empty index is a complete answer; the loop below would list one empty path for it.
  if (out.empty()) {
    t.complete = true;
    return t;
  }
  for (std::string_view rest = out;;) {
    size_t z = rest.find('\0');
    t.paths.emplace_back(rest.substr(0, z));
    // Past the cap the paths gathered so far are dropped too, so a partial list never leaves here.
    if (t.paths.size() > trackedCap) return {};
    if (z == std::string_view::npos) break;
    rest.remove_prefix(z + 1);
  }
  t.complete = true;
  return t;
}

Git::ReadResult Git::Read(const Context& ctx, const std::string& folder) const {
  ReadResult r;
  Result<std::string> base = readRefs(ctx, folder, r.reading);
  if (!base) {
    r.status = Fail(base.error());
    return r;
  }
  // Needs the Top that readRefs filled in. When no base was found this is not reached and
  // DirtyFiles stays 0.
  Result<int64_t> dirty = readStatus(ctx, r.reading.Top);
  if (!dirty) {
    r.status = Fail(dirty.error());
    return r;
  }
  r.reading.DirtyFiles = *dirty;
  return r;
}

// Splits at the first colon, so "Kesh-Part: a: b" gives "a: b". An empty value and a line that is
// no such trailer look the same to the caller.
std::string partLineValue(std::string_view line) {
  size_t colon = line.find(':');
  if (colon == std::string_view::npos) return "";
  if (!EqualFold(TrimSpace(line.substr(0, colon)), "Kesh-Part")) return "";
  return std::string(TrimSpace(line.substr(colon + 1)));
}

std::vector<CommitParts> parseLog(std::string_view out, bool truncated) {
  std::vector<std::string_view> pieces;
  for (std::string_view rest = out;;) {
    size_t rs = rest.find('\x1e');
    pieces.push_back(rest.substr(0, rs));
    if (rs == std::string_view::npos) break;
    rest.remove_prefix(rs + 1);
  }
  // Nothing tells whether the last record was cut, so it goes even if it happens to be whole.
  if (truncated && !pieces.empty()) pieces.pop_back();
  std::vector<CommitParts> commits;
  for (std::string_view piece : pieces) {
    while (!piece.empty() && piece.back() == '\n') piece.remove_suffix(1);
    // Drops the empty piece before the first separator.
    if (piece.empty()) continue;
    // The limit of 4 leaves the message in one piece. The separator needs its explicit length,
    // since "\0" read as a C string is empty.
    std::vector<std::string> f = SplitN(piece, std::string_view("\0", 1), 4);
    if (f.size() < 2) continue;
    CommitParts c;
    c.SHA = f[0];
    c.Subject = f[1];
    if (f.size() > 2) {
      if (Result<Time> at = ParseRFC3339(TrimSpace(f[2]))) c.At = *at;
    }
    if (f.size() > 3) {
      std::vector<std::string> lines = Split(f[3], "\n");
      for (size_t i = 1; i < lines.size(); ++i) {
        std::string v = partLineValue(lines[i]);
        if (!v.empty()) c.Values.push_back(std::move(v));
      }
    }
    commits.push_back(std::move(c));
  }
  return commits;
}

std::vector<wire::ObservedCommit> AheadOf(const std::vector<CommitParts>& parts) {
  std::vector<wire::ObservedCommit> out;
  // Keeps the order of parts, so the newest commits are the ones shown.
  for (size_t i = 0; i < parts.size() && i < kAheadShown; ++i) {
    out.push_back({parts[i].SHA, parts[i].Subject});
  }
  return out;
}

}  // namespace kesh::observed
