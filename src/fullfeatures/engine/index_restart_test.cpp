/*
 * Checks that the transcript index outlives an engine: one engine scans a directory tree and is
 * closed, and a second one on the same state directory must find the files already known. Scan is
 * the shared driver; it polls the tree, skips files the index holds as fresh, and reads and
 * flushes the rest. The journal sequence serves as the witness for whether a flush wrote
 * something.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "engine/engine.h"
#include "daemon/testing/engine_features.h"
#include "registry/store.h"
#include "testing/temp_dir.h"
#include "txindex/store.h"
#include "txpoll/read.h"
#include "txpoll/tree.h"

namespace kesh::engine {
namespace {

using kesh::testing::TempDir;
using kesh::testing::WriteFile;

class IndexRestart : public ::testing::Test {
 protected:
  IndexRestart() : state_(dir_.Sub("state")), tree_(dir_.Sub("projects")) {}

  std::unique_ptr<Engine> New() {
    config::Config c;
    c.StateDir = state_;
    c.Index = state_ + "/index.gob";
    c.Prices = state_ + "/prices.toml";
    EngineOptions o;
    o.notice = [this](std::string_view line) { notices_.emplace_back(line); };
    return Engine::New(c, WithFeatures(std::move(o)));
  }

  // One scan of the tree as the transcript scan reads it: each due file
  // that the index does not hold as fresh is read from its offset, then the
  // index is flushed. The files read, and the lines they gave.
  std::vector<std::string> Scan(Engine& e, int* lines) {
    // Built anew on every call, so no memory of an earlier poll carries over and the index alone
    // decides what is skipped.
    txpoll::Tree tree(tree_, [](std::string_view p) { return p.ends_with(".jsonl"); }, kHour,
                      Duration::zero());
    txpoll::Poll poll = tree.Poll(Now());
    std::vector<std::string> read;
    for (const txpoll::Seen& s : poll.Due) {
      if (txpoll::Fresh(e.Index().Get(s.Path).get(), s.Ino, s.Size, s.Mod)) continue;
      read.push_back(s.Path);
      e.Index().Update(s.Path, [&](txindex::FileState& st) {
        txpoll::ReadResult r = txpoll::Read(st, [&](std::string_view) { ++*lines; });
        EXPECT_TRUE(r.status) << r.status.error().text();
        st.Samples.push_back({"claude", "opus", "s-" + s.Path, Now(), 1, 1, 0, 0});
      });
    }
    EXPECT_TRUE(e.Index().Flush());
    return read;
  }
  int64_t LastSeq(Engine& e) {
    auto seq = e.Reg()->LastJournalSeq();
    EXPECT_TRUE(seq) << seq.error().text();
    return seq ? *seq : -1;
  }

  // Must stay ahead of state_ and tree_, whose initializers call dir_.Sub.
  TempDir dir_;
  std::string state_, tree_;
  std::vector<std::string> notices_;
};

TEST_F(IndexRestart, AnUnchangedTreeIsNotReadAgainAfterARestart) {
  const std::string a = tree_ + "/p/a.jsonl", b = tree_ + "/p/b.jsonl";
  WriteFile(a, "{\"n\":1}\n{\"n\":2}\n");
  WriteFile(b, "{\"n\":3}\n");
  {
    auto e = New();
    int lines = 0;
    EXPECT_EQ(Scan(*e, &lines), (std::vector<std::string>{a, b}));
    EXPECT_EQ(lines, 3);
    EXPECT_TRUE(e->Close());
  }
  auto e = New();
  EXPECT_TRUE(notices_.empty()) << notices_[0];
  EXPECT_EQ(e->Index().Len(), 2u);
  // Scan adds one sample per file read, not per line, so two lines still give 1.
  EXPECT_EQ(e->Index().Get(a)->Samples.size(), 1u);
  // Taken after the restart, so rows written while opening do not count.
  const int64_t seq = LastSeq(*e);
  int lines = 0;
  EXPECT_TRUE(Scan(*e, &lines).empty());
  EXPECT_EQ(lines, 0);
  EXPECT_EQ(LastSeq(*e), seq);

  {
    std::ofstream out(b, std::ios::app);
    out << "{\"n\":4}\n";
  }
  // Reading resumes at the stored offset: b now has two lines, but lines goes from 0 to 1.
  EXPECT_EQ(Scan(*e, &lines), std::vector<std::string>{b});
  EXPECT_EQ(lines, 1);
  EXPECT_EQ(LastSeq(*e), seq + 1);
  EXPECT_TRUE(e->Close());
}

}  // namespace
}  // namespace kesh::engine
