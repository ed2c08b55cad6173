#pragma once
// The issue pass's tests' world: a real work.db with GitHub targets, the
// mirror's host over it, and a fake gh alone on PATH answering in the order
// the pass asks (who is signed in, whether the repository is private, a page
// of issues).

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "forge/issue_calls.h"
#include "forge/testing/fake_gh.h"
#include "issuesync/testdata/host.h"
#include "work/testdata/store_fixture.h"

namespace kesh::issuesync::testdata {

inline std::string GHPage(const std::string& body, const std::string& headers = "") {
  return "HTTP/2.0 200 OK\r\n" + headers + "\r\n" + body;
}
// One open issue updated at the time given (RFC 3339).
inline std::string GHIssue(int64_t number, const std::string& updated, const std::string& labels = "") {
  return R"({"number":)" + std::to_string(number) + R"(,"node_id":"I_)" + std::to_string(number) +
         R"(","html_url":"https://github.com/acme/web/issues/)" + std::to_string(number) +
         R"(","state":"open","title":"Issue )" + std::to_string(number) +
         R"(","body":"b","user":{"login":"ann"},"labels":[)" + labels + R"(],"assignees":[],"updated_at":")" +
         updated + R"(","created_at":"2026-06-01T00:00:00Z","comments":0})";
}
inline const outputs::ghfake::FakeAnswer kSignedIn{.out = GHPage(R"({"login":"me"})")};
inline const outputs::ghfake::FakeAnswer kPrivate{.out = GHPage(R"({"private":true})")};

class GHWorld : public work::testdata::StoreFixture {
 public:
  explicit GHWorld(Time start) : StoreFixture(start), gh(env.Folder("gh")) {}

  void SetUp() override {
    StoreFixture::SetUp();
    env.SetPath({gh.dir()});
    outputs::ForgetViewerLoginForTests();
    mirror = std::make_unique<CountingMirror>(*store->Capabilities().mirror);
    std::filesystem::create_directories(dir.Sub("state"));
    host = std::make_unique<TestHost>(mirror.get(), dir.Sub("state"), dir.path());
  }
  void TearDown() override { outputs::ForgetViewerLoginForTests(); }

  void Mirror(const std::string& key) {
    lease.reset();
    auto wrote = store->Capabilities().mirror->RecordMirrorSwitch(Context::Background(), now, {key, "github", key, "", "/src/x"});
    ASSERT_TRUE(wrote) << wrote.error().text();
  }
  void Poll(const std::string& key, const work::MirrorPoll& p) {
    lease.reset();
    Status s = store->Capabilities().mirror->RecordMirrorPoll(Context::Background(), key, p);
    ASSERT_TRUE(s) << s.error().text();
  }
  work::MirrorRepo Target(const std::string& key) {
    lease.reset();
    auto rows = store->Capabilities().mirror->MirrorTargets(Context::Background());
    EXPECT_TRUE(rows) << rows.error().text();
    if (rows) {
      for (const work::MirrorRepo& r : *rows) {
        if (r.Key == key) return r;
      }
    }
    ADD_FAILURE() << "no target " << key;
    return {};
  }
  // The REST path of every gh call, in order.
  std::vector<std::string> Asked() {
    std::vector<std::string> out;
    for (const outputs::ghfake::FakeCall& c : gh.Calls()) {
      std::string path;
      for (const std::string& a : c.argv) {
        if (path.empty() && (a == "user" || a.starts_with("repos/"))) path = a;
      }
      out.push_back(path);
    }
    return out;
  }
  bool Logged(const std::string& line) {
    for (const std::string& l : host->logs) {
      if (l == line) return true;
    }
    return false;
  }

  outputs::ghfake::GHTestEnv env;
  outputs::ghfake::FakeGH gh;
  std::unique_ptr<CountingMirror> mirror;
  std::unique_ptr<TestHost> host;
};

}  // namespace kesh::issuesync::testdata
