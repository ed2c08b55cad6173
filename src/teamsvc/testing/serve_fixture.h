#pragma once
// A test of the real `kesh team serve` on each database: the child started
// over the test's database with the fake forge's file and the folder
// mailer, one call at a time, and sign-in through the real routes with the
// forge confirming as the person named.
//
// ServeParts holds the pieces for a fixture of any kind (one that picks its
// own database); ServeFixture is the one run over a dialect parameter.

#include <signal.h>

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/json_record.h"
#include "http/client.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/proxy.h"
#include "teamsvc/testing/serve_child.h"
#include "teamsvc/views.h"
#include "testing/fake_clock.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc::testing {

class ServeParts {
 protected:
  // Makes the test's database; before Start.
  void OpenDatabase(sqldb::Dialect dialect) {
    auto t = sqldb::testing::TestDatabase::Make(dialect);
    ASSERT_TRUE(t) << t.error().text();
    db_ = std::move(*t);
  }
  // Starts the service on addr (a port of its own by default); extra goes
  // after the common flags, env beside the child's home. A second Start
  // replaces the child.
  void Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {},
             const std::string& addr = "127.0.0.1:0") {
    std::vector<std::string> args = {"--db",       db_->address(), "--forge-file", dir_.Sub("perms.json"),
                                     "--mail-dir", Mail(),         "--addr",       addr};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = ServeChild::Start(KESH_BINARY, args, ChildEnv(dir_.path(), std::move(env)));
    ASSERT_TRUE(c) << c.error().text();
    child_ = std::move(*c);
  }
  // Stops a running service as its owner would.
  void StopService() {
    if (child_) child_->Stop(SIGTERM);
  }
  // A recording proxy in front of the service; null (and a failure) when
  // it cannot start.
  std::unique_ptr<Proxy> ProxyToService() {
    Result<std::unique_ptr<Proxy>> p = Proxy::Start(child_->url());
    EXPECT_TRUE(p) << p.error().text();
    return p ? std::move(*p) : nullptr;
  }
  std::string Mail() const { return dir_.Sub("mail"); }
  void WriteForge(const std::string& who) {
    data_.device_flow.auto_confirm_as = who;
    kesh::testing::WriteFile(dir_.Sub("perms.json"), json::Encode(data_).value());
  }
  http::ClientReply Call(const std::string& method, const std::string& target, const std::string& key = "",
                         const std::string& body = "", const std::string& idem = "") {
    Result<http::ClientReply> got = CallServe(*child_, method, target, key, body, idem);
    EXPECT_TRUE(got) << got.error().text();
    return got ? *got : http::ClientReply{};
  }
  FinishLoginReply SignInAs(const std::string& who) {
    WriteForge(who);
    Result<LoginStart> s = json::Decode<LoginStart>(Call("POST", "/v1/login").body);
    EXPECT_TRUE(s);
    if (!s) return {};
    Result<FinishLoginReply> f = json::Decode<FinishLoginReply>(
        Call("POST", "/v1/login:finish", "", json::Encode(FinishLoginReq{s->login_id, "", "", ""}).value()).body);
    EXPECT_TRUE(f && f->state == "confirmed");
    return f ? *f : FinishLoginReply{};
  }
  std::string SignIn(const std::string& who) { return SignInAs(who).key; }

  FakeData data_;
  kesh::testing::TempDir dir_;
  std::unique_ptr<sqldb::testing::TestDatabase> db_;
  std::unique_ptr<ServeChild> child_;
};

class ServeFixture : public ::testing::TestWithParam<sqldb::Dialect>, public ServeParts {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(OpenDatabase(GetParam())); }
  void TearDown() override { StopService(); }
};

// Runs flow, a machine's own sign-in that waits on clock between its polls,
// on a thread of its own, moving clock on whenever the flow waits on it;
// the flow's status.
inline Status SignInOnClock(kesh::testing::FakeClock& clock, const std::function<Status()>& flow) {
  Status signed_in = Ok();
  std::atomic<bool> done = false;
  std::thread run([&] {
    signed_in = flow();
    done = true;
  });
  for (int i = 0; i < 4000 && !done; ++i) {
    if (clock.Waiters() > 0) clock.Advance(3 * kSecond);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  run.join();
  return signed_in;
}

}  // namespace kesh::teamsvc::testing
