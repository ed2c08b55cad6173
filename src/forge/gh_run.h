#pragma once
// Running gh: every gh child but the resolver's version probes goes through
// RunGH, behind one "GitHub CLI" breaker per executable, judged so that
// GitHub or network failures count and refusals of one request do not. For
// gh's api command with "-i" the output is split into the last response's
// header facts, the time GitHub asked the caller to wait, and the body.
// Also the vocabulary of forge failures for the whole system: the short
// reason of a failed call, the owner-facing words (SafeForgeError) and the
// tests whether a failure stops every forge call for now.
//
// Safe from any thread; nothing here holds a lock of its own. The last path
// run is an atomic pointer; the breakers are the supervisor's.

#include <functional>
#include <initializer_list>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json_record.h"
#include "base/time.h"
#include "supervise/runner.h"

namespace kesh::outputs {

// The header facts of the last header block of a response.
struct ForgeHeaders {
  std::string ETag;
  std::string Remaining;
  std::string Link;
  friend bool operator==(const ForgeHeaders&, const ForgeHeaders&) = default;
};

// A failure after which GitHub asked to wait until retry_at. Its text is the
// failure's and it unwraps to it.
struct ForgeRetryError : ErrorDetail {
  Time retry_at;
};
Error MakeForgeRetry(Error err, Time retry_at);

inline constexpr Sentinel kErrNotModified{"not modified", Code::kUnknown};

// What one gh child gave: its standard output (also on failure) and the
// run's error.
struct GHRunResult {
  std::string out;
  Status status;
};

// The most a gh call's standard output may hold: a pull request's own JSON
// is small; one page of an API listing (100 issues with their bodies, or a
// page of pull requests) stays well inside the larger bound. Past it the
// child is ended and the call fails (supervise::kErrOutputPastBound).
inline constexpr int64_t kGHViewMaxOutput = 1 << 20;
inline constexpr int64_t kGHAPIMaxOutput = 16 << 20;

// Runs path with args in dir (this process's folder when empty), with the
// process environment followed by extra_env, its output bounded by
// max_output. A copy that cannot start is handed back to the resolver and
// answered as a GHUnrunnableError naming it. In a test program without
// KESH_LIVE_GH=1 it refuses without starting.
GHRunResult RunGH(const Context& ctx, const std::string& path, const std::string& dir,
                  const std::vector<std::string>& args, const std::vector<std::string>& extra_env,
                  int64_t max_output);

// The breaker's judge of a non-zero gh exit.
supervise::Judgement JudgeGHExit(const Error& exit_error);

// The open-breaker error of the last gh used, or none (also none when the
// resolver condemned that copy: its own words tell of it).
std::optional<Error> GHBreakerOpen();
std::shared_ptr<const std::string> LastGH();

// One gh call under a 4 s deadline derived from parent.
struct GHCallResult {
  std::string body;
  ForgeHeaders headers;
  Time retry_at;
  Status status;
};
GHCallResult GHCall(const Context& parent, const std::vector<std::string>& args);

// One call of gh's api command ("api", "-i", "--hostname", github.com, then
// args); the body goes to decode when one is given. A body that does not
// decode gives "GitHub's answer could not be read: <why>".
using GHBodyDecoder = std::function<Status(std::string_view body)>;
Status GHAPI(const Context& ctx, const GHBodyDecoder& decode, const std::vector<std::string>& args);
// GHAPI decoding into target by the lenient record rules (unknown keys
// ignored, names matched without regard to case).
template <class T>
Status GHAPIInto(const Context& ctx, T& target, const std::vector<std::string>& args) {
  return GHAPI(ctx, [&target](std::string_view body) { return json::DecodeInto(body, target); }, args);
}

// gh's -i output split: the body, the latest retry hint of every header
// block and the facts of the last one.
struct ForgeResponse {
  std::string body;
  Time retry_at;
  ForgeHeaders headers;
};
ForgeResponse SplitForgeResponse(std::string_view out, Time attempt);
ForgeHeaders HeaderFacts(std::string_view block);
// The latest time the first 8,192 bytes of text ask to wait until: a
// Retry-After (seconds or an HTTP date), or the reset of a spent rate limit.
Time RetryHeaders(std::string_view text, Time attempt);
// An HTTP date in any of its three forms.
std::optional<Time> ParseHTTPDate(std::string_view s);

// The earliest time a failed call is worth trying again; zero without a hint.
Time ForgeRetryAt(const Error& err, Time attempt);
// Whether gh reported one of these HTTP statuses.
bool GHAnswered(const Error& err, std::initializer_list<std::string_view> codes);
bool GHSaysNotSignedIn(std::string_view text);
bool GHNotSignedIn(const Error& err);

// The first line of a failed call's error text (gh's own words when it
// printed any), its secrets withheld and cut to 512 bytes: it is stored and
// shown.
std::string ForgeReason(const Error& err);
std::string FirstLine(std::string_view s);
// The owner-facing words for any forge failure: no control characters, at
// most 512 bytes. Empty for no error.
std::string SafeForgeError(const Error* err);
inline std::string SafeForgeError(const Error& err) { return SafeForgeError(&err); }
// Every forge call would fail the same way (no gh, or its breaker is open).
bool SharedForgeFailure(const Error& err);
// The above, or a passed deadline: stop making forge calls this pass.
bool GlobalForgeFailure(const Error& err);
// The owner-facing words of the last failed resolution; empty once a copy
// was handed out.
std::string GHHealthWords();

// Forgets the last path run. Tests only.
void ResetLastGHForTests();

}  // namespace kesh::outputs
