// A hook payload as a runtime hands it over, turned into the event of every
// hook the system installs. Nothing outside the process is consulted: the
// environment is empty and the runtime process and binding are fixed.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "base/json_record.h"
#include "hooks/event.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kesh;
  std::string_view bytes(reinterpret_cast<const char*>(data), size);
  Result<hooks::Payload> p = hooks::ParsePayload(bytes);
  if (!p) return 0;
  hooks::BuildContext ctx;
  ctx.env = platform::MapEnv({});
  ctx.spawned_by_kesh = [] { return false; };
  ctx.runtime_proc = [] { return hooks::RuntimeProcess{}; };
  ctx.resolve = [](const std::string&, std::string_view, const std::string&) {
    return hooks::Bind{};
  };
  for (std::string_view event : hooks::Installed()) {
    for (std::string_view runtime : {"claude_code", "codex"}) {
      hooks::Event ev = hooks::Build(event, runtime, *p, FromUnix(1767225600), ctx);
      (void)json::Encode(ev);
    }
  }
  return 0;
}
