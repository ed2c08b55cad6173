#pragma once
// One headless model call that answers with one line: the summary of a task
// card for now, the goals of sessions later. Pure functions except
// Summarize, which runs a child through the runner it is given. Safe for
// concurrent use.

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/duration.h"
#include "base/error.h"
#include "runtimes/children.h"
#include "runtimes/choice.h"

namespace kesh::goals {

inline constexpr Duration kDefaultTimeout = 20 * kSecond;
inline constexpr size_t kClipBytes = 90;

struct Config {
  bool On = false;
  Duration Every{};
  std::string Model;   // blank: the runtime's default (ModelFor)
  Duration Timeout{};  // under 1 ns: kDefaultTimeout
  int PerPass = 0;
  bool Unclipped = false;  // keep the whole first line
  runtimes::Children* Children = nullptr;
};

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
