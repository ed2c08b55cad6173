#pragma once
// The fixture of the store's tests: a state folder in a temporary folder,
// handles over it that run on a fake clock with their notices captured, and
// a raw connection to the file as another process would hold it.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "registry/store.h"
#include "store/db.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::registry::testutil {

class StoreTest : public ::testing::Test {
 protected:
  explicit StoreTest(const std::string& sub, Time start = testing::FakeClock::DefaultStart())
      : state_(tmp_.Sub(sub)), clock_(start) {}

  std::unique_ptr<Registry> Open(bool reader = false) {
    RegistryOptions o;
    o.clock = &clock_;
    o.notice = [this](std::string_view line) { notices_.emplace_back(line); };
    o.families = families_;
    return reader ? Registry::NewReader(state_, std::move(o)) : Registry::New(state_, std::move(o));
  }

  std::unique_ptr<store::Db> Raw() {
    auto db = store::Db::Open(state_ + "/registry.db", store::StoreOptions());
    EXPECT_TRUE(db) << db.error().text();
    return db ? std::move(*db) : nullptr;
  }

  testing::TempDir tmp_;
  std::string state_;
  testing::FakeClock clock_;
  std::vector<std::string> notices_;
  // The families' tables every handle Open makes hands in.
  std::vector<FamilySchema> families_;
};

}  // namespace kesh::registry::testutil
