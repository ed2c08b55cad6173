/*
 * Runs gh as a supervised child and turns its exit and output into a body, header facts, a time to
 * wait and an error callers can sort. GHAPI adds the fixed arguments and decodes the body, GHCall
 * sets the deadline and resolves a copy, and RunGH starts it behind the breaker of its path. A
 * copy that turns out not to run is reported to the resolver with GHForget, so a later resolution
 * can choose another. The path last passed to RunGH is the one piece of state held here, and
 * GHBreakerOpen looks up its breaker by it.
 */
#include "forge/gh_run.h"

#include <unistd.h>

#include <atomic>
#include <cctype>
#include <charconv>
#include <cstdio>

#include <re2/re2.h>

#include "base/text/outside_text.h"
#include "base/sync/shared_slot.h"
#include "base/strings.h"
#include "forge/gh_resolve.h"
#include "forge/pr_address.h"
#include "supervise/breaker.h"
#include "supervise/errors.h"
#include "supervise/live_guard.h"

namespace kesh::outputs {

namespace {

// A header block longer than this makes SplitForgeResponse drop the rest of the output, body
// included.
constexpr size_t kMaxHeaderBlock = 65536;
constexpr size_t kMaxRetryScan = 8192;
// Counts bytes, not words.
constexpr size_t kMaxForgeWords = 512;
constexpr Duration kGHCallDeadline = 4 * kSecond;
// Does double duty: JudgeGHExit gives it to the breaker as the reason, and SafeForgeError compares
// the breaker's last reason with it to choose the log-in advice. Both must use this same text.
constexpr std::string_view kNotSignedInWhy = "GitHub CLI is not logged in";

// Null until RunGH is first called. Readers get a shared pointer, so a path they hold stays valid
// when another thread stores a new one.
SharedSlot<const std::string> g_last_gh;

// Written in lower case, so the text must be lowered before matching; "HTTP 503" matches only as
// "http 503". The object is never destroyed and so can still be used while the process exits.
const RE2& ServerErrorPattern() {
  static const RE2* re = new RE2(R"(http 5\d\d)");
  return *re;
}

// Searched for in lowered text, so each phrase must be lower case. Rate limits are listed with the
// network failures: both count against the breaker.
constexpr std::string_view kUnreachable[] = {
    "error connecting to", "could not resolve host", "no such host",  "connection refused",
    "connection reset",    "network is unreachable", "no route to host", "i/o timeout",
    "operation timed out", "tls handshake",          "timeout awaiting", "awaiting headers",
    "unexpected eof",      "rate limit",             "http 429",
};

// True only when the child never began, at the fork/exec or the chdir step. RunGH replaces the
// error only in that case.
bool StartFailed(const Error& err) {
  const auto* se = As<supervise::StartError>(err);
  return se != nullptr && (se->call == "fork/exec" || se->call == "chdir");
}

// The lines of text, without their line feeds (a CR before one kept).
std::vector<std::string_view> TextLines(std::string_view text) {
  std::vector<std::string_view> out;
  // The loop ends once nothing is left, so a final line feed adds no empty line: "a\n\nb\n" gives
  // "a", "" and "b". The views point into text, which must outlive them.
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    out.push_back(text.substr(0, nl));
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  return out;
}

// The whole string must be a number that fits 64 bits; empty, trailing characters or overflow give
// none. A minus sign is accepted, so callers check the range themselves.
std::optional<int64_t> ParseDecimal(std::string_view s) {
  if (s.empty()) return std::nullopt;
  int64_t v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size()) return std::nullopt;
  return v;
}

// Case matters, and 0 means no such month, which lets ParseHTTPDate use the result as a yes or no.
int MonthIndex(std::string_view m) {
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  for (int i = 0; i < 12; ++i)
    if (kMonths[i] == m) return i + 1;
  return 0;
}

bool ShortDay(std::string_view d) {
  for (std::string_view s : {"Mon", "Tue", "Wed", "Thu", "Fri", "Sat", "Sun"})
    if (s == d) return true;
  return false;
}

bool LongDay(std::string_view d) {
  for (std::string_view s : {"Monday", "Tuesday", "Wednesday", "Thursday", "Friday", "Saturday", "Sunday"})
    if (s == d) return true;
  return false;
}

// The month needs no upper check because MonthIndex gives at most 12. A seconds value of 60 is
// refused.
std::optional<Time> CivilTime(int year, int month, int day, int h, int m, int s) {
  if (month < 1 || day < 1 || day > 31 || h > 23 || m > 59 || s > 59 || h < 0 || m < 0 || s < 0)
    return std::nullopt;
  return FromCivil(year, month, day, h, m, s);
}

}  // namespace

Error MakeForgeRetry(Error err, Time retry_at) {
  auto d = std::make_shared<ForgeRetryError>();
  d->retry_at = retry_at;
  // The code and text are copied before err is moved into the cause on the next line; the other
  // order would read a moved-from error. Keeping err as the cause lets As and Is still find the
  // exit error inside.
  Error e(err.code(), err.text());
  e.WithCause(std::move(err));
  e.WithDetail(std::move(d));
  return e;
}

std::shared_ptr<const std::string> LastGH() { return g_last_gh.load(); }
void ResetLastGHForTests() { g_last_gh.store(nullptr); }

// A failure counts towards opening the breaker, a neutral result does not. Silence, a missing
// sign-in and an unreachable or failing server count. An answer about one request, such as "HTTP
// 404", matches none of these and is neutral, so a wrong request cannot pause the others.
supervise::Judgement JudgeGHExit(const Error& exit_error) {
  const auto* x = As<supervise::ExitError>(exit_error);
  const std::string text = ToLower(TrimSpace(x ? x->stderr_text : std::string()));
  if (text.empty()) return {supervise::Outcome::kFailure, "GitHub CLI failed and said nothing"};
  if (GHSaysNotSignedIn(text)) return {supervise::Outcome::kFailure, std::string(kNotSignedInWhy)};
  bool unreachable = RE2::PartialMatch(text, ServerErrorPattern());
  for (std::string_view phrase : kUnreachable) unreachable = unreachable || Contains(text, phrase);
  if (unreachable) return {supervise::Outcome::kFailure, SafeForgeError(exit_error)};
  return {supervise::Outcome::kNeutral, {}};
}

GHRunResult RunGH(const Context& ctx, const std::string& path, const std::string& dir,
                  const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  int64_t max_output) {
  // Stored before the check below, so the path is remembered even when the run is refused.
  g_last_gh.store(std::make_shared<const std::string>(path));
  if (!supervise::LiveCallAllowed(supervise::kLiveGhEnv))
    return {{}, Fail(supervise::MakeNotStarted("gh", std::string(kGHGuardWhy), std::nullopt))};
  // One breaker per path: failures of one copy do not pause another.
  supervise::Breaker& breaker =
      supervise::BreakerFor(supervise::GhBreakerConfig(), supervise::kGhBreakerName, path);
  supervise::Limits limits;
  limits.kind = "gh";
  limits.breaker = &breaker;
  limits.exit_judge = JudgeGHExit;
  limits.max_stdout = max_output;
  limits.end_past_max = true;
  const std::vector<std::string> env = GHChildEnv(extra_env, dir);
  supervise::RunResult r = supervise::Run(ctx, limits, [&](const Context&) {
    supervise::Command c;
    c.argv.push_back(path);
    c.argv.insert(c.argv.end(), args.begin(), args.end());
    c.dir = dir;
    c.env = env;
    return c;
  });
  if (r.status) return {std::move(r.output), Ok()};
  const Error& err = r.status.error();
  const bool start_failed = StartFailed(err);
  // A folder that cannot be searched is to blame, not gh.
  if (start_failed && !dir.empty() && ::access(dir.c_str(), X_OK) != 0) return {std::move(r.output), r.status};
  // Reached only when the folder is not to blame, so a caller's bad dir cannot condemn a working
  // copy.
  const GHRunVerdict v = GHCannotRun(path, r.status);
  if (v.condemn) GHForget(path, v.reason);
  else if (v.forget) GHForget(path, "");
  // Only a start failure is replaced by the unrunnable error. A child that began and then showed
  // it cannot run, for example for want of a library, is still reported to the resolver above, but
  // the caller gets the run's own error.
  if (start_failed && (v.condemn || v.forget))
    return {std::move(r.output),
            Fail(MakeGHUnrunnable({{path, v.reason.empty() ? "the file is gone" : v.reason}}, true, err))};
  return {std::move(r.output), r.status};
}

std::optional<Error> GHBreakerOpen() {
  const std::shared_ptr<const std::string> last = LastGH();
  // With nothing run yet there is no path to look a breaker up by.
  if (!last) return std::nullopt;
  if (auto condemned = GHCondemned(); condemned && condemned->contains(*last)) return std::nullopt;
  if (auto open = supervise::IsOpen("gh", *last)) return supervise::MakeOpenError(*open);
  return std::nullopt;
}

GHCallResult GHCall(const Context& parent, const std::vector<std::string>& args) {
  // One deadline covers both finding a copy and running it: if resolving takes 3 s, the run has 1
  // s left.
  auto [ctx, cancel] = WithTimeout(parent, kGHCallDeadline);
  // Cancels the context on every return path, the early ones included.
  struct Canceller {
    CancelFunc& f;
    ~Canceller() { f(); }
  } canceller{cancel};
  Result<std::string> path = ResolveGH(ctx);
  if (!path) return {{}, {}, Time{}, Fail(std::move(path).error())};
  GHRunResult run =
      RunGH(ctx, *path, "", args, {"GH_PROMPT_DISABLED=1", "NO_COLOR=1", "LC_ALL=C"}, kGHAPIMaxOutput);
  // Split before the status is looked at, because a failed call may also print headers that carry
  // a time to wait.
  ForgeResponse resp = SplitForgeResponse(run.out, Now());
  if (run.status) return {std::move(resp.body), resp.headers, resp.retry_at, Ok()};
  // Comes before the exit is read: once the deadline has passed or the parent is cancelled, the
  // context's error is the real cause, not whatever the ended child left behind.
  if (ctx.IsDone()) return {{}, resp.headers, resp.retry_at, Fail(ctx.Err().error())};
  // gh treats a 304 as a failed call, so the not-modified answer has to be picked out of its error
  // text. The headers are still returned with it.
  if (GHAnswered(run.status.error(), {"304"})) return {{}, resp.headers, resp.retry_at, Fail(Error(kErrNotModified))};
  Error err = std::move(run.status).error();
  // Wrapped only when there is a time to wait, which ForgeRetryAt later finds in the error.
  if (!IsZero(resp.retry_at)) err = MakeForgeRetry(std::move(err), resp.retry_at);
  return {{}, resp.headers, resp.retry_at, Fail(std::move(err))};
}

Status GHAPI(const Context& ctx, const GHBodyDecoder& decode, const std::vector<std::string>& args) {
  std::vector<std::string> full = {"api", "-i", "--hostname", std::string(GitHubHost)};
  full.insert(full.end(), args.begin(), args.end());
  GHCallResult r = GHCall(ctx, full);
  // Without a decoder the body is dropped and a successful run is enough.
  if (!r.status || !decode) return r.status;
  Status decoded = decode(r.body);
  if (decoded) return Ok();
  Error err = Wrap(std::move(decoded).error(), "GitHub's answer could not be read");
  // A successful answer can carry a time to wait too, when it used up the rate limit, so a
  // decoding failure keeps that hint.
  if (!IsZero(r.retry_at)) err = MakeForgeRetry(std::move(err), r.retry_at);
  return Fail(std::move(err));
}

ForgeResponse SplitForgeResponse(std::string_view out, Time attempt) {
  ForgeResponse resp;
  std::optional<std::string_view> last;
  // The output may hold several responses one after another, each with its own header block. Each
  // turn takes one block off the front, and what no longer starts with "HTTP/" is the body.
  while (out.size() > 4 && HasPrefix(out, "HTTP/")) {
    size_t end = out.find("\r\n\r\n");
    // The length of the blank line that ends the block: 4 for CRLF, 2 for bare line feeds, 0 when
    // there is none and all that is left counts as headers.
    size_t sep = 4;
    if (end == std::string_view::npos) {
      end = out.find("\n\n");
      sep = 2;
    }
    if (end == std::string_view::npos) {
      end = out.size();
      sep = 0;
    }
    if (end > kMaxHeaderBlock) {
      out = {};
      break;
    }
    const std::string_view block = out.substr(0, end);
    // Every block is asked and the latest time kept, while the header facts come from the last
    // block alone.
    resp.retry_at = std::max(resp.retry_at, RetryHeaders(block, attempt));
    // In "HTTP/2.0 200 OK\nEtag: x\n\n{}" the block ends at 23 and the separator is 2 bytes, so
    // the rest starts at 25 with "{}".
    out = end + sep <= out.size() ? out.substr(end + sep) : std::string_view();
    while (!out.empty() && (out.front() == '\r' || out.front() == '\n')) out.remove_prefix(1);
    last = block;
  }
  // The view still points into the caller's buffer; shortening out moved only its own bounds.
  if (last) resp.headers = HeaderFacts(*last);
  resp.body = std::string(out);
  return resp;
}

ForgeHeaders HeaderFacts(std::string_view block) {
  ForgeHeaders h;
  for (std::string_view line : TextLines(block)) {
    const CutResult c = Cut(line, ":");
    // Passes over lines without a colon, such as the status line.
    if (!c.found) continue;
    const std::string name = ToLower(TrimSpace(c.before));
    // Trimming also removes the CR that TextLines leaves at the end of a line. When a header is
    // repeated, the last value wins.
    const std::string value(TrimSpace(c.after));
    if (name == "etag") h.ETag = value;
    else if (name == "link") h.Link = value;
    else if (name == "x-ratelimit-remaining") h.Remaining = value;
  }
  return h;
}

std::optional<Time> ParseHTTPDate(std::string_view s) {
  const std::string text(s);
  // Each array has room for the widest field read into it and the closing zero: nine letters for a
  // day, three for a month, seven for a zone.
  char wd[16] = {}, mon[4] = {}, zone[8] = {};
  // used is set by %n only when the whole pattern matched. With "PST" in place of "GMT" the first
  // form still reads seven fields but leaves used at 0, and the length check refuses it. The same
  // check refuses trailing text.
  int day = 0, year = 0, h = 0, m = 0, sec = 0, used = 0;
  // "Mon, 02 Jan 2006 15:04:05 GMT"
  if (std::sscanf(text.c_str(), "%3[A-Za-z], %2d %3[A-Za-z] %4d %2d:%2d:%2d GMT%n", wd, &day, mon, &year, &h, &m,
                  &sec, &used) == 7 &&
      used == static_cast<int>(text.size()) && ShortDay(wd) && MonthIndex(mon))
    return CivilTime(year, MonthIndex(mon), day, h, m, sec);
  // "Monday, 02-Jan-06 15:04:05 MST"
  used = 0;
  // Two-digit years from 69 up belong to the 1900s and the others to the 2000s: 94 is 1994 and 26
  // is 2026.
  if (std::sscanf(text.c_str(), "%9[A-Za-z], %2d-%3[A-Za-z]-%2d %2d:%2d:%2d %7[A-Za-z]%n", wd, &day, mon, &year, &h,
                  &m, &sec, zone, &used) == 8 &&
      used == static_cast<int>(text.size()) && LongDay(wd) && MonthIndex(mon))
    return CivilTime(year >= 69 ? 1900 + year : 2000 + year, MonthIndex(mon), day, h, m, sec);
  // "Mon Jan _2 15:04:05 2006"
  used = 0;
  // A one-digit day is padded with a blank in this form, which %2d skips.
  if (std::sscanf(text.c_str(), "%3[A-Za-z] %3[A-Za-z] %2d %2d:%2d:%2d %4d%n", wd, mon, &day, &h, &m, &sec, &year,
                  &used) == 7 &&
      used == static_cast<int>(text.size()) && ShortDay(wd) && MonthIndex(mon))
    return CivilTime(year, MonthIndex(mon), day, h, m, sec);
  return std::nullopt;
}

Time RetryHeaders(std::string_view text, Time attempt) {
  text = text.substr(0, std::min(text.size(), kMaxRetryScan));
  const std::vector<std::string_view> lines = TextLines(text);
  // Needs a pass of its own, because the reset header may come before the one that says the limit
  // is used up. While requests remain, the reset time is no reason to wait.
  bool spent = false;
  for (std::string_view line : lines) {
    const CutResult c = Cut(TrimSpace(line), ":");
    if (c.found && EqualFold(c.before, "x-ratelimit-remaining") && TrimSpace(c.after) == "0") spent = true;
  }
  Time latest{};
  for (std::string_view line : lines) {
    const CutResult c = Cut(line, ":");
    if (!c.found) continue;
    const std::string name = ToLower(TrimSpace(c.before));
    const std::string_view value = TrimSpace(c.after);
    std::optional<Time> t;
    if (name == "retry-after") {
      const std::optional<int64_t> secs = ParseDecimal(value);
      // Counted from attempt: "120" means two minutes after it. A number outside this range is
      // then tried as a date, which gives none.
      if (secs && *secs >= 0 && *secs <= INT32_MAX && !HasPrefix(value, "+")) t = attempt + *secs * kSecond;
      else t = ParseHTTPDate(value);
    } else if (name == "x-ratelimit-reset" && spent) {
      const std::optional<int64_t> reset = ParseDecimal(value);
      if (reset && *reset > 0) t = FromUnix(*reset);
    }
    // The latest hint wins. With attempt at 1700000000, a Retry-After of 30 and a spent limit that
    // resets at 1700000060, the result is 1700000060. With no usable hint it stays zero.
    if (t && *t > latest) latest = *t;
  }
  return latest;
}

// Takes the latest of three sources: the time attached by MakeForgeRetry, the end of an open
// breaker's pause, and hints in gh's own error text.
Time ForgeRetryAt(const Error& err, Time attempt) {
  Time t{};
  if (const auto* r = As<ForgeRetryError>(err)) t = r->retry_at;
  if (Is(err, supervise::kErrOpen))
    if (const auto* o = As<supervise::OpenError>(err); o && o->until > t) t = o->until;
  if (const auto* x = As<supervise::ExitError>(err)) t = std::max(t, RetryHeaders(x->stderr_text, attempt));
  return t;
}

// Looks for "http " and the code in the lowered error text, so "HTTP 304" matches the code "304".
// An error without an exit, such as a failed start, matches nothing.
bool GHAnswered(const Error& err, std::initializer_list<std::string_view> codes) {
  const auto* x = As<supervise::ExitError>(err);
  if (!x) return false;
  const std::string text = ToLower(x->stderr_text);
  for (std::string_view code : codes)
    if (Contains(text, "http " + std::string(code))) return true;
  return false;
}

bool GHSaysNotSignedIn(std::string_view text) {
  const std::string lower = ToLower(text);
  return Contains(lower, "gh auth login") || Contains(lower, "http 401");
}

bool GHNotSignedIn(const Error& err) {
  const auto* x = As<supervise::ExitError>(err);
  return x != nullptr && GHSaysNotSignedIn(x->stderr_text);
}

// Without a line feed, find gives npos and the whole text is returned.
std::string FirstLine(std::string_view s) { return std::string(s.substr(0, s.find('\n'))); }

std::string ForgeReason(const Error& err) {
  if (const auto* x = As<supervise::ExitError>(err)) {
    // Trimmed first, or a leading blank line would leave the reason empty.
    const std::string line = FirstLine(TrimSpace(x->stderr_text));
    if (!line.empty()) return OutsideText(line, kMaxForgeWords);
  }
  return OutsideText(FirstLine(err.text()), kMaxForgeWords);
}

// The order of the tests decides the words: an open breaker first, then a passed deadline, then a
// gh that does not run, and only then a guess from the reason.
std::string SafeForgeError(const Error* err) {
  if (err == nullptr) return {};
  std::string words;
  const auto* open = As<supervise::OpenError>(*err);
  if (Is(*err, supervise::kErrOpen) && open) {
    // Tells whether the paused copy is the one in use on trust; only then do the words add that it
    // did not answer in time.
    const std::shared_ptr<const std::string> tentative = GHTentative();
    if (open->last_why == kNotSignedInWhy)
      words = "GitHub CLI is not logged in: log in with `gh auth login`; until then its calls are paused, with one "
              "try every few minutes";
    else if (tentative && *tentative == open->key)
      words = "GitHub CLI calls are paused after repeated failures; Kesh tries one again shortly — " + open->key +
              " did not answer in time when Kesh checked it";
    else
      words = "GitHub CLI calls are paused after repeated failures; Kesh tries one again shortly";
  } else if (Is(*err, kErrDeadlineExceeded)) {
    words = "forge request timed out";
  } else if (const auto* u = As<GHUnrunnableError>(*err)) {
    // Must come before the general not-found case: an unrunnable error also matches
    // kErrExecNotFound, and testing that first would lose the names and reasons of the copies.
    words = GHUnrunnableText(u->tried, u->single);
  } else if (Is(*err, supervise::kErrExecNotFound)) {
    words = GHUnrunnableText({}, false);
  } else {
    // gh's text only selects one of the fixed sentences below and is not passed on. "HTTP 404",
    // for example, gives "the forge request failed".
    const std::string reason = ToLower(ForgeReason(*err));
    if (Contains(reason, "cursor")) words = "the forge rejected the pagination cursor";
    else if (Contains(reason, "401") || Contains(reason, "403") || Contains(reason, "auth"))
      words = "the forge denied access; check GitHub CLI authentication and repository access";
    else if (Contains(reason, "rate limit")) words = "the forge rate limit was reached";
    else if (Contains(reason, "shape")) words = "the forge response was incomplete or malformed";
    else words = "the forge request failed";
  }
  // Paths of gh copies can bring control characters in. The cast matters where char is signed:
  // without it the bytes of the dash in the unrunnable text would be negative, count as below 32
  // and turn into blanks.
  for (char& c : words)
    if (static_cast<unsigned char>(c) < 32 || c == 127) c = ' ';
  // Needed because GHUnrunnableText keeps a lone entry whole however long its path is.
  if (words.size() > kMaxForgeWords) words.resize(kMaxForgeWords);
  return words;
}

bool SharedForgeFailure(const Error& err) {
  return Is(err, supervise::kErrExecNotFound) || Is(err, supervise::kErrOpen);
}

bool GlobalForgeFailure(const Error& err) { return SharedForgeFailure(err) || Is(err, kErrDeadlineExceeded); }

std::string GHHealthWords() {
  const std::shared_ptr<const GHReport> last = GHLast();
  // No report means there is nothing to tell.
  if (!last) return {};
  // Built as a list of copies, not a single one, so the words match the error the failed
  // resolution returned.
  const Error e = MakeGHUnrunnable(last->found, false);
  return SafeForgeError(e);
}

}  // namespace kesh::outputs
