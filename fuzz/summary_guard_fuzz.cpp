// Raw bytes become the free texts of one team pass's inputs: whatever the
// build returns must pass the gate, and no text it sends may fail the
// inspection.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "team/build.h"
#include "team/gate.h"
#include "team/guard.h"

namespace {

using namespace kesh::team;

// Splits the input at NUL bytes into texts, handed out in turn.
struct texts {
  std::vector<std::string> parts;
  size_t next = 0;
  std::string take() {
    if (parts.empty()) return {};
    return parts[next++ % parts.size()];
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  texts t;
  std::string_view rest(reinterpret_cast<const char*>(data), size);
  while (!rest.empty()) {
    const size_t cut = rest.find('\0');
    t.parts.emplace_back(rest.substr(0, cut));
    if (cut == std::string_view::npos) break;
    rest.remove_prefix(cut + 1);
  }
  const Membership m{"t1", "Core", "member", {"github.com/acme/app"}};
  const std::string app = "github.com/acme/app";
  Inputs in;
  in.person = {"ana", "Ana", "laptop", "v1"};
  for (int i = 0; i < 3; ++i) {
    in.agents.push_back({.name = t.take(), .repo = app, .goal = t.take(), .state = t.take(),
                         .capacity = t.take(), .task = t.take(),
                         .last_task = SummaryLastTask{t.take(), t.take(), t.take(), t.take()}});
    in.tasks.push_back({.id = t.take(), .title = t.take(), .summary = t.take(), .agent = t.take(),
                        .state = t.take(), .repo = app, .refs = {{t.take(), app, t.take(), t.take()}},
                        .paths = {t.take()}, .touched = {{t.take(), t.take(), {}}},
                        .issue_repo = app, .issue_number = 1});
    in.untaken_mirrored.push_back({.id = t.take(), .title = t.take(), .agent = t.take(),
                                   .state = t.take(), .repo = app, .issue_repo = app,
                                   .issue_number = 2, .author = t.take()});
    in.questions.push_back({t.take(), t.take(), {}, t.take(), t.take(), app});
    in.completed.push_back({t.take(), t.take(), t.take(), t.take(), {}, {t.take()}, app});
    in.deliverables.push_back({t.take(), t.take(), t.take(), t.take(), {}, t.take(), app});
  }
  kesh::Result<Summary> s = Build(m, in, {});
  if (!s) std::abort();  // only the machine's own words could fail, and they are fixed here
  if (!Guard(m, *s)) std::abort();
  for (const guarded& g : everyString(*s)) {
    if (inspectAt(g.v, g.limit).fault != textFault::kNone) std::abort();
  }
  return 0;
}
