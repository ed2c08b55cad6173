/*
 * Reads the machine number out of a file's ELF header and compares it with the one chosen at
 * compile time for this program.
 */
#include "platform/exec_format.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace kesh::platform {

std::optional<uint16_t> ELFMachine(const std::string& path) {
  // Non-blocking, so a FIFO planted at the path cannot hang the read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return std::nullopt;
  unsigned char head[20];
  ssize_t n = -1;
  struct stat st {};
  // Pipes, devices and folders are turned away before a read; n then stays -1 and fails the length
  // check.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) n = ::pread(fd, head, sizeof head, 0);
  ::close(fd);
  if (n != static_cast<ssize_t>(sizeof head)) return std::nullopt;
  if (head[0] != 0x7f || head[1] != 'E' || head[2] != 'L' || head[3] != 'F') return std::nullopt;
  // e_machine sits at byte 18 in both classes, in the file's byte order.
  if (head[EI_DATA] == ELFDATA2MSB) return static_cast<uint16_t>(head[18] << 8 | head[19]);
  // Bytes 18 and 19 holding 62 and 0 give 0 << 8 | 62 = 62, EM_X86_64.
  if (head[EI_DATA] == ELFDATA2LSB) return static_cast<uint16_t>(head[19] << 8 | head[18]);
  return std::nullopt;
}

uint16_t ThisELFMachine() {
#if defined(__x86_64__)
  return EM_X86_64;
#elif defined(__aarch64__)
  return EM_AARCH64;
#elif defined(__i386__)
  return EM_386;
#elif defined(__arm__)
  return EM_ARM;
#elif defined(__riscv)
  return EM_RISCV;
#elif defined(__powerpc64__)
  return EM_PPC64;
#elif defined(__s390x__)
  return EM_S390;
#else
  return EM_NONE;
#endif
}

bool BuiltForOtherProcessor(const std::string& path) {
  const std::optional<uint16_t> m = ELFMachine(path);
  // A file without a readable ELF header gives false, so false does not mean that the file can run
  // here.
  return m && *m != ThisELFMachine();
}

}  // namespace kesh::platform
