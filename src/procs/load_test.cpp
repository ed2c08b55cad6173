/*
 * Checks the busy comparison, its skipped cases, the exact sentences and the meminfo parser on
 * fixed values, then reads the real machine once. CheckMac is given lambdas in place of the system
 * reader, so those results do not depend on the host's load.
 */
#include "procs/load.h"

#include <gtest/gtest.h>

namespace kesh::procs {
namespace {

// 64 bits wide, because 512 * kGiB is 2^39 and would overflow a 32-bit type.
constexpr uint64_t kGiB = uint64_t{1} << 30;

TEST(ProcsLoad, CheckMacComparesWithTheLine) {
  // On 8 cores this puts the load bound at 12.0. The rows meet the load bound exactly, miss both
  // bounds narrowly, meet the memory bound exactly, and fall below it with little load.
  const BusyLine line{.LoadPerCore = 1.5, .FreePct = 10};
  struct Case {
    double load;
    int64_t free;
    bool busy;
  } cases[] = {{12.0, 50, true}, {11.9, 11, false}, {11.9, 10, true}, {0.5, 9, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.load);
    const MacLoad reading{.Load1 = c.load, .Cores = 8, .FreePct = c.free};
    MacCheck got = CheckMac(line, [&]() -> Result<MacLoad> { return reading; });
    EXPECT_EQ(got.busy, c.busy);
    EXPECT_EQ(got.reading, reading);
    EXPECT_EQ(got.skipped, "");
  }
}

TEST(ProcsLoad, AnUnreadableLoadSkipsTheCheck) {
  MacCheck failed = CheckMac({1.5, 10}, []() -> Result<MacLoad> {
    return Fail(Code::kUnavailable, "getloadavg failed");
  });
  EXPECT_FALSE(failed.busy);
  EXPECT_EQ(failed.skipped,
            "Kesh could not read this machine's load (getloadavg failed), so it did not check whether "
            "the machine is busy.");
  // This line would make any reading busy, since the load bound is 0 and 1% free is under 100%.
  // Only the skip for 0 cores can leave busy false.
  MacCheck none = CheckMac({0, 100}, []() -> Result<MacLoad> {
    return MacLoad{.Load1 = 3, .Cores = 0, .FreePct = 1};
  });
  EXPECT_FALSE(none.busy);
  EXPECT_EQ(none.reading.Load1, 3);
  EXPECT_EQ(none.skipped,
            "Kesh could not read this machine's load (it reported 0 cores), so it did not check "
            "whether the machine is busy.");
}

TEST(ProcsLoad, BusyRefusalWords) {
  // One decimal is printed, so 12.04 reads as 12.0, the same as the line's 1.5 × 8.
  EXPECT_EQ(BusyRefusal({.Load1 = 12.04, .Cores = 8, .FreePct = 7}, {1.5, 10}),
            "The machine is busy: load 12.0 on 8 cores, 7% of memory free (the line: load 12.0, 10% "
            "free). Nothing was reserved; do not start a helper now.");
}

TEST(ProcsLoad, ProposalWordsTakeTheSmallerFrom1To16) {
  // In turn: 10 cores and 16 GiB both allow 2; 4 cores allow 1 although the memory allows 8; 32
  // and 64 are capped at 16; 0 and 0 are raised to 1.
  struct Case {
    int64_t cores;
    uint64_t mem;
    std::string want;
  } cases[] = {
      {10, 16 * kGiB,
       "2 — one worker for every 4 cores and every 8 GB of memory, the smaller, from 1 to 16: "
       "this machine has 10 cores and 16 GB."},
      {4, 64 * kGiB,
       "1 — one worker for every 4 cores and every 8 GB of memory, the smaller, from 1 to 16: "
       "this machine has 4 cores and 64 GB."},
      {128, 512 * kGiB,
       "16 — one worker for every 4 cores and every 8 GB of memory, the smaller, from 1 to 16: "
       "this machine has 128 cores and 512 GB."},
      {2, 4 * kGiB,
       "1 — one worker for every 4 cores and every 8 GB of memory, the smaller, from 1 to 16: "
       "this machine has 2 cores and 4 GB."},
  };
  for (const Case& c : cases) EXPECT_EQ(ProposalWords(c.cores, c.mem), c.want);
}

TEST(ProcsLoad, MemInfoTakesTotalAndAvailable) {
  // The MemFree line in between must be ignored, and kB counts as 1024 bytes.
  auto ok = ParseMemInfo("MemTotal:       16384 kB\nMemFree:  1 kB\nMemAvailable:    4096 kB\n");
  ASSERT_TRUE(ok) << ok.error().text();
  EXPECT_EQ(ok->total, 16384u * 1024);
  EXPECT_EQ(ok->available, 4096u * 1024);
  // MemTotal is checked first, so an empty text names it, and an unreadable number counts as a
  // missing line.
  struct Case {
    std::string text, err;
  } bad[] = {
      {"MemAvailable: 5 kB\n", "no MemTotal line"},
      {"MemTotal: 5 kB\n", "no MemAvailable line"},
      {"MemTotal: 0 kB\nMemAvailable: 0 kB\n", "MemTotal is 0"},
      {"MemTotal: x kB\nMemAvailable: 1 kB\n", "no MemTotal line"},
      {"", "no MemTotal line"},
  };
  for (const Case& c : bad) {
    auto r = ParseMemInfo(c.text);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().text(), c.err);
  }
}

TEST(ProcsLoad, ThisMachineReads) {
  auto load = ReadMacLoad();
  ASSERT_TRUE(load) << load.error().text();
  // The host's values are unknown, so only their ranges can be checked.
  EXPECT_GT(load->Cores, 0);
  EXPECT_GE(load->Load1, 0);
  EXPECT_GE(load->FreePct, 0);
  EXPECT_LE(load->FreePct, 100);
  auto size = ReadMacSize();
  ASSERT_TRUE(size) << size.error().text();
  // Both readers count online processors, so the numbers agree unless one goes on or off line
  // between the calls.
  EXPECT_EQ(size->Cores, load->Cores);
  EXPECT_GT(size->MemoryBytes, 0u);
}

}  // namespace
}  // namespace kesh::procs
