#pragma once
// The model kind of supervised child: every headless claude or codex run
// goes through SuperviseModel, which gives it the "model" pool, the breaker
// of its executable, a ceiling and an output cap. And ExtractJSON, which
// cuts the JSON object out of a model's answer. Safe for concurrent use.

#include <cstdint>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "runtimes/choice.h"
#include "supervise/runner.h"

namespace kesh::runtimes {

inline constexpr std::string_view kModelKind = "model";
// A call with at most this long left does not wait for a model slot.
inline constexpr Duration kShortCall = 30 * kSecond;
inline constexpr Duration kModelDeadline = 15 * kMinute;
// Past it the child is ended and the call fails.
inline constexpr int64_t kModelMaxStdout = 2 * 1024 * 1024;

// One model child under supervision: the output and error of the runner,
// unchanged. A purpose of "usage" counts as neutral to the breaker when it
// succeeds.
supervise::RunResult SuperviseModel(const Context& ctx, const Choice& c, std::string_view purpose,
                                    const supervise::BuildFunc& build);

enum class JSONRefusal { kJSONFound = 0, kJSONNoObject = 1, kJSONNotValid = 2 };

struct Extracted {
  std::string bytes;  // the object, when found
  JSONRefusal refusal = JSONRefusal::kJSONFound;
};

// The text from the first "{" to the last "}", when that is valid JSON.
Extracted ExtractJSON(std::string_view text);

}  // namespace kesh::runtimes
