// The `work` tool's arguments as an agent sends them: decoded, answered for
// a member of the wrong kind or a value longer than its form, and, when
// they decode, run as the tool runs them against a real work store in a
// temp folder, for every action that stays inside the store. No child is
// started: the process counts as a test program, so no model, gh or git
// call is made, and a call naming a checkpoint (which git checks) is not run.
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json_record.h"
#include "config/config.h"
#include "work/store.h"
#include "worktool/actions.h"
#include "worktool/arguments.h"
#include "worktool/caller.h"

namespace {

struct Fixture {
  kesh::config::Config cfg;
  std::unique_ptr<kesh::work::SQLite> store;
  kesh::worktool::WorkCaller caller;
};

Fixture* g_fixture = nullptr;

// A refusal that carries the bulk it was sent back is the fault looked for.
void Bounded(const std::string& text, size_t most) {
  if (text.size() > most) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  ::setenv("KESH_TEST_PROGRAM", "1", 1);
  char dir[] = "/tmp/kesh-fuzz-work-XXXXXX";
  if (::mkdtemp(dir) == nullptr) return 0;
  auto* f = new Fixture;
  f->cfg.StateDir = dir;
  auto opened = kesh::work::SQLite::Open(std::string(dir) + "/work.db");
  if (!opened) __builtin_trap();
  f->store = std::move(*opened);
  f->caller.Session = "ses_00000000f001";
  f->caller.Agent = "fenlow";
  f->caller.Repository = "remote:github.com/octo/app";
  g_fixture = f;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kesh;
  std::string_view arguments(reinterpret_cast<const char*>(data), size);
  Result<worktool::workArgs> decoded = json::Decode<worktool::workArgs>(arguments);
  if (!decoded) {
    const std::string said = worktool::workArgsDecodeRefusal(arguments, decoded.error());
    if (said.starts_with("`")) Bounded(said, 1024);
    return 0;
  }
  if (std::optional<std::string> refused = worktool::workArgsBoundRefusal(*decoded)) {
    // The longest form, every byte of it quoted as \xNN.
    Bounded(*refused, 4 * worktool::kMaxPathBytes + 512);
    return 0;
  }
  if (g_fixture == nullptr || !decoded->Checkpoint.empty() || !decoded->Worktree.empty()) return 0;
  auto [ctx, cancel] = WithTimeout(Context::Background(), 5 * kSecond);
  (void)worktool::workToolBlockCall(ctx, g_fixture->cfg, *g_fixture->store, g_fixture->caller, arguments);
  cancel();
  return 0;
}
