// One request line as the socket reads it: the head every line is first
// read into, then each request record the server decodes on its own.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "server/subscribe.h"
#include "wire/commands/ask.h"
#include "wire/commands/side.h"
#include "wire/commands/team.h"
#include "wire/commands/workspace.h"
#include "wire/envelope.h"
#include "wire/lines.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kesh;
  std::string_view line(reinterpret_cast<const char*>(data), size);
  (void)wire::DecodeLine<server::Subscribe>(line);
  (void)wire::DecodeLine<server::ResyncRequest>(line);
  (void)wire::DecodeLine<wire::OnboardAssetsRequest>(line);
  (void)wire::DecodeLine<wire::OnboardGroupingRequest>(line);
  (void)wire::DecodeLine<wire::UpkeepSpent>(line);
  (void)wire::DecodeLine<wire::Envelope>(line);
  (void)wire::DecodeLine<wire::Ask>(line);
  (void)wire::DecodeLine<wire::TeamRequest>(line);
  (void)wire::DecodeLine<wire::WorkspaceRequest>(line);
  return 0;
}
