#pragma once
// A verb's flag parse whose failure shows the verb's own usage: the flag
// set writes into a memory stream, and on an error only its one-line
// message goes to standard error, followed by the usage text given.
// One per parse; not safe for concurrent use.

#include <cstdio>
#include <string_view>
#include <vector>

#include "base/flags.h"

namespace kesh::cli {

class VerbFlagOutput {
 public:
  VerbFlagOutput();
  ~VerbFlagOutput();
  VerbFlagOutput(const VerbFlagOutput&) = delete;
  VerbFlagOutput& operator=(const VerbFlagOutput&) = delete;

  // Where the flag set is to write.
  std::FILE* stream() const { return mem_ != nullptr ? mem_ : stderr; }
  // Parses args with fs; on an error (a help request included) writes the
  // set's message line, when it gave one, and usage to standard error.
  bool Parse(FlagSet& fs, const std::vector<std::string>& args, std::string_view usage);

 private:
  char* buf_ = nullptr;
  size_t len_ = 0;
  std::FILE* mem_ = nullptr;
};

}  // namespace kesh::cli
