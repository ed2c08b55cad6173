#include "daemon/pprof_symbols.h"

#include <cxxabi.h>
#include <elf.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <link.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include "base/files.h"
#include "base/scope_exit.h"

namespace kesh::daemon {

namespace {

// The most bytes of one symbol table, or of its names, read; kesh's are
// well under this.
constexpr uint64_t kMaxTableBytes = 1u << 30;

// Reads n bytes at offset off of fd; false on an error or a short read.
bool ReadAt(int fd, uint64_t off, void* buf, size_t n) {
  char* p = static_cast<char*>(buf);
  while (n > 0) {
    const ssize_t got = ::pread(fd, p, n, static_cast<off_t>(off));
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) return false;
    p += got;
    off += static_cast<uint64_t>(got);
    n -= static_cast<size_t>(got);
  }
  return true;
}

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
  // Only the ELF header, the section headers, and each symbol table with its
  // names are read, not the whole file.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(PathError("open", path, errno));
  ScopeExit close_fd([fd] { ::close(fd); });
  struct stat st{};
  if (::fstat(fd, &st) != 0) return Fail(PathError("stat", path, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Code::kInvalidArgument, fmt::format("read {}: not a regular file", path));
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  auto bad = [&](std::string_view why) { return Fail(Code::kCorruption, fmt::format("{}: {}", path, why)); };
  Elf64_Ehdr eh;
  if (!ReadAt(fd, 0, &eh, sizeof eh) || std::memcmp(eh.e_ident, ELFMAG, SELFMAG) != 0 ||
      eh.e_ident[EI_CLASS] != ELFCLASS64)
    return bad("not a 64-bit ELF file");
  if (eh.e_shentsize != sizeof(Elf64_Shdr) || eh.e_shoff > size ||
      (size - eh.e_shoff) / sizeof(Elf64_Shdr) < eh.e_shnum)
    return bad("section headers out of the file");
  std::vector<Elf64_Shdr> sections(eh.e_shnum);
  if (!ReadAt(fd, eh.e_shoff, sections.data(), sections.size() * sizeof(Elf64_Shdr)))
    return bad("section headers out of the file");
  SymbolTable table;
  for (const Elf64_Shdr& sh : sections) {
    if (sh.sh_type != SHT_SYMTAB || sh.sh_entsize != sizeof(Elf64_Sym) || sh.sh_link >= sections.size())
      continue;
    const Elf64_Shdr& strtab = sections[sh.sh_link];
    if (sh.sh_offset > size || sh.sh_size > size - sh.sh_offset || strtab.sh_offset > size ||
        strtab.sh_size > size - strtab.sh_offset)
      return bad("symbol table out of the file");
    if (sh.sh_size > kMaxTableBytes || strtab.sh_size > kMaxTableBytes) return bad("symbol table too large");
    const size_t count = sh.sh_size / sizeof(Elf64_Sym);
    std::vector<Elf64_Sym> syms(count);
    std::string names(strtab.sh_size, '\0');
    if (!ReadAt(fd, sh.sh_offset, syms.data(), count * sizeof(Elf64_Sym)) ||
        !ReadAt(fd, strtab.sh_offset, names.data(), names.size()))
      return bad("symbol table out of the file");
    for (const Elf64_Sym& sym : syms) {
      if (ELF64_ST_TYPE(sym.st_info) != STT_FUNC || sym.st_value == 0 || sym.st_shndx == SHN_UNDEF ||
          sym.st_name >= names.size())
        continue;
      const char* name = names.data() + sym.st_name;
      const size_t max = names.size() - sym.st_name;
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
