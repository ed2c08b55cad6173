/*
 * Asks a runtime for a JSON object and gives a refused answer one more chance. askUntilAccepted
 * makes the calls through askOnce, has judgeAnswer turn an answer into a refusal, and feeds that
 * refusal back through secondPrompt. An empty refusal means accepted. At most three calls are
 * made: a timed-out first one, its repeat, and the second attempt.
 */
#include "agentmap/runner.h"

#include <algorithm>
#include <utility>

#include "runtimes/model.h"
#include "runtimes/purposes.h"

namespace kesh::agentmap {

Error refused(std::string sentence) { return Error(Code::kInvalidArgument, std::move(sentence)); }

Duration attemptTimeout(size_t prompt_bytes) {
  // Rounds up: 0 bytes give 0 blocks, 102,400 give 1 and 102,401 give 2.
  const size_t blocks = (prompt_bytes + kAttemptBlockBytes - 1) / kAttemptBlockBytes;
  // The ceiling is reached long before the product could overflow.
  const Duration d = kAttemptBase + kAttemptPerBlock * int64_t(std::min<size_t>(blocks, 1000));
  return std::min(d, kAttemptCeiling);
}

std::string judgeAnswer(std::string_view answer, const Judge& judge) {
  runtimes::Extracted got = runtimes::ExtractJSON(answer);
  switch (got.refusal) {
    case runtimes::JSONRefusal::kJSONNoObject:
      return std::string(kRefusedNoObject);
    case runtimes::JSONRefusal::kJSONNotValid:
      return std::string(kRefusedNotParsed);
    case runtimes::JSONRefusal::kJSONFound:
      break;
  }
  // The judge is reached only with an object that was found and parsed.
  return judge(got.bytes);
}

std::string secondPrompt(std::string_view prompt, std::string_view refusal) {
  std::string out(prompt);
  out += "\n\nYour previous answer was refused: ";
  out += refusal;
  out += "\nFix exactly that and output ONLY the corrected JSON object.";
  return out;
}

namespace {

Result<std::string> askOnce(const Context& ctx, const Runner& run, const runtimes::Choice& choice,
                             const std::string& prompt, const Clock& clock) {
  // A fresh deadline for this call, so time lost to a timed-out call is not taken from its repeat.
  auto [bounded, cancel] = WithTimeout(ctx, attemptTimeout(prompt.size()), clock);
  Result<std::string> got = run(bounded, choice, prompt);
  cancel();
  return got;
}

}  // namespace

Status askUntilAccepted(const Context& ctx, const Runner& run, const runtimes::Choice& choice,
                        const std::string& prompt, std::string_view refused_twice,
                        const Judge& judge, const Clock& clock) {
  Result<std::string> got = askOnce(ctx, run, choice, prompt, clock);
  // Nothing was refused yet, so the same prompt is sent again.
  if (!got && runtimes::IsTimeout(got.error())) got = askOnce(ctx, run, choice, prompt, clock);
  if (!got) return Fail(std::move(got).error());
  std::string refusal = judgeAnswer(*got, judge);
  if (refusal.empty()) return Ok();

  // A time-out here is not repeated; it ends the step.
  got = askOnce(ctx, run, choice, secondPrompt(prompt, refusal), clock);
  if (!got) return Fail(std::move(got).error());
  refusal = judgeAnswer(*got, judge);
  if (refusal.empty()) return Ok();
  return Fail(Code::kFailedPrecondition, std::string(refused_twice) + refusal);
}

}  // namespace kesh::agentmap
