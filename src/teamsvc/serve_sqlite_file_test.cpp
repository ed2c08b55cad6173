// The real `kesh team serve` over an SQLite file: one service per file
// whatever name reaches it (a second, by a hard link or a symbolic link, is
// refused with a sentence naming the first); a file removed, replaced or
// moved away under the service is found at the next write and health
// check, which are refused and logged rather than acknowledged into a file
// a restart would not see; and a request naming two hosts is refused.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "http/testing/served.h"
#include "teamsvc/testing/serve_fixture.h"

namespace kesh::teamsvc {
namespace {

using testing::ServeChild;

class ServeSqliteFile : public ::testing::Test, public testing::ServeParts {
 protected:
  void SetUp() override {
    data_.installations["acme"] = {"github.com/acme/app"};
    data_.people["octo"] = FakePerson{"1", "", "octo"};
    data_.permissions["github.com/acme/app"]["octo"] = "write";
    WriteForge("octo");
  }
  void TearDown() override { StopService(); }
  // The service over the SQLite file at path.
  Result<std::unique_ptr<ServeChild>> Serve(const std::string& path) {
    return ServeChild::Start(KESH_BINARY,
                             {"--db", path, "--forge-file", dir_.Sub("perms.json"), "--mail-dir", Mail(), "--addr",
                              "127.0.0.1:0"},
                             testing::ChildEnv(dir_.path()));
  }
};

TEST_F(ServeSqliteFile, AnotherNameOfAServedFileIsRefusedNamingTheFirst) {
  const std::string served = dir_.Sub("team.db");
  auto first = Serve(served);
  ASSERT_TRUE(first) << first.error().text();
  child_ = std::move(*first);
  ASSERT_EQ(::link(served.c_str(), dir_.Sub("hard.db").c_str()), 0);
  ASSERT_EQ(::symlink(served.c_str(), dir_.Sub("soft.db").c_str()), 0);
  std::filesystem::create_directories(dir_.Sub("other"));
  ASSERT_EQ(::link(served.c_str(), dir_.Sub("other/team.db").c_str()), 0);
  for (const char* name : {"hard.db", "soft.db", "other/team.db"}) {
    SCOPED_TRACE(name);
    auto second = Serve(dir_.Sub(name));
    ASSERT_FALSE(second) << "a second service started on " << name;
    EXPECT_NE(second.error().text().find(fmt::format(
                  "another `kesh team serve` (process {}, started with --db {}) is already serving the SQLite "
                  "database {} under another name (the same file, by a hard link or another path), and SQLite keeps "
                  "the team service to one process.",
                  child_->pid(), served, dir_.Sub(name))),
              std::string::npos)
        << second.error().text();
    // Refused before SQLite opened it: no log files of its own.
    EXPECT_FALSE(std::filesystem::exists(dir_.Sub(name) + "-wal"));
  }
  Result<http::ClientReply> health = testing::CallServe(*child_, "GET", "/healthz");
  ASSERT_TRUE(health);
  EXPECT_EQ(health->status, 200);
  // Once the first has gone, the file is free under any of its names.
  EXPECT_EQ(child_->Stop(SIGKILL), 128 + SIGKILL);
  auto after = Serve(dir_.Sub("hard.db"));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ((*after)->Stop(SIGTERM), 0);
}

TEST_F(ServeSqliteFile, AFileRemovedReplacedOrMovedIsFoundAtTheNextWriteAndHealthCheck) {
  const struct {
    const char* name;
    std::function<void(const std::string& db)> change;
    const char* logged;
  } cases[] = {
      {"removed",
       [](const std::string& db) {
         for (const char* suffix : {"", "-wal", "-shm"}) ::unlink((db + suffix).c_str());
       },
       "is gone (removed, or moved away)"},
      {"replaced by a backup",
       [](const std::string& db) {
         std::filesystem::copy_file(db, db + ".backup");
         std::filesystem::rename(db + ".backup", db);
       },
       "is another file now (replaced, or moved in from elsewhere)"},
      {"moved away", [](const std::string& db) { std::filesystem::rename(db, db + ".moved"); },
       "is gone (removed, or moved away)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string db = dir_.Sub(std::string("team-") + std::to_string(&c - cases) + ".db");
    auto started = Serve(db);
    ASSERT_TRUE(started) << started.error().text();
    child_ = std::move(*started);
    const std::string octo = SignIn("octo");
    ASSERT_FALSE(octo.empty());
    EXPECT_EQ(Call("GET", "/healthz").status, 200);
    c.change(db);

    const std::string create = R"({"name":"Core","repos":["github.com/acme/app"]})";
    http::ClientReply made = Call("POST", "/v1/teams", octo, create, "k1");
    EXPECT_EQ(made.status, 503) << made.body;
    EXPECT_NE(made.body.find("the team service's database file is no longer the one it opened"), std::string::npos)
        << made.body;
    http::ClientReply health = Call("GET", "/healthz");
    EXPECT_EQ(health.status, 503) << health.body;
    EXPECT_NE(health.body.find("\"ok\":false"), std::string::npos) << health.body;
    EXPECT_NE(health.body.find("no longer the one the service opened"), std::string::npos) << health.body;
    EXPECT_TRUE(child_->WaitOut(db + " " + c.logged)) << child_->out();
    const std::string out = child_->out();
    EXPECT_NE(out.find("the team database file changed under the service"), std::string::npos) << out;
    EXPECT_NE(out.find(db + " " + c.logged), std::string::npos) << out;
    StopService();
  }
}

TEST_F(ServeSqliteFile, ARequestWithTwoHostHeadersIsRefused) {
  auto started = Serve(dir_.Sub("team.db"));
  ASSERT_TRUE(started) << started.error().text();
  child_ = std::move(*started);
  const int port = std::stoi(child_->addr().substr(child_->addr().rfind(':') + 1));
  for (const std::string hosts : {"Host: 127.0.0.1\r\nHost: evil.example\r\n", "Host: evil.example\r\nHost: 127.0.0.1\r\n",
                                  "Host: 127.0.0.1\r\nHost: 127.0.0.1\r\n"}) {
    SCOPED_TRACE(hosts);
    const int fd = kesh::testing::DialLoopback(port, 10);
    ASSERT_GE(fd, 0);
    const std::string request = "GET /healthz HTTP/1.1\r\n" + hosts + "Connection: close\r\n\r\n";
    ASSERT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
    std::string reply;
    char buf[4096];
    for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) reply.append(buf, static_cast<size_t>(n));
    ::close(fd);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 400")) << reply;
  }
  EXPECT_EQ(Call("GET", "/healthz").status, 200);
}

}  // namespace
}  // namespace kesh::teamsvc
