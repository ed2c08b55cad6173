#include "daemon/pprof_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fmt/format.h>
#include <link.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include "base/files.h"

namespace kesh::daemon {

namespace {

// The executable's file is read whole to find its symbols; kesh's is well
// under this.
constexpr size_t kMaxExecutableBytes = 1u << 30;

std::string Demangled(const char* name) {
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  if (d == nullptr) return name;
  std::string out(d);
  std::free(d);
  return out;
}

// Where the main program was placed: 0 unless it is position-independent.
uint64_t MainProgramBias() {
  uint64_t bias = 0;
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* out) {
        *static_cast<uint64_t*>(out) = info->dlpi_addr;
        return 1;  // the first entry is the main program
      },
      &bias);
  return bias;
}

}  // namespace

Result<SymbolTable> SymbolTable::Read(const std::string& path, uint64_t bias) {
  KESH_ASSIGN_OR_RETURN(std::string file, ReadFileBounded(path, kMaxExecutableBytes));
  auto bad = [&](std::string_view why) { return Fail(Code::kCorruption, fmt::format("{}: {}", path, why)); };
  if (file.size() < sizeof(Elf64_Ehdr) || std::memcmp(file.data(), ELFMAG, SELFMAG) != 0 ||
      file[EI_CLASS] != ELFCLASS64)
    return bad("not a 64-bit ELF file");
  Elf64_Ehdr eh;
  std::memcpy(&eh, file.data(), sizeof eh);
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > file.size() ||
      (file.size() - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum)
    return bad("section headers out of the file");
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  std::memcpy(sections.data(), file.data() + eh.e_shoff, eh.e_shnum * sizeof(Elf64_Shdr));
  SymbolTable table;
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= sections.size())
      continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    if (sh.sh_offset > file.size() || sh.sh_size > file.size() - sh.sh_offset ||
        strtab.sh_offset > file.size() || strtab.sh_size > file.size() - strtab.sh_offset)
      return bad("symbol table out of the file");
    const size_t count = sh.sh_size / sizeof(Elf64_Sym);
    for (size_t i = 0; i < count; ++i) {
      Elf64_Sym sym;
      std::memcpy(&sym, file.data() + sh.sh_offset + i * sizeof sym, sizeof sym);
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_shndx == SHN_UNDEF ||
          sym.st_name >= strtab.sh_size)
        continue;
      const char* name = file.data() + strtab.sh_offset + sym.st_name;
      const size_t max = strtab.sh_size - sym.st_name;
      if (::strnlen(name, max) == max) continue;
      const uint64_t start = sym.st_value + bias;
      table.funcs_.push_back(Func{start, start + std::max<uint64_t>(sym.st_size, 1), Demangled(name)});
    }
  }
  std::sort(table.funcs_.begin(), table.funcs_.end(),
            [](const Func& a, const Func& b) { return a.start < b.start; });
  return table;
}

const SymbolTable& SymbolTable::Self() {
  static const SymbolTable* self = [] {
    Result<SymbolTable> t = Read("/proc/self/exe", MainProgramBias());
    return new SymbolTable(t ? std::move(*t) : SymbolTable());
  }();
  return *self;
}

std::string_view SymbolTable::Lookup(uint64_t addr) const {
  auto it = std::upper_bound(funcs_.begin(), funcs_.end(), addr,
                             [](uint64_t a, const Func& f) { return a < f.start; });
  if (it == funcs_.begin()) return {};
  --it;
  // Symbols may nest or repeat (aliases); the closest start below addr that
  // still covers it is the answer.
  for (;; --it) {
    if (addr < it->end) return it->name;
    if (it == funcs_.begin() || addr - it->start > (1u << 20)) return {};
  }
}

}  // namespace kesh::daemon
