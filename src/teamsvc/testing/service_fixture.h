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

// A service on a PostgreSQL cluster of the test's own, for tests that stop
// the server under it.
struct OnPrivateCluster {
  std::unique_ptr<sqldb::testing::PostgresCluster> cluster;
  kesh::testing::TempDir dir;
  std::unique_ptr<Service> svc;

  ::testing::AssertionResult Start() {
    auto c = sqldb::testing::PostgresCluster::StartPrivate();
    if (!c) return ::testing::AssertionFailure() << c.error().text();
    cluster = std::move(*c);
    Options o;
    o.forge = std::make_shared<FakeForge>();
    auto mailer = DirMailer::New(dir.Sub("mail"));
    if (!mailer) return ::testing::AssertionFailure() << mailer.error().text();
    o.mailer = std::move(*mailer);
    auto s = Service::Open(cluster->Dsn("postgres"), std::move(o));
    if (!s) return ::testing::AssertionFailure() << s.error().text();
    svc = std::move(*s);
    return ::testing::AssertionSuccess();
  }
};

}  // namespace kesh::teamsvc::testing
