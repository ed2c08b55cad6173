#pragma once
// The executable's own function symbols, for the profiling endpoint's
// symbol look-up: read once from the ELF symbol table of /proc/self/exe,
// names demangled, placed at the addresses the program runs them at.
//
// Thread safety: Self() builds the table once; lookups are read-only.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace kesh::daemon {

class SymbolTable {
 public:
  // The running executable's table (empty when it has no symbol table).
  static const SymbolTable& Self();
  // The table of the ELF file at path, its addresses moved by bias.
  [[nodiscard]] static Result<SymbolTable> Read(const std::string& path, uint64_t bias);

  // The function that holds addr, or empty.
  std::string_view Lookup(uint64_t addr) const;
  size_t size() const { return funcs_.size(); }

 private:
  struct Func {
    uint64_t start, end;
    std::string name;
  };
  std::vector<Func> funcs_;  // sorted by start
};

}  // namespace kesh::daemon
