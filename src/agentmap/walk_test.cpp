/*
 * Tests the walk from its small helpers up to whole checkouts in a temporary folder. The helper
 * tests call the functions directly with text or a hand-made stat record. The fixture's tests
 * write a checkout, run the walk and compare what it returns, such as the files, the missing
 * references, the bound text and the stat keys. Two of them use the hook before the open to swap
 * in links between the check and the read.
 */
#include "agentmap/walk.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <string>
#include <vector>

#include "base/hash.h"
#include "charterblock/charterblock.h"
#include "testing/temp_dir.h"

namespace kesh::agentmap {
namespace {

namespace stdfs = std::filesystem;
using testing::WriteFile;

std::vector<std::string> PathsOf(const std::vector<File>& files) {
  std::vector<std::string> out;
  for (const File& f : files) out.push_back(f.Path);
  return out;
}

// The pointer goes into c.Files, so it lasts only as long as the closure; set-aside files are not
// searched.
const File* Find(const Closure& c, std::string_view p) {
  for (const File& f : c.Files) {
    if (f.Path == p) return &f;
  }
  return nullptr;
}

RosterEntry Agent(std::string name, std::string charter) {
  RosterEntry e;
  e.ID = name;
  e.Name = name;
  e.Charter = std::move(charter);
  return e;
}

TEST(WalkHelpers, ReferencesInText) {
  // Bare names count only as link targets, so the first two cases want nothing, and repeated
  // references stay repeated.
  struct Case {
    std::string text;
    std::vector<std::string> want;
  } cases[] = {
      {"README.md says hello", {}},
      {"see README.md in prose", {}},
      {"docs/a.md at the start", {"docs/a.md"}},
      {"[x](README.md)", {"README.md"}},
      {"read ./README.md", {"./README.md"}},
      {"read docs/README.md and `cfg/a.toml`", {"docs/README.md", "cfg/a.toml"}},
      {"my\\ docs/esc.md", {}},
      {"skip docs/.../e.md", {}},
      {"keep ../up.md", {"../up.md"}},
      {"not docs/x.mdx nor docs/y.markdown", {}},
      {"twice docs/a.yml docs/a.yml", {"docs/a.yml", "docs/a.yml"}},
      {"\"q/a.txt\" 'q/b.yaml'", {"q/a.txt", "q/b.yaml"}},
  };
  for (const Case& c : cases) EXPECT_EQ(referencesIn(c.text), c.want) << c.text;
}

TEST(WalkHelpers, EllipsisCandidatesAndSayings) {
  EXPECT_TRUE(hasEllipsis("a/.../b.md"));
  EXPECT_TRUE(hasEllipsis("..../b.md"));
  EXPECT_FALSE(hasEllipsis("../b.md"));
  EXPECT_FALSE(hasEllipsis("a/...b.md"));

  using V = std::vector<std::string>;
  EXPECT_EQ(candidates("agents", "docs/review.md"), (V{"agents/docs/review.md", "docs/review.md"}));
  EXPECT_EQ(candidates("docs/agents", "x.md"), (V{"docs/agents/x.md", "docs/x.md", "x.md"}));
  EXPECT_EQ(candidates("", "./a/b.md"), (V{"a/b.md"}));
  EXPECT_EQ(candidates(".", "a.md"), (V{"a.md"}));
  // From agents, ../x.md cleans to x.md at the top; the raw form is still listed last and left for
  // under() to refuse.
  EXPECT_EQ(candidates("agents", "../x.md"), (V{"x.md", "../x.md"}));

  EXPECT_EQ(bytesSaid(65536), "64 KiB");
  EXPECT_EQ(bytesSaid(4 << 20), "4 MiB");
  // 3 << 19 is one and a half MiB, so it is said in KiB; 1000 bytes round down to zero.
  EXPECT_EQ(bytesSaid(3 << 19), "1536 KiB");
  EXPECT_EQ(bytesSaid(1000), "0 KiB");

  struct stat st {};
  st.st_size = 42;
  st.st_mtim.tv_sec = 1700000000;
  // Trailing zeros of the fraction are dropped, so 120000000 ns prints as .12 and zero prints no
  // fraction.
  st.st_mtim.tv_nsec = 120000000;
  EXPECT_EQ(statKey(st), "2023-11-14T22:13:20.12Z:42");
  st.st_mtim.tv_nsec = 0;
  EXPECT_EQ(statKey(st), "2023-11-14T22:13:20Z:42");
  st.st_mtim.tv_nsec = 1;
  EXPECT_EQ(statKey(st), "2023-11-14T22:13:20.000000001Z:42");
}

TEST(Walk, BlankAndAbsentCheckoutsFail) {
  Result<Collected> blank = collect("  ", {});
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().text(), "no checkout path for this repository");
  testing::TempDir tmp;
  const std::string gone = tmp.Sub("nowhere");
  Result<Collected> absent = collect(gone, {});
  ASSERT_FALSE(absent);
  EXPECT_EQ(absent.error().text(), "the checkout is not there: " + gone);
}

class WalkCheckout : public ::testing::Test {
 protected:
  void SetUp() override {
    // The checkout sits in a subfolder, which leaves room beside it for files that must count as
    // outside.
    root_ = tmp_.Sub("repo");
    stdfs::create_directories(root_);
  }
  void Put(const std::string& rel, const std::string& text) { WriteFile(root_ + "/" + rel, text); }

  testing::TempDir tmp_;
  std::string root_;
};

TEST_F(WalkCheckout, FollowsOneHopInsideTheCheckout) {
  Put(".kesh/agent.toml", "# see docs/decl.md and docs/pipe.md\n");
  Put("agents/r.md",
      "Read docs/review.md first.\n"
      "Also docs/shared.md, docs/gone.md and ../gone.md.\n"
      "See README.md in prose, and [x](README.md).\n"
      "Not my\\ docs/esc.md nor docs/.../dots.md.\n"
      "Out docs/outlink.md.\n");
  Put("w.md", "Use ./README.md, ./hostlink.md, docs/shared.md and docs/tpl.md.\n");
  Put("agents/t.md", "A template naming docs/deep.md.\n");
  // Found beside the charter before docs/review.md at the top. Being at hop 1, it is read but its
  // docs/second.md is not followed.
  Put("agents/docs/review.md", "Then docs/second.md.\n");
  Put("docs/review.md", "the top one\n");
  Put("docs/shared.md", "shared\n");
  Put("docs/decl.md", "decl\n");
  Put("docs/esc.md", "escaped\n");
  Put("docs/dots.md", "dots\n");
  Put("docs/second.md", "second hop\n");
  Put("docs/deep.md", "deep\n");
  Put("docs/tpl.md", "tpl\n");
  Put("README.md", "readme\n");
  stdfs::create_symlink("/etc/hostname", root_ + "/hostlink.md");
  stdfs::create_symlink("/etc/hostname", root_ + "/docs/outlink.md");
  // A pipe opens without blocking but is not a regular file: the reference is neither read nor
  // listed as missing, and docs/pipe.md gets no key.
  ASSERT_EQ(::mkfifo((root_ + "/docs/pipe.md").c_str(), 0600), 0);
  Corrections doc;
  // Marked as a template, agents/t.md is read but set aside, so the docs/deep.md it names is not
  // followed.
  doc.SetTemplate("agents/t.md", "owner", Time{});
  ASSERT_TRUE(SaveCorrections(root_, doc));

  Result<Collected> got =
      collect(root_, {Agent("r", "agents/r.md"), Agent("w", "w.md"), Agent("t", "agents/t.md")});
  ASSERT_TRUE(got) << got.error().text();
  const Closure& c = got->closure;
  EXPECT_EQ(c.Root, root_);
  EXPECT_EQ(PathsOf(c.Files),
            (std::vector<std::string>{".kesh/agent.toml", "README.md", "agents/docs/review.md",
                                      "agents/r.md", "docs/decl.md", "docs/shared.md",
                                      "docs/tpl.md", "w.md"}));
  EXPECT_EQ(PathsOf(c.SetAside), std::vector<std::string>{"agents/t.md"});
  EXPECT_TRUE(c.SetAside[0].NamedBy.empty());
  EXPECT_EQ(c.SourcesRead(), 9);
  // The link outside is refused; beside agents/ it was looked for and absent.
  EXPECT_EQ(c.Missing, (std::vector<std::string>{"docs/gone.md", "docs/outlink.md"}));
  EXPECT_EQ(c.Bounded, "");
  EXPECT_EQ(c.CorrectionsError, "");
  ASSERT_TRUE(c.Corrections);

  // Both files name it from different folders, so two queue items lead to one file and their
  // referrers are merged.
  EXPECT_EQ(Find(c, "docs/shared.md")->NamedBy, (std::vector<std::string>{"agents/r.md", "w.md"}));
  EXPECT_EQ(Find(c, "README.md")->NamedBy, (std::vector<std::string>{"agents/r.md", "w.md"}));
  EXPECT_EQ(Find(c, "docs/decl.md")->NamedBy, std::vector<std::string>{".kesh/agent.toml"});
  EXPECT_TRUE(Find(c, "agents/r.md")->NamedBy.empty());
  EXPECT_TRUE(Find(c, "agents/r.md")->Charter);
  EXPECT_EQ(Find(c, "agents/r.md")->Hop, 0);
  EXPECT_EQ(Find(c, "docs/shared.md")->Hop, 1);
  EXPECT_EQ(Find(c, "docs/shared.md")->SHA, "sha256:" + Sha256Hex("shared\n"));

  const StatKeys& keys = got->keys;
  EXPECT_NE(keys.at(".kesh/map-corrections.json"), "");
  // Looking beside the charter leaves a key for each absent candidate, so a file created there
  // later can be noticed.
  EXPECT_EQ(keys.at("agents/docs/gone.md"), "");
  EXPECT_EQ(keys.at("docs/gone.md"), "");
  EXPECT_NE(keys.at("docs/shared.md"), "");
  EXPECT_FALSE(keys.contains("docs/pipe.md"));
  EXPECT_FALSE(keys.contains("hostlink.md"));
  EXPECT_FALSE(keys.contains("docs/second.md"));
}

TEST_F(WalkCheckout, ZeroAgentsStillReadTheDeclarations) {
  // The quote before the path is one of the delimiters, so a TOML value is found like prose.
  Put(".kesh/agent.toml", "notes = \"docs/a.md\"\n");
  Put("docs/a.md", "a\n");
  Result<Collected> got = collect(root_, {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_EQ(PathsOf(got->closure.Files),
            (std::vector<std::string>{".kesh/agent.toml", "docs/a.md"}));
  EXPECT_EQ(got->closure.CorrectionsError, "");
  EXPECT_EQ(got->keys.at(".kesh/map-corrections.json"), "");
}

TEST_F(WalkCheckout, BrokenCorrectionsOnlySetTheError) {
  Put(".kesh/agent.toml", "docs/a.md\n");
  // The walk goes on without corrections; only the error text tells that the file could not be
  // loaded.
  Put(".kesh/map-corrections.json", "{not json");
  Put("docs/a.md", "a\n");
  Result<Collected> got = collect(root_, {});
  ASSERT_TRUE(got) << got.error().text();
  EXPECT_NE(got->closure.CorrectionsError, "");
  EXPECT_FALSE(got->closure.Corrections);
  EXPECT_EQ(got->closure.Files.size(), 2u);
}

TEST_F(WalkCheckout, CharterLosesItsContractBlockBeforeTheCut) {
  Put("agents/a.md", "Intro\n<!-- kesh:contract:begin -->\nsecret\n<!-- kesh:contract:end -->\nOutro\n");
  Result<Collected> got = collect(root_, {Agent("a", "agents/a.md")});
  ASSERT_TRUE(got);
  const File* f = Find(got->closure, "agents/a.md");
  ASSERT_NE(f, nullptr);
  // The expected text comes from Strip itself, so this checks that the walk applies it, and the
  // next line that the hash covers the result.
  EXPECT_EQ(f->Text, charterblock::Strip(testing::ReadFile(root_ + "/agents/a.md")));
  EXPECT_EQ(f->SHA, "sha256:" + Sha256Hex(f->Text));
}

// Each line is 13 bytes for a one-letter stem, and the padding makes name order equal number order
// up to 999.
std::string Refs(int n, std::string_view stem) {
  std::string out;
  char name[64];
  for (int i = 0; i < n; ++i) {
    std::snprintf(name, sizeof name, "docs/%s%03d.md\n", std::string(stem).c_str(), i);
    out += name;
  }
  return out;
}

TEST_F(WalkCheckout, Bounds) {
  // The declarations file counts as a read: 128 files are it and 127 others. In the bytes case its
  // 910 bytes and 64 files of 65536 reach 4195214, past 4194304, so 65 are read. In the last case
  // three files of exactly 65536 bytes are not cut.
  struct Case {
    std::string name;
    int files;       // referenced files written
    size_t size;     // bytes of each
    int missing;     // references to nothing
    std::string bounded;
    size_t read;
    size_t missed;
  } cases[] = {
      {"files", 130, 8, 0, "the closure stopped at 128 files", 128, 0},
      {"bytes", 70, 65536, 0, "the closure stopped at 4 MiB of instructions", 65, 0},
      {"missing", 0, 0, 130, "the closure stopped at 128 missing references", 1, 128},
      {"none", 3, 65536, 2, "", 4, 2},
  };
  for (const Case& c : cases) {
    testing::TempDir tmp;
    const std::string root = tmp.path();
    WriteFile(root + "/.kesh/agent.toml", Refs(c.files, "f") + Refs(c.missing, "m"));
    char name[64];
    for (int i = 0; i < c.files; ++i) {
      std::snprintf(name, sizeof name, "/docs/f%03d.md", i);
      WriteFile(root + name, std::string(c.size, 'x'));
    }
    Result<Collected> got = collect(root, {});
    ASSERT_TRUE(got) << c.name;
    EXPECT_EQ(got->closure.Bounded, c.bounded) << c.name;
    EXPECT_EQ(got->closure.Files.size(), c.read) << c.name;
    EXPECT_EQ(got->closure.Missing.size(), c.missed) << c.name;
  }
}

TEST_F(WalkCheckout, LongFileIsCutAndOnlyTheFirstNamed) {
  std::string big(70000, 'b');
  // The marks every 97 bytes make a shifted or repeated stretch show up in the comparison.
  for (size_t i = 0; i < big.size(); i += 97) big[i] = char('a' + i % 26);
  Put(".kesh/agent.toml", "docs/big.md docs/big2.md\n");
  Put("docs/big.md", big);
  Put("docs/big2.md", big);
  Result<Collected> got = collect(root_, {});
  ASSERT_TRUE(got);
  const File* f = Find(got->closure, "docs/big.md");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Text, big.substr(0, 65536));
  EXPECT_EQ(f->SHA, "sha256:" + Sha256Hex(big.substr(0, 65536)));
  // Both files are cut, but docs/big.md is queued first and later cuts leave the text alone.
  EXPECT_EQ(got->closure.Bounded, "docs/big.md was read to 64 KiB");
}

// The path passes under() as a plain file and becomes a link just before the open, which
// O_NOFOLLOW then refuses with ELOOP.
TEST_F(WalkCheckout, LinkSwappedInBeforeTheOpenIsNotRead) {
  WriteFile(tmp_.Sub("outside/secret.md"), "secret\n");
  Put(".kesh/agent.toml", "\n");
  Put("a.md", "docs/x.md\n");
  Put("docs/x.md", "inside\n");
  const std::string target = root_ + "/docs/x.md";
  int swaps = 0;
  Result<Collected> got = collectTo(root_, {Agent("a", "a.md")}, walkBounds{},
                                    [&](const std::string& p) {
    // The hook gets resolved paths, so this matches only while the temporary folder's own path
    // holds no links.
    if (p != target) return;
    ++swaps;
    stdfs::remove(p);
    stdfs::create_symlink(tmp_.Sub("outside/secret.md"), p);
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(swaps, 1);
  EXPECT_EQ(PathsOf(got->closure.Files), (std::vector<std::string>{".kesh/agent.toml", "a.md"}));
  EXPECT_TRUE(got->closure.Missing.empty());
  EXPECT_FALSE(got->keys.contains("docs/x.md"));
}

// Here the last part is a plain file and only its folder becomes a link, so the open succeeds and
// the check on the descriptor refuses it.
TEST_F(WalkCheckout, FolderSwappedForAnOutsideLinkIsNotRead) {
  WriteFile(tmp_.Sub("outside/x.md"), "secret\n");
  Put(".kesh/agent.toml", "\n");
  Put("a.md", "docs/x.md\n");
  Put("docs/x.md", "inside\n");
  const std::string target = root_ + "/docs/x.md";
  Result<Collected> got = collectTo(root_, {Agent("a", "a.md")}, walkBounds{},
                                    [&](const std::string& p) {
    if (p != target) return;
    stdfs::remove_all(root_ + "/docs");
    stdfs::create_directory_symlink(tmp_.Sub("outside"), root_ + "/docs");
  });
  ASSERT_TRUE(got);
  EXPECT_EQ(PathsOf(got->closure.Files), (std::vector<std::string>{".kesh/agent.toml", "a.md"}));
  EXPECT_TRUE(got->closure.Missing.empty());
  EXPECT_FALSE(got->keys.contains("docs/x.md"));
}

TEST_F(WalkCheckout, SparseHugeFileReadsOnly64KiB) {
  Put(".kesh/agent.toml", "docs/huge.md\n");
  const std::string p = root_ + "/docs/huge.md";
  WriteFile(p, "start\n");
  // Extends the file to 3 GiB without writing the data; off_t comes before the shift because int
  // could not hold the result.
  ASSERT_EQ(::truncate(p.c_str(), off_t(3) << 30), 0);
  struct rusage before {};
  ::getrusage(RUSAGE_SELF, &before);
  Result<Collected> got = collect(root_, {});
  struct rusage after {};
  ::getrusage(RUSAGE_SELF, &after);
  ASSERT_TRUE(got);
  const File* f = Find(got->closure, "docs/huge.md");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->Text.size(), 65536u);
  EXPECT_EQ(got->closure.Bounded, "docs/huge.md was read to 64 KiB");
  // ru_maxrss is a peak, so growth below 50 MiB shows that the buffer follows the limit and not
  // the file size.
  EXPECT_LT(after.ru_maxrss - before.ru_maxrss, 50 * 1024);  // KiB
}

}  // namespace
}  // namespace kesh::agentmap
