#pragma once
// What the owner hands a plan's handoff step: a link as given, or a path
// inside a checkout of the plan's repository, stored relative to the
// checkout's top. The path is only checked and stored, never opened or
// run; links are resolved before the inside-the-checkout test, so a link
// out of the repository or into git's own folder is refused.
//
// One thread per call; the only outside effect is the one `git rev-parse`.

#include <string>
#include <string_view>

#include "base/context.h"
#include "work/core/plan_derive.h"

namespace kesh::plantool {

// The reference to store, or the one sentence refusing it.
struct suppliedRef {
  std::string ref;
  std::string refusal;  // empty: ref is to be stored
};
// Checks `reference` typed in the working folder `cwd` against the plan's
// repository (an id); the first refusal wins.
suppliedRef supplyRef(const Context& ctx, const std::string& cwd, std::string_view reference,
                      std::string_view plan, std::string_view repository);

// One line (no control character among the first 256 code points), "://"
// and a host after it, and after any "@" of that part.
bool isLink(std::string_view text);
// Whether any element of the cleaned path is exactly ".git".
bool inGitDir(std::string_view path);

// ", and T-n is ready for lane" for each ready task step that comes after
// `key`, in plan order; empty when none.
std::string freedText(std::string_view key, const work::PlanView& view);

}  // namespace kesh::plantool
