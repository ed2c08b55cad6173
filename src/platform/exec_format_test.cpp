/*
 * Writes made-up ELF headers and other content to a temporary folder and checks which of them
 * count as built for another processor. The running program itself serves as the real example.
 */
#include "platform/exec_format.h"

#include <elf.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace kesh::platform {
namespace {

// The first 20 bytes of an ELF header for machine, in the given byte order.
std::string ELFHead(uint16_t machine, bool big_endian) {
  // The zero fill makes the header longer than the 20 bytes ELFMachine insists on.
  std::string h(64, '\0');
  h[0] = 0x7f, h[1] = 'E', h[2] = 'L', h[3] = 'F';
  h[EI_CLASS] = ELFCLASS64;
  h[EI_DATA] = big_endian ? ELFDATA2MSB : ELFDATA2LSB;
  h[EI_VERSION] = EV_CURRENT;
  // EM_S390 is 22: big-endian puts 0 at byte 18 and 22 at byte 19, little-endian the reverse.
  h[big_endian ? 19 : 18] = static_cast<char>(machine & 0xff);
  h[big_endian ? 18 : 19] = static_cast<char>(machine >> 8);
  return h;
}

TEST(ExecFormat, TellsAForeignELFFromThisMachinesAndFromNonPrograms) {
  testing::TempDir dir;
  // Picks a machine that differs from this one wherever the test is built.
  const uint16_t other = ThisELFMachine() == EM_AARCH64 ? EM_X86_64 : EM_AARCH64;
  struct Case {
    const char* name;
    std::string content;
    bool foreign;
  };
  const Case cases[] = {
      {"foreign, little-endian", ELFHead(other, false), true},
      {"foreign, big-endian", ELFHead(EM_S390, true), ThisELFMachine() != EM_S390},
      {"this machine", ELFHead(ThisELFMachine(), false), false},
      {"text file", "echo hi\n", false},
      {"short ELF", std::string("\x7f" "ELF", 4), false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir.Sub("prog");
    testing::WriteFile(path, c.content);
    EXPECT_EQ(BuiltForOtherProcessor(path), c.foreign);
  }
  EXPECT_FALSE(BuiltForOtherProcessor(dir.Sub("missing")));
  EXPECT_FALSE(BuiltForOtherProcessor(dir.path()));
  const std::string fifo = dir.Sub("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the FIFO, so a blocking open would wait here for good.
  EXPECT_FALSE(BuiltForOtherProcessor(fifo));
}

TEST(ExecFormat, ThisProgramIsBuiltForThisMachine) {
  EXPECT_EQ(ELFMachine("/proc/self/exe"), ThisELFMachine());
}

}  // namespace
}  // namespace kesh::platform
