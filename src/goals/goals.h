#pragma once
// One headless model call that answers with one line: a session's goal or
// a task card's summary. Here are the due test of a session's goal, its
// prompt and the reader that pulls the conversation prose out of a
// transcript, the call itself and the clipping of its answer. Pure
// functions except Prose and Input, which read a transcript file, and
// Summarize, which runs a child through the runner it is given. Safe for
// concurrent use.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "base/time.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"

namespace kesh::txread {
class Roots;
}

namespace kesh::goals {

inline constexpr Duration kDefaultTimeout = 20 * kSecond;
inline constexpr size_t kClipBytes = 90;
inline constexpr Duration kDefaultEvery = 5 * kMinute;
// The prose of a goal's prompt: its budget, and the most of one turn.
inline constexpr size_t kProseBudget = 16000;
inline constexpr size_t kTurnBytes = 1200;
// The transcript's line reader: its first buffer and its longest line.
inline constexpr size_t kLineBuffer = 64 * 1024;
inline constexpr size_t kLongestLine = 4 * 1024 * 1024;

struct Config {
  bool On = false;
  Duration Every{};     // 0 or less: kDefaultEvery
  std::string Model;   // blank: the runtime's default (ModelFor)
  Duration Timeout{};  // under 1 ns: kDefaultTimeout
  int PerPass = 0;
  bool Unclipped = false;  // keep the whole first line
  runtimes::Children* Children = nullptr;
};

// What the due test looks at of one session.
struct Session {
  std::string ID;
  bool Live = false;
  bool Grew = false;  // its transcript is larger than at the last attempt
  Time LastGoalAt{};
};

// Due when cfg.On, s.Live and s.Grew hold and either no goal was ever
// made or now is not before LastGoalAt + Every.
bool Gate(const Session& s, Time now, const Config& cfg);

// The first prompt of a goal's prompt: the index's first prompt when that
// file is this session's and it has one; else the brief, unless its source
// is "title".
std::string FirstPrompt(std::string_view index_first_prompt, bool this_session,
                        std::string_view brief, std::string_view brief_source);

// The newest conversation turns of a transcript, one "<role>: <text>" line
// each, oldest first, that fit in budget bytes (each line counting one
// more). runtime "codex" reads a Codex rollout, anything else Claude Code
// JSONL; a turn with a time before a non-zero since is left out. The file is
// read only when it is a regular file inside one of the roots. Errors:
// "this session has no transcript on disk" for a blank path; the roots'
// refusal or the open's error; txread::kTokenTooLong for a line over
// kLongestLine; a failed read.
Result<std::string> Prose(const txread::Roots& roots, const std::string& path, std::string_view runtime,
                          Time since, size_t budget);

// The prompt of a session's goal, over Prose with kProseBudget. Errors:
// Prose's, and "no user or assistant prose to read yet" when it is blank.
Result<std::string> Input(const txread::Roots& roots, const std::string& path, std::string_view runtime,
                          Time since, std::string_view first_prompt, std::string_view previous);

struct Answer {
  std::string Text;
  std::string SessionID;  // the child run's own session id; may be empty
};

struct Answered {
  Answer answer;
  Status err;
};

struct Goal {
  std::string Text;
  std::string Runtime;  // the choice's name
  std::string Model;
  std::string SessionID;
};

struct Summarized {
  Goal goal;  // Runtime, Model and SessionID are set once a call was made
  Status err;
};

using Runner = std::function<Answered(const Context& ctx, const runtimes::Choice& choice,
                                      const std::string& model, const std::string& prompt)>;

// The runner that asks the runtime for purpose "goals" in children.
Runner Exec(runtimes::Children* children);

// The override trimmed when not blank; else "gpt-5.6-luna" for codex and
// "haiku" for anything else.
std::string ModelFor(std::string_view runtime, std::string_view override_model);

// The first line that is not empty once white space and the three quote
// characters around it are trimmed; "" when none.
std::string FirstLine(std::string_view text);
// FirstLine cut to kClipBytes with "…" when longer.
std::string Clip(std::string_view text);
// text trimmed and cut to at most max bytes: at the last paragraph break,
// else the last space or line break, when that lies beyond max/2, else at
// max; never inside a character.
std::string CutBytes(std::string_view text, size_t max);

// The prompt of a task card's summary: guidance, the title and the
// description cut to 8000 bytes.
Result<std::string> SummaryInput(std::string_view title, std::string_view description,
                                 std::string_view guidance);

// One model call under cfg.Timeout; runner empty means Exec(cfg.Children).
Summarized Summarize(const Context& ctx, const runtimes::Choice& choice, std::string_view prompt,
                     const Config& cfg, const Runner& runner = {});

}  // namespace kesh::goals
