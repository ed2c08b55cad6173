// One Claude Code transcript line, read by the real scanner from a file
// under its root, with an owner's-words sink.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "base/clock.h"
#include "claudetx/owner.h"
#include "claudetx/scanner.h"
#include "txindex/state.h"
#include "txread/safefile.h"

namespace {

const std::string& Root() {
  static const std::string root = [] {
    char tmpl[] = "/tmp/kesh-fuzz-tx-XXXXXX";
    const char* made = ::mkdtemp(tmpl);
    if (made == nullptr) std::abort();
    const std::string projects = std::string(made) + "/projects";
    if (::mkdir(projects.c_str(), 0700) != 0 || ::mkdir((projects + "/-w").c_str(), 0700) != 0)
      std::abort();
    return std::string(made);
  }();
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace kesh;
  static const claudetx::Scanner scanner(txread::Roots({Root()}), SystemClock());
  const std::string path = Root() + "/projects/-w/s.jsonl";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) std::abort();
  std::string text(reinterpret_cast<const char*>(data), size);
  text.push_back('\n');
  if (::write(fd, text.data(), text.size()) != static_cast<ssize_t>(text.size())) std::abort();
  ::close(fd);
  txindex::FileState st;
  st.Path = path;
  claudetx::OwnerSink sink;
  sink.Answer = [](const claudetx::OwnerAnswer&) {};
  sink.Statement = [](const claudetx::OwnerStatement&) {};
  (void)scanner.Scan(st, &sink);
  return 0;
}
