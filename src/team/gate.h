#pragma once
// The summary gate: the last check a finished summary passes before it may
// leave this machine for a team. It asserts what the row screening meant to
// ensure (every row in a team repository, the row caps, repo-relative paths,
// plan shapes) and inspects every text that travels. The summary build runs
// it at its end and the team service client again before a check-in.
//
// Pure but for the guard's inspection memo; safe for concurrent use.

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "team/guard.h"
#include "team/state.h"
#include "team/summary.h"

namespace kesh::team {

// Every refusal of the gate wraps this; recognise it with Is(err, kErrShape).
inline constexpr Sentinel kErrShape{"this summary may not leave the machine",
                                    Code::kFailedPrecondition};

// The gate's error: "this summary may not leave the machine: <detail>",
// wrapping kErrShape.
Error shapeFault(std::string detail);
// One of the six plan step kinds.
bool isStepKind(std::string_view kind);
// "P-" and 1 to 18 digits.
bool isPlanID(std::string_view id);
// 1 to 40 of a-z, 0-9 and "-", not starting with "-".
bool isStepKey(std::string_view key);

// One place of a summary the gate looks at: a repository or a text, and how
// to name the place should it fail (built only then).
struct guarded {
  enum class form {
    kPlain,     // prefix alone ("the team name")
    kOfRow,     // prefix, a space, the row name ("the goal of agent x")
    kLeftLast,  // "how " + row name + " left the last task it held"
    kRow,       // the row name alone ("task T-1"), for repositories
  };
  form how = form::kPlain;
  std::string_view prefix;
  std::string_view row_kind;     // "agent ", "task ", ...
  const std::string* row = nullptr;  // the row's name value, borrowed
  bool quoted = false;           // the name in double quotes, escaped as Quote does
  std::string_view v;            // the repository or the text, borrowed
  textLimit limit = kTitleLimit;
  std::string what() const;
};

// Every repository a row names, with the row.
std::vector<guarded> everyRepo(const Summary& s);
// Every free text of the summary that travels, with its limit (the team's
// name has a rule of its own, base/text/team_name.h, which Guard applies).
std::vector<guarded> everyString(const Summary& s);

// None when the summary may leave for the team; else the first thing wrong:
// "this summary may not leave the machine: <detail>" (FailedPrecondition,
// wrapping kErrShape). Changes nothing.
[[nodiscard]] Status Guard(const Membership& m, const Summary& s);

}  // namespace kesh::team
