#include <sys/stat.h>

#include <unistd.h>

#include <gtest/gtest.h>

#include "teamsvc/fake_forge.h"
#include "teamsvc/mailers.h"
#include "teamsvc/refusal.h"
#include "teamsvc/testing/fake_postmark.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

constexpr char kForgeFile[] = R"({
  "people": {"octo": {"id": "1", "email": "octo@example.com", "name": "Octo"}},
  "installations": {"Octo-Org": ["github.com/Octo-Org/app"], "empty-org": []},
  "permissions": {"github.com/Octo-Org/App": {"OCTO": "write", "reader": "read", "blank": ""}},
  "visibility": {"github.com/Octo-Org/app": "public"},
  "device_flow": {"auto_confirm_as": "octo", "pending_polls": 2},
  "unknown_key": true
})";

class FakeForgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    kesh::testing::WriteFile(path_, kForgeFile);
    auto f = FakeForge::New(path_);
    ASSERT_TRUE(f) << f.error().text();
    forge_ = std::move(*f);
    forge_->now = [this] { return now_; };
  }
  kesh::testing::TempDir dir_;
  const std::string path_ = dir_.Sub("perms.json");
  Time now_ = FromUnix(1767323045);
  std::unique_ptr<FakeForge> forge_;
  Context ctx_;
};

TEST_F(FakeForgeTest, DeviceCodesCountAndPollsConfirmAfterThePendingOnes) {
  Result<DeviceCode> first = forge_->DeviceCode(ctx_);
  ASSERT_TRUE(first);
  EXPECT_EQ(first->device_code, "fake-device-" + std::to_string(::getpid()) + "-1");
  EXPECT_EQ(first->user_code, "FAKE-0001");
  EXPECT_EQ(first->expires_in, 900);
  EXPECT_EQ(first->interval, 1);
  EXPECT_TRUE(first->verification_uri.ends_with("/login/device"));
  std::vector<std::string> states;
  for (int i = 0; i < 3; ++i) {
    Result<PollResult> p = forge_->Poll(ctx_, first->device_code);
    ASSERT_TRUE(p);
    states.push_back(p->state + (p->slow_down ? "+slow" : ""));
    if (p->state == "confirmed") {
      EXPECT_EQ(p->token.Reveal(), "fake-token-for-octo");
    }
    now_ += 2 * kSecond;
  }
  EXPECT_EQ(states, (std::vector<std::string>{"pending", "pending", "confirmed"}));
  EXPECT_EQ(forge_->PollCount(first->device_code), 3);
  // Too soon after the last poll: slow down, whatever the code would say.
  ASSERT_EQ(forge_->Poll(ctx_, first->device_code)->state, "confirmed");
  Result<PollResult> early = forge_->Poll(ctx_, first->device_code);
  ASSERT_TRUE(early);
  EXPECT_EQ(early->state, "pending");
  EXPECT_TRUE(early->slow_down);
  forge_->min_poll_gap = 1500 * kMillisecond;
  EXPECT_EQ(forge_->DeviceCode(ctx_)->interval, 2);
  FakeForge many;
  for (int i = 0; i < 12344; ++i) ASSERT_TRUE(many.DeviceCode(ctx_));
  EXPECT_EQ(many.DeviceCode(ctx_)->user_code, "FAKE-12345");
}

TEST_F(FakeForgeTest, RefuseWinsOverExpireAndTheFileIsReadAnew) {
  Result<DeviceCode> code = forge_->DeviceCode(ctx_);
  ASSERT_TRUE(code);
  kesh::testing::WriteFile(path_, R"({"device_flow": {"auto_confirm_as": "octo", "refuse": true, "expire": true}})");
  EXPECT_EQ(forge_->Poll(ctx_, code->device_code)->state, "refused");
  now_ += 2 * kSecond;
  kesh::testing::WriteFile(path_, R"({"device_flow": {"expire": true}})");
  EXPECT_EQ(forge_->Poll(ctx_, code->device_code)->state, "expired");
  now_ += 2 * kSecond;
  // The code keeps the login it was issued with.
  kesh::testing::WriteFile(path_, R"({"device_flow": {"auto_confirm_as": "someone-else"}})");
  Result<PollResult> p = forge_->Poll(ctx_, code->device_code);
  ASSERT_TRUE(p);
  EXPECT_EQ(p->token.Reveal(), "fake-token-for-octo");
  kesh::testing::WriteFile(path_, "{broken");
  Result<PollResult> broken = forge_->Poll(ctx_, code->device_code);
  ASSERT_FALSE(broken);
  EXPECT_FALSE(ForgeUnreachable(broken.error()));
  EXPECT_TRUE(broken.error().text().starts_with("the fake forge's permissions file " + path_ + " is not valid JSON: "))
      << broken.error().text();
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  Result<std::vector<Installation>> gone = forge_->Installations(ctx_);
  ASSERT_FALSE(gone);
  EXPECT_NE(gone.error().text().find("could not be read"), std::string::npos);
  EXPECT_FALSE(FakeForge::New(path_));
}

TEST_F(FakeForgeTest, PermissionsInstallationsAndPeople) {
  struct Case {
    const char* remote;
    const char* login;
    const char* word;  // "" for NotInstalled
  };
  const Case cases[] = {
      {"github.com/octo-org/app", "octo", "write"},  // remote and login in any case
      {"github.com/Octo-Org/App", "Octo", "write"},
      {"github.com/Octo-Org/App", "reader", "read"},
      {"github.com/Octo-Org/App", "blank", "none"},
      {"github.com/Octo-Org/App", "stranger", "none"},
      {"github.com/Octo-Org/other", "octo", "none"},
      {"github.com/empty-org/x", "octo", ""},
      {"github.com/nobody/x", "octo", ""},
      {"no-slash", "octo", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.remote) + " " + c.login);
    Result<std::string> p = forge_->Permission(ctx_, c.remote, c.login);
    if (*c.word) {
      ASSERT_TRUE(p) << p.error().text();
      EXPECT_EQ(*p, c.word);
    } else {
      ASSERT_FALSE(p);
      const auto* ni = As<NotInstalled>(p.error());
      ASSERT_NE(ni, nullptr);
      EXPECT_EQ(HTTPStatus(*ni), 409);
      EXPECT_FALSE(ForgeUnreachable(p.error()));
      EXPECT_TRUE(p.error().text().starts_with("the Skeld App is not installed on " + ni->account + ", so Kesh"));
    }
  }
  Result<std::vector<Installation>> inst = forge_->Installations(ctx_);
  ASSERT_TRUE(inst);
  EXPECT_EQ(*inst, (std::vector<Installation>{{"Octo-Org", "inst-Octo-Org"}, {"empty-org", "inst-empty-org"}}));
  Result<std::vector<ForgeRepo>> repos = forge_->Repositories(ctx_, (*inst)[0]);
  ASSERT_TRUE(repos);
  EXPECT_EQ(*repos, (std::vector<ForgeRepo>{{"github.com/Octo-Org/app", "public"}}));
  Result<User> me = forge_->WhoAmI(ctx_, Secret("fake-token-for-octo"));
  ASSERT_TRUE(me);
  EXPECT_EQ(me->email, "octo@example.com");
  EXPECT_EQ(forge_->WhoAmI(ctx_, Secret("octo"))->login, "octo");
  Result<User> who = forge_->WhoAmI(ctx_, Secret("fake-token-for-ghost"));
  ASSERT_FALSE(who);
  EXPECT_EQ(who.error().text(), "the fake forge has no person called ghost — add them to its `people` block.");
  forge_->fail = Error(Code::kUnavailable, "the network is down");
  Result<User> failed = forge_->WhoAmI(ctx_, Secret("octo"));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(ForgeUnreachable(failed.error()));
}

TEST(DirMailer, WritesNumberedPrivateFilesAndNeverOverOne) {
  kesh::testing::TempDir dir;
  const std::string folder = dir.Sub("a/b/mail");
  auto m = DirMailer::New(folder);
  ASSERT_TRUE(m) << m.error().text();
  EXPECT_EQ((*m)->Name(), "dir:" + folder);
  struct stat st;
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  struct Case {
    const char* to;
    const char* subject;
    const char* file;
    const char* first_lines;
  };
  const Case cases[] = {
      {"octo@example.com", "Join Crew", "0001-octo_example.com.txt", "To: octo@example.com\nSubject: Join Crew\n\n"},
      {"a b+c@d\xc3\xa9.io", "Hi", "0002-a_b_c_d_.io.txt", "To: a b+c@d\xc3\xa9.io\nSubject: Hi\n\n"},
      {"x@y.z\r\nBcc: evil@z", "two\nlines", "0003-x_y.z__Bcc__evil_z.txt",
       "To: x@y.z  Bcc: evil@z\nSubject: two lines\n\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    ASSERT_TRUE((*m)->Send(Context(), {c.to, c.subject, "the text"}));
    const std::string path = folder + "/" + c.file;
    EXPECT_EQ(kesh::testing::ReadFile(path), std::string(c.first_lines) + "the text\n");
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
  // A restarted mailer counts from 1 again and refuses to write over the
  // earlier message.
  auto again = DirMailer::New(folder);
  ASSERT_TRUE(again);
  Status over = (*again)->Send(Context(), {"octo@example.com", "new", "text"});
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().text().starts_with("teamsvc: writing " + folder + "/0001-octo_example.com.txt: "));
  EXPECT_EQ(kesh::testing::ReadFile(folder + "/0001-octo_example.com.txt").substr(0, 24), "To: octo@example.com\nSub");
  kesh::testing::WriteFile(dir.Sub("file"), "x");
  auto bad = DirMailer::New(dir.Sub("file/mail"));
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().text().starts_with("the mail directory " + dir.Sub("file/mail") + " could not be made: "));
  EXPECT_NE(kesh::AsRefusal(bad.error()), nullptr);
}

TEST(PostmarkMailer, PostsOneMessageAndNamesARefusal) {
  testing::FakePostmark postmark;
  PostmarkMailer m(Secret("pm-token-123"), "team@example.com", postmark.endpoint());
  EXPECT_EQ(m.Name(), "postmark:team@example.com");
  ASSERT_TRUE(m.Send(Context(), {"octo@example.com", "Join <Crew>", "line one\nline two"}));
  std::vector<testing::FakePostmark::Received> got = postmark.received();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].method, "POST");
  EXPECT_EQ(got[0].path, "/email");
  EXPECT_EQ(http::HeaderValue(got[0].headers, "X-Postmark-Server-Token"), "pm-token-123");
  EXPECT_EQ(http::HeaderValue(got[0].headers, "Content-Type"), "application/json");
  EXPECT_EQ(http::HeaderValue(got[0].headers, "Accept"), "application/json");
  EXPECT_EQ(got[0].body,
            R"({"From":"team@example.com","To":"octo@example.com","Subject":"Join \u003cCrew\u003e",)"
            R"("TextBody":"line one\nline two","MessageStream":"outbound"})");
  postmark.Answer(422, "  {\"ErrorCode\":300,\"Message\":\"Invalid email\"}\n");
  Status refused = m.Send(Context(), {"bad", "s", "t"});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().text(),
            "teamsvc: Postmark refused the invitation email (422): {\"ErrorCode\":300,\"Message\":\"Invalid email\"}");
  EXPECT_EQ(kesh::AsRefusal(refused.error()), nullptr);
  EXPECT_EQ(refused.error().text().find("pm-token-123"), std::string::npos);
  PostmarkMailer nowhere(Secret("pm-token-123"), "team@example.com", "http://127.0.0.1:1/email");
  Status down = nowhere.Send(Context(), {"octo@example.com", "s", "t"});
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().text().starts_with("teamsvc: sending the invitation email: ")) << down.error().text();
  EXPECT_EQ(down.error().text().find("pm-token-123"), std::string::npos);
}

}  // namespace
}  // namespace kesh::teamsvc
