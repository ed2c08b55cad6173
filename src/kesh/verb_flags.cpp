#include "kesh/verb_flags.h"

#include <cstdlib>
#include <string>

#include "base/strings.h"

namespace kesh::cli {

VerbFlagOutput::VerbFlagOutput() : mem_(::open_memstream(&buf_, &len_)) {}

VerbFlagOutput::~VerbFlagOutput() {
  if (mem_ != nullptr) std::fclose(mem_);
  std::free(buf_);
}

bool VerbFlagOutput::Parse(FlagSet& fs, const std::vector<std::string>& args,
                           std::string_view usage) {
  if (fs.Parse(args)) return true;
  std::string said;
  if (mem_ != nullptr) {
    std::fflush(mem_);
    said.assign(buf_, len_);
  }
  std::string line = said.substr(0, said.find('\n'));
  std::string text;
  if (!line.empty() && !HasPrefix(line, "Usage of")) text = line + "\n";
  text += usage;
  std::fwrite(text.data(), 1, text.size(), stderr);
  std::fflush(stderr);
  return false;
}

}  // namespace kesh::cli
