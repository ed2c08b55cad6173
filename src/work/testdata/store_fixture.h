#pragma once
// The fixture most of the work store's tests start from: a store over a real
// work.db in a temp folder, a clock the test moves, and one pooled
// connection for planting and reading rows.

#include <gtest/gtest.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "store/db.h"
#include "store/pool.h"
#include "testing/temp_dir.h"
#include "work/store.h"

namespace kesh::work::testdata {

// The refusal's sentence, or what went wrong instead.
inline std::string RefusalSentence(const Error& e) {
  const Refusal* r = AsRefusal(e);
  return r ? r->sentence : "not a refusal: " + e.text();
}

class StoreFixture : public ::testing::Test {
 public:
  explicit StoreFixture(Time start) : now(start) {}

  void SetUp() override { Reopen(); }
  // Opens the store afresh over the same file, giving the connection back
  // first.
  void Reopen() {
    lease.reset();
    store.reset();
    Options o;
    o.Now = [this] { return now; };
    Configure(o);
    auto s = SQLite::Open(dir.Sub("work.db"), std::move(o));
    ASSERT_TRUE(s) << s.error().text();
    store = std::move(*s);
  }
  // A fixture's own options beside the clock.
  virtual void Configure(Options&) {}

  // The connection, leased on first use; a test gives it back
  // (lease.reset()) before it calls a verb.
  store::Db& db() {
    if (!lease) {
      auto c = store->core().conn();
      EXPECT_TRUE(c);
      lease.emplace(std::move(*c));
    }
    return **lease;
  }
  void Run(const std::string& sql) {
    auto r = db().Exec(sql);
    ASSERT_TRUE(r) << sql << ": " << r.error().text();
  }
  int64_t Count(const std::string& sql) {
    auto n = db().QueryInt64(sql);
    EXPECT_TRUE(n) << sql << ": " << (n ? "" : n.error().text());
    return n ? *n : -1;
  }
  // A task for builder in repository filed through Create by "ses_filer"
  // under key (its title ends with the key); its id, or "" on failure.
  std::string FileFor(const std::string& key, const std::string& repository,
                      const std::vector<std::string>& blockedBy = {}) {
    lease.reset();
    Draft d;
    d.Title = "Tidy the build " + key;
    d.Summary = "Builds will be quicker to read.";
    d.Assignment = "builder";
    d.Repository = repository;
    d.BySession = "ses_filer";
    d.IdempotencyKey = key;
    d.BlockedBy = blockedBy;
    auto t = store->Create(Context::Background(), d);
    EXPECT_TRUE(t) << t.error().text();
    return t ? t->ID : "";
  }

  kesh::testing::TempDir dir;
  Time now;
  std::unique_ptr<SQLite> store;
  std::optional<store::Pool::Lease> lease;
};

}  // namespace kesh::work::testdata
