#pragma once
// A test of the real `kesh team serve` on each database: the child started
// over the test's database with the fake forge's file and the folder
// mailer, one call at a time, and sign-in through the real routes with the
// forge confirming as the person named.

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "base/json_record.h"
#include "http/client.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/testing/serve_child.h"
#include "teamsvc/views.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc::testing {

class ServeFixture : public ::testing::TestWithParam<sqldb::Dialect> {
 protected:
  void SetUp() override {
    auto t = sqldb::testing::TestDatabase::Make(GetParam());
    ASSERT_TRUE(t) << t.error().text();
    db_ = std::move(*t);
  }
  // Starts the service; extra goes after the common flags, env beside the
  // child's home.
  void Start(std::vector<std::string> extra = {}, std::vector<std::string> env = {}) {
    std::vector<std::string> args = {"--db",       db_->address(), "--forge-file", dir_.Sub("perms.json"),
                                     "--mail-dir", Mail(),         "--addr",       "127.0.0.1:0"};
    args.insert(args.end(), extra.begin(), extra.end());
    auto c = ServeChild::Start(KESH_BINARY, args, ChildEnv(dir_.path(), std::move(env)));
    ASSERT_TRUE(c) << c.error().text();
    child_ = std::move(*c);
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

}  // namespace kesh::teamsvc::testing
