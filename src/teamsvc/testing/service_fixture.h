#pragma once
// A Service on a fresh database of the test's dialect, with an in-memory
// fake forge, a folder mailer and a clock the test moves; for suites that
// run once per dialect.

#include <memory>

#include <gtest/gtest.h>

#include "sqldb/testing/test_database.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/mailers.h"
#include "teamsvc/service.h"
#include "teamsvc/testing/parity.h"

namespace kesh::teamsvc::testing {

class ServiceTest : public ::testing::TestWithParam<sqldb::Dialect> {
 protected:
  void SetUp() override {
    auto t = sqldb::testing::TestDatabase::Make(GetParam());
    ASSERT_TRUE(t) << t.error().text();
    db_ = std::move(*t);
    ASSERT_TRUE(OpenService());
  }
  // (Re)opens the service on the test's database.
  ::testing::AssertionResult OpenService() {
    svc_.reset();
    Options o;
    o.forge = forge_;
    auto mailer = DirMailer::New(db_->dir().Sub("mail"));
    if (!mailer) return ::testing::AssertionFailure() << mailer.error().text();
    o.mailer = std::move(*mailer);
    o.now = clock_.Fn();
    auto svc = Service::Open(db_->address(), std::move(o));
    if (!svc) return ::testing::AssertionFailure() << svc.error().text();
    svc_ = std::move(*svc);
    return ::testing::AssertionSuccess();
  }

  Context ctx_;
  StepClock clock_{FromUnix(1767323045)};
  std::shared_ptr<FakeForge> forge_ = std::make_shared<FakeForge>();
  std::unique_ptr<sqldb::testing::TestDatabase> db_;
  std::unique_ptr<Service> svc_;
};

}  // namespace kesh::teamsvc::testing
