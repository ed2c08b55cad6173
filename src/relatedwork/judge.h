#pragma once
// The related-work judge: one bounded call to a headless runtime that says
// how a task about to be filed relates to the open items closest to it, and
// the strict reading of its answer. Also the settings and the bounded call
// that every judge of this component shares.
//
// Nothing here writes to a store or keeps state between calls. Judge and
// ask are safe for concurrent use; a call may leave its worker thread
// behind, which finishes on its own (see ask).

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"
#include "work/tasks/related.h"
#include "work/verbs.h"

namespace kesh::relatedwork {

// Every failure that leaves an item unjudged wraps this; its texts read
// "unjudged: " and the reason.
inline constexpr Sentinel ErrUnjudged{"unjudged", Code::kUnavailable};

inline constexpr Duration kDefaultTimeout = 60 * kSecond;
// How long a call waits for its worker once the bound has passed.
inline constexpr Duration kGrace = 250 * kMillisecond;

// Runs one prompt and returns the model's answer text.
using Runner = std::function<Result<std::string>(const Context& ctx, const runtimes::Choice& c,
                                                 const std::string& model,
                                                 const std::string& prompt)>;

// A judge's settings, passed by value.
struct Config {
  std::string Model;          // empty: the runtime's default for this judge
  Duration Timeout{0};        // zero or less: kDefaultTimeout
  Runner Run;                 // empty: Exec(Children)
  runtimes::Children* Children = nullptr;  // borrowed; must outlive every call's worker
};

// KESH_RELATED_MODEL, trimmed.
Config ConfigFromEnv();
// The same, with "sonnet" when the variable names no model.
Config SweepConfigFromEnv();

// The default runner: the runtimes' authoring run for the purpose
// "related_work", the same model on either runtime, in the children's
// folder. Its errors come back unchanged.
Runner Exec(runtimes::Children* children);

// The trimmed setting, else the judges' default for the choice's runtime:
// "gpt-5.6-luna" on Codex, "haiku" otherwise.
std::string pickModel(const std::string& setting, const runtimes::Choice& c);

// A call that ran out of its bound.
struct LateError : ErrorDetail {
  Duration Limit{0};
};
// "the model did not answer within <limit>" carrying a LateError.
Error MakeLateError(Duration limit);

// The task about to be filed.
struct DraftText {
  std::string Title;
  std::string Summary;
  std::string Description;
  std::string Acceptance;
};

// One bounded model call: the runner on a worker thread of its own, given
// the bound (Config.Timeout) and then kGrace. Fails, wrapping ErrUnjudged,
// with the runner's error, a LateError, or "the call was stopped: <why>"
// when ctx itself ended. A late answer is dropped; the worker owns
// everything it uses and is never blocked.
Result<std::string> ask(const Context& ctx, const runtimes::Choice& c, const std::string& prompt,
                        const Config& cfg);

// Labels under the candidates' ids, read strictly from one answer. A choice
// without an executable fails even for an empty list; an empty list then
// asks nothing and gives an empty Judgment.
Result<work::Judgment> Judge(const Context& ctx, const runtimes::Choice& c,
                             const std::string& prompt,
                             const std::vector<work::Candidate>& candidates, const Config& cfg);

// The strict reading of an answer: every shown id labelled exactly once
// with one of the four labels, or a failure and no labels.
Result<work::Judgment> Parse(std::string_view answer,
                             const std::vector<work::Candidate>& candidates);

}  // namespace kesh::relatedwork
