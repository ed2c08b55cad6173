#pragma once
// How the agent map's model steps ask a coding runtime: the Runner function
// they are given, and the one attempt loop they share (a deadline that grows
// with the prompt, one repeat of a timed-out first call, the answer cut to
// its JSON object and judged, and one second chance for a refused answer).
// No state; safe for concurrent use as far as the runner and judge are.

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/json_record.h"
#include "runtimes/choice.h"

namespace kesh::agentmap {

// Runs one prompt under ctx with the runtime chosen; the answer's text or
// the runtime's error.
using Runner = std::function<Result<std::string>(const Context& ctx, const runtimes::Choice& choice,
                                                 std::string_view prompt)>;

inline constexpr Duration kAttemptBase = 120 * kSecond;
inline constexpr Duration kAttemptPerBlock = 60 * kSecond;
inline constexpr size_t kAttemptBlockBytes = 102400;
inline constexpr Duration kAttemptCeiling = 480 * kSecond;

inline constexpr std::string_view kRefusedNoObject =
    "your answer contained no JSON object; output ONLY the JSON object";
inline constexpr std::string_view kRefusedNotParsed =
    "the JSON object does not parse; output ONLY one valid JSON object";
inline constexpr std::string_view kRefusedUnreadable = "the JSON object could not be read: ";

// A refusal: an error (kInvalidArgument) whose text is one sentence for the
// model.
Error refused(std::string sentence);

// 120 s plus 60 s for every started 102,400 bytes of the prompt, at most
// 480 s.
Duration attemptTimeout(size_t prompt_bytes);

// The refusal of a JSON object, or "" when it was accepted (the judge keeps
// what it accepted).
using Judge = std::function<std::string(std::string_view object)>;

// The refusal of an answer text: the two for no object and an unparsable
// one, else the judge's.
std::string judgeAnswer(std::string_view answer, const Judge& judge);

// The prompt of the second attempt.
std::string secondPrompt(std::string_view prompt, std::string_view refusal);

// Asks with prompt until judge accepts, at most twice (a first call that
// fails with the runtime's timed-out error is repeated once before that).
// Each call runs under a context derived from ctx with its own deadline.
// Runner errors come back unchanged; a second refusal fails (code
// kFailedPrecondition) with refused_twice followed by that refusal.
[[nodiscard]] Status askUntilAccepted(const Context& ctx, const Runner& run,
                                      const runtimes::Choice& choice, const std::string& prompt,
                                      std::string_view refused_twice, const Judge& judge,
                                      const Clock& clock = SystemClock());

// The object read into T, or the refusal "the JSON object could not be
// read: " and the reader's error.
template <class T>
std::string readAnswer(std::string_view object, T& out) {
  Result<T> r = json::Decode<T>(object);
  if (!r) return std::string(kRefusedUnreadable) + r.error().text();
  out = std::move(*r);
  return "";
}

}  // namespace kesh::agentmap
