#pragma once
// The Scratchpad judge's verdict on one remembered item: one bounded call
// to an isolated, toolless Claude Code under fixed instructions and an
// answer schema, the strict reading of its answer, the repairs of what
// contradicts the facts it was shown, and the check of its reminder
// sentence. Also the instructions' version and the keys by which callers
// recognise a message judged before.
//
// Pure apart from the model call; the instructions, the version and the
// word lists are fixed and safe for concurrent use.

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "relatedwork/judge.h"
#include "relatedwork/scratchpad_input.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"

namespace kesh::relatedwork {

inline constexpr Duration kScratchpadTimeout = 120 * kSecond;

struct ScratchpadVerdict {
  std::string Kind;  // promise, withdrawal, by_hand, accepted, deferred or none
  std::string Task;  // a withdrawal's task
  std::string KeptBy;  // a promise's keeper
  std::string Acts;    // "person", "assistant" or empty
  std::string Confidence;  // "high" or "low"
  bool Worth = false;
  std::string Sentence;  // empty when none, or when the model's was dropped
  std::string Dropped;   // why the model's sentence was dropped
  std::string Repaired;  // "repaired: dropped " and what was taken out
  std::string Model;
  friend bool operator==(const ScratchpadVerdict&, const ScratchpadVerdict&) = default;
};

// The system prompt, compiled in from its one file.
std::string_view scratchpadInstructions();
// The first 6 bytes of the instructions' SHA-256, in lower-case hex.
const std::string& scratchpadInstructionsVersion();
// The answer schema handed to the runtime.
std::string_view scratchpadSchema();

// The verdict on one item, from the message ScratchpadInput built from the
// candidate and nearest items. Bounded by cfg.Timeout, else
// kScratchpadTimeout. Failures wrap ErrUnjudged; the verdict is then empty.
Result<ScratchpadVerdict> JudgeScratchpad(const Context& ctx, const runtimes::Choice& c,
                                          const std::string& message,
                                          const ScratchpadCandidate& cand,
                                          const std::vector<ScratchpadNear>& nearest,
                                          const Config& cfg);

// The default runner: an isolated Claude Code run for the purpose
// "scratchpad" under the instructions and schema; its structured answer
// when there is one.
Runner ScratchpadExec(runtimes::Children* children);

// The strict reading of one answer, repaired against the facts; Model empty.
Result<ScratchpadVerdict> ParseScratchpad(std::string_view answer, const ScratchpadCandidate& cand,
                                          const std::vector<ScratchpadNear>& nearest);

// The stored sentence when it still passes the check against these facts,
// else "".
std::string ScratchpadSentenceAgain(std::string_view sentence, const ScratchpadCandidate& cand,
                                    const std::vector<ScratchpadNear>& nearest);

// The instructions, a NUL and the message.
std::string ScratchpadPromptKey(std::string_view message);
// As ScratchpadPromptKey, with every nearby task read as not being worked on.
std::string ScratchpadHashKey(std::string_view message);

// ---- the reading's parts, for tests ----

struct KeptSentence {
  std::string sentence;
  std::string dropped;  // why, when the sentence was dropped
};
// sent gives the text that was sent; called only when the sentence names a ref.
KeptSentence scratchSentence(std::string_view sentence, const std::function<std::string()>& sent);
// Task and pull-request refs in order: "T-7", "#40"; leading zeros dropped.
std::vector<std::string> scratchRefs(std::string_view text);
// Whether the text says whether something was filed or is tracked.
bool scratchSaysWhatWasFiled(std::string_view text);
// The object inside one fence mark, "json" or nothing after it and a
// closing mark on its own line; else the text unchanged.
std::string scratchUnfence(std::string_view text);
// Ok when text is exactly one JSON object with no key twice; else the
// reason ("no object", "a key that is not a string", "\"k\" twice",
// "something after the object", or the reader's message).
Status scratchOneObject(std::string_view text);
// The accepted text of a structured answer: an object's JSON text, or a
// JSON string's decoded value; false when empty or undecodable.
std::pair<std::string, bool> scratchStructured(std::string_view raw);

}  // namespace kesh::relatedwork
