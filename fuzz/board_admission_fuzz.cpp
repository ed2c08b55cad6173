// Raw bytes become one machine's report on a teammate's board: admission
// must neither crash nor throw, and every text it lets through must pass
// the inspection at its limit.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/time.h"
#include "team/board.h"
#include "team/guard.h"
#include "team/pulled/admit.h"
#include "team/pulled/admitted_texts.h"
#include "team/pulled/merge.h"

namespace {

using namespace kesh::team;

void check(const Summary& s) {
  for (std::string_view t : admittedTexts(s)) {
    if (inspectAt(t, kTitleLimit).fault != textFault::kNone) std::abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string raw(reinterpret_cast<const char*>(data), size);
  const kesh::Time at = kesh::FromCivil(2026, 3, 5, 10, 0, 0);
  Board b;
  b.at = at;
  BoardPerson p{.login = "ana", .received_at = at};
  p.machines = {BoardMachine{.id = "m1", .name = "studio", .received_at = at},
                BoardMachine{.id = "m2", .name = "old", .received_at = at - std::chrono::hours(30)}};
  p.machines[0].summary = kesh::json::Raw{raw};
  p.machines[1].summary = kesh::json::Raw{raw};
  b.people = {p};
  const Board out = admitBoard(b);
  for (const BoardMachine& m : out.people[0].machines) {
    if (m.admitted) check(*m.admitted);
    if (m.off_plans) check(*m.off_plans);
  }
  (void)mergeBoard(out);
  return 0;
}
