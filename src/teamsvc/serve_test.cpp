#include "teamsvc/serve.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <map>
#include <thread>

#include <gtest/gtest.h>

#include "http/client.h"
#include "http/testing/served.h"
#include "base/json_record.h"
#include "sqldb/testing/test_database.h"
#include "teamsvc/fake_forge.h"
#include "teamsvc/views.h"
#include "teamsvc/testing/serve_child.h"
#include "testing/process.h"
#include "testing/temp_dir.h"

namespace kesh::teamsvc {
namespace {

struct Ran {
  int code = -1;
  std::string out, err;
};

Ran runMain(const std::vector<std::string>& args, const std::map<std::string, std::string>& env = {}) {
  Ran r;
  ServeSeams seams;
  seams.getenv = [&env](std::string_view name) -> std::optional<std::string> {
    auto it = env.find(std::string(name));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  seams.out = [&r](std::string_view t) { r.out += t; };
  seams.err = [&r](std::string_view t) { r.err += t; };
  r.code = TeamServeMain(args, seams);
  return r;
}

TEST(TeamServeFlags, ParseAsTheTableSays) {
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    std::string message;
    std::string db, addr, mailer, forge;
    bool migrate, sweep;
  };
  const Case cases[] = {
      {{"--addr="}, {}, "", "", ":7788", "postmark", "github", false, false},
      {{"--mail-dir", "/m", "--forge-file=/f"}, {}, "", "", ":7788", "dir", "fake", false, false},
      {{"--db", "--addr"}, {}, "", "--addr", ":7788", "postmark", "github", false, false},
      {{"--db", "a", "--db=b"}, {}, "", "b", ":7788", "postmark", "github", false, false},
      {{"--db", "flag"}, {{"DATABASE_URL", "  /env.db "}}, "", "/env.db", ":7788", "postmark", "github", false, false},
      {{"--migrate", "--sweep", "--addr", "127.0.0.1:1"}, {}, "", "", "127.0.0.1:1", "postmark", "github", true, true},
      {{"--mailer", "dir"}, {{"KESH_TEAM_MAILER", "postmark"}}, "", "", ":7788", "postmark", "github", false, false},
      {{"serve"}, {}, "`serve` is not a `kesh team serve` flag.", "", "", "", "", false, false},
      {{"--db", "x", "--help"}, {}, "`--help` is not a `kesh team serve` flag.", "", "", "", "", false, false},
      {{"-db=x"}, {}, "`-db=x` is not a `kesh team serve` flag.", "", "", "", "", false, false},
      {{"--db"}, {}, "--db needs the team database: a file path, or postgres://….", "", "", "", "", false, false},
      {{"--log"}, {}, "--log needs json or text.", "", "", "", "", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    auto [parsed, message] = ParseTeamServeArgs(c.args);
    EXPECT_EQ(message, c.message);
    if (!message.empty()) continue;
    const TeamServeArgs a = EnvWins(parsed, [&](std::string_view n) -> std::optional<std::string> {
      auto it = c.env.find(std::string(n));
      return it == c.env.end() ? std::nullopt : std::optional<std::string>(it->second);
    });
    EXPECT_EQ(a.db, c.db);
    EXPECT_EQ(a.addr, c.addr);
    EXPECT_EQ(a.mailer, c.mailer);
    EXPECT_EQ(a.forge, c.forge);
    EXPECT_EQ(a.migrate, c.migrate);
    EXPECT_EQ(a.sweep, c.sweep);
  }
}

TEST(TeamServeCommand, RefusesWhatItCannotBuildWithOneLine) {
  kesh::testing::TempDir dir;
  const std::string db = dir.Sub("team.db");
  kesh::testing::WriteFile(dir.Sub("key.pem"), "-----BEGIN RSA PRIVATE KEY-----\n");
  struct Case {
    std::vector<std::string> args;
    std::map<std::string, std::string> env;
    int code;
    std::string err;
  };
  const Case cases[] = {
      {{}, {}, 2,
       "kesh team serve: there is no database to open. Set DATABASE_URL (postgres://… in the cloud) or pass --db "
       "with a file path for SQLite.\n"},
      {{"--db", "  "}, {}, 2, ""},
      {{"bogus"}, {}, 2, "kesh team serve: `bogus` is not a `kesh team serve` flag.\n"},
      {{"--db", db}, {{"KESH_TEAM_FORGE", "fake"}}, 1,
       "kesh team serve: the fake forge needs --forge-file (or KESH_TEAM_FORGE_FILE): the JSON that says who may "
       "write where\n"},
      {{"--db", db, "--forge", "gitlab"}, {}, 1, "kesh team serve: `gitlab` is not a forge — they are `github` and `fake`\n"},
      {{"--db", db}, {}, 1, "kesh team serve: the team service needs the Skeld App's private key"},
      {{"--db", db}, {{"GITHUB_APP_PRIVATE_KEY_FILE", dir.Sub("nope.pem")}}, 1,
       "kesh team serve: the GitHub App private key at " + dir.Sub("nope.pem") + " could not be read: "},
      {{"--db", db}, {{"GITHUB_APP_PRIVATE_KEY_FILE", dir.Sub("key.pem")}}, 1,
       "kesh team serve: the team service needs GITHUB_CLIENT_ID — the Skeld App's OAuth client id, which is what "
       "the device flow signs people in with.\n"},
      {{"--db", db, "--forge-file", dir.Sub("perms.json")}, {}, 1,
       "kesh team serve: the fake forge's permissions file " + dir.Sub("perms.json") + " could not be read: "},
      {{"--db", db, "--max-board-bytes", "40000000"}, {}, 2,
       "kesh team serve: KESH_TEAM_MAX_BOARD_BYTES is 40000000, past the 33554432 bytes a teammate's machine takes "
       "in as a board"},
      {{"--db", db, "--max-machines-per-person=9"}, {{"KESH_TEAM_MAX_MACHINES_PER_PERSON", "0"}}, 2,
       "kesh team serve: KESH_TEAM_MAX_MACHINES_PER_PERSON (or its flag) is \"0\", and it must be a whole number "
       "of at least 1.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Ran r = runMain(c.args, c.env);
    EXPECT_EQ(r.code, c.code);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
  }
  kesh::testing::WriteFile(dir.Sub("perms.json"), "{}");
  const std::vector<std::string> fake = {"--db", db, "--forge-file", dir.Sub("perms.json")};
  struct MailCase {
    std::vector<std::string> more;
    std::map<std::string, std::string> env;
    std::string err;
  };
  const MailCase mails[] = {
      {{}, {}, "kesh team serve: the Postmark mailer needs POSTMARK_TOKEN. For a laptop"},
      {{}, {{"POSTMARK_TOKEN", "tok"}}, "kesh team serve: the Postmark mailer needs MAIL_FROM — the address"},
      {{"--mailer", "smtp"}, {}, "kesh team serve: `smtp` is not a mailer — they are `postmark` and `dir`\n"},
      {{"--mailer", "dir"}, {}, "kesh team serve: the directory mailer needs --mail-dir (or KESH_TEAM_MAIL_DIR)\n"},
  };
  for (const MailCase& c : mails) {
    std::vector<std::string> args = fake;
    args.insert(args.end(), c.more.begin(), c.more.end());
    SCOPED_TRACE(::testing::PrintToString(args));
    Ran r = runMain(args, c.env);
    EXPECT_EQ(r.code, 1);
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
  }
  // Nothing was opened on the way: no database file.
  EXPECT_NE(::access(db.c_str(), F_OK), 0);
  Ran help = runMain({"--help"});
  EXPECT_EQ(help.code, 0);
  EXPECT_TRUE(help.out.starts_with("kesh team serve [--db <path|postgres://…>] [--addr :7788] [--migrate] [--sweep]\n"));
  EXPECT_NE(help.out.find("  On a laptop, with nothing to configure:\n"), std::string::npos);
}

TEST(TeamVerb, ServeRunsTheServiceAndTheOtherSubVerbsTheirOwn) {
  kesh::testing::TempDir home;
  const std::vector<std::string> env = testing::ChildEnv(home.path());
  kesh::testing::ProgramResult help = kesh::testing::RunProgram({KESH_BINARY, "team", "serve", "--help"}, env);
  EXPECT_EQ(help.exit_code, 0);
  // kesh's help of the form: its synopsis first, the service's own text
  // further in, its flags last.
  EXPECT_TRUE(help.out.starts_with("  kesh team serve [--db")) << help.out;
  EXPECT_NE(help.out.find("\n        kesh team serve [--db"), std::string::npos) << help.out;
  EXPECT_NE(help.out.find("\nflags:\n  --db "), std::string::npos) << help.out;
  // A flag it does not take, and a switch it takes given a value, are
  // refused in the two lines of every verb.
  for (const auto& [arg, line] : {std::pair<std::string, std::string>{"--port", "flag provided but not defined: --port"},
                                  {"--migrate=1", "--migrate takes no value"}}) {
    SCOPED_TRACE(arg);
    kesh::testing::ProgramResult usage = kesh::testing::RunProgram({KESH_BINARY, "team", "serve", "--db", "x", arg}, env);
    EXPECT_EQ(usage.exit_code, 2);
    EXPECT_EQ(usage.out, "");
    EXPECT_EQ(usage.err, "kesh team serve: " + line + "\nRun \"kesh team serve --help\" for the usage.\n");
  }
  kesh::testing::ProgramResult other = kesh::testing::RunProgram({KESH_BINARY, "team", "status"}, env);
  EXPECT_EQ(other.exit_code, 0) << other.err;
  EXPECT_EQ(other.out, "  not signed in. `kesh login` shows a code you type into github.com.\n");
}

class TeamServeDB : public ::testing::TestWithParam<sqldb::Dialect> {
 protected:
  void SetUp() override {
    auto t = sqldb::testing::TestDatabase::Make(GetParam());
    ASSERT_TRUE(t) << t.error().text();
    db_ = std::move(*t);
    address_ = db_->address();
    if (GetParam() == sqldb::Dialect::kPostgres) address_ += "&password=hunter2";
  }
  std::unique_ptr<sqldb::testing::TestDatabase> db_;
  std::string address_;
};

TEST_P(TeamServeDB, MigrateSaysItsLineTwiceAndShowsNoPassword) {
  const std::string described = GetParam() == sqldb::Dialect::kPostgres ? "postgresql" : "sqlite:" + address_;
  for (int i = 0; i < 2; ++i) {
    Ran r = runMain({"--db", address_, "--migrate", "--sweep"});
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, "kesh team serve --migrate · schema 4 · " + described + "\n");
    EXPECT_EQ(r.err, "");
  }
  Ran swept = runMain({"--sweep"}, {{"DATABASE_URL", address_}});
  EXPECT_EQ(swept.code, 0) << swept.err;
  EXPECT_EQ(swept.out,
            "kesh team serve --sweep · the sweep deleted nothing — every idempotency key, sign-in and invitation is "
            "still inside its retention.\n  idempotency 0 · login_flows 0 · invites 0\n");
  auto db = db_->Open();
  ASSERT_TRUE(db);
  ASSERT_TRUE((*db)->Exec(Context(), "INSERT INTO schema_version (version, applied_at) VALUES (5, 'x')"));
  Ran newer = runMain({"--db", address_, "--migrate"});
  EXPECT_EQ(newer.code, 1);
  EXPECT_EQ(newer.err,
            "kesh team serve --migrate: this team database is at schema version 5 and this Kesh understands version 4 "
            "— it was written by a newer Kesh, so upgrade the service before opening it.\n");
  Ran sweep_newer = runMain({"--db", address_, "--sweep"});
  EXPECT_EQ(sweep_newer.code, 1);
  EXPECT_TRUE(sweep_newer.err.starts_with("kesh team serve --sweep: this team database is at schema version 5"));
  for (const std::string& said : {newer.out, newer.err, sweep_newer.err, swept.out, swept.err})
    EXPECT_EQ(said.find("hunter2"), std::string::npos) << said;
}

int connectTo(const std::string& addr) {
  return kesh::testing::DialLoopback(std::stoi(addr.substr(addr.rfind(':') + 1)));
}

std::string readSome(int fd) {
  std::string out;
  char buf[4096];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.find("\r\n\r\n") != std::string::npos && out.find("}\n") != std::string::npos) break;
  }
  return out;
}

class TeamServeChild : public TeamServeDB {
 protected:
  void SetUp() override {
    TeamServeDB::SetUp();
    kesh::testing::WriteFile(dir_.Sub("perms.json"), R"({"people": {}})");
    auto c = testing::ServeChild::Start(
        KESH_BINARY,
        {"--db", address_, "--forge-file", dir_.Sub("perms.json"), "--mail-dir", dir_.Sub("mail"), "--addr",
         "127.0.0.1:0"},
        testing::ChildEnv(dir_.path()));
    ASSERT_TRUE(c) << c.error().text();
    child_ = std::move(*c);
  }
  Result<http::ClientReply> Get(const std::string& target) {
    http::ClientRequest r;
    r.url = child_->url(target);
    r.timeout = 10 * kSecond;
    return http::Exchange(Context(), r);
  }
  kesh::testing::TempDir dir_;
  std::unique_ptr<testing::ServeChild> child_;
};

TEST_P(TeamServeChild, StartsOnTheBoundPortAndStopsCleanlyOnSigterm) {
  EXPECT_TRUE(child_->addr().starts_with("127.0.0.1:"));
  EXPECT_NE(child_->addr(), "127.0.0.1:0");
  const std::string out = child_->out();
  EXPECT_NE(out.find("\"database\":\"" + std::string(GetParam() == sqldb::Dialect::kPostgres ? "postgresql" : "sqlite:")),
            std::string::npos)
      << out;
  EXPECT_EQ(out.find("hunter2"), std::string::npos);
  EXPECT_NE(out.find("\"schema\":4,\"forge\":\"fake\",\"mailer\":\"dir:" + dir_.Sub("mail") + "\""), std::string::npos)
      << out;
  Result<http::ClientReply> health = Get("/healthz");
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
  // Idle kept-alive connections do not hold the stop up.
  std::vector<int> idle;
  for (int i = 0; i < 3; ++i) {
    const int fd = connectTo(child_->addr());
    ASSERT_GE(fd, 0);
    const std::string req = "GET /healthz HTTP/1.1\r\nHost: h\r\n\r\n";
    ASSERT_EQ(write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
    EXPECT_NE(readSome(fd).find("200 OK"), std::string::npos);
    idle.push_back(fd);
  }
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(child_->Stop(SIGTERM, 20 * kSecond), 0) << child_->err();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(15));
  EXPECT_NE(child_->out().find("kesh team serve: stopping — letting the calls in flight finish"), std::string::npos);
  for (int fd : idle) close(fd);
  auto db = db_->Open();
  ASSERT_TRUE(db);
  if (GetParam() == sqldb::Dialect::kSqlite) {
    Result<sqldb::Row> ok = (*db)->QueryRow(Context(), "PRAGMA integrity_check");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->Text(0), "ok");
  }
  Result<sqldb::Row> version = (*db)->QueryRow(Context(), "SELECT MAX(version) FROM schema_version");
  ASSERT_TRUE(version);
  EXPECT_EQ(version->Int64(0), 4);
}

// What comes before a body is bounded, needs no key, and holds no thread:
// floods of header bytes are refused with the service's memory kept small,
// and two hundred connections trickling their headers in leave /healthz
// answered within a second.
TEST_P(TeamServeChild, HeaderFloodsAndSlowPeersLeaveTheServiceAnswering) {
  const int64_t idle = kesh::testing::StatusKB(child_->pid(), "VmRSS");
  ASSERT_GT(idle, 0);
  const int port = std::stoi(child_->addr().substr(child_->addr().rfind(':') + 1));
  const std::string line(4096, 'a');
  int n = 0;
  struct Case {
    const char* name;
    std::string first;
    std::function<std::string()> more;
  };
  const Case cases[] = {
      {"an endless request line", "GET /v1/", [&] { return line; }},
      {"an endless header line", "GET /healthz HTTP/1.1\r\nHost: h\r\nCookie: ", [&] { return line; }},
      {"endless header lines", "GET /healthz HTTP/1.1\r\nHost: h\r\n",
       [&] { return "X-" + std::to_string(n++) + ": " + line.substr(0, 1000) + "\r\n"; }},
      {"10,000 header lines", "POST /v1/teams HTTP/1.1\r\nHost: h\r\n",
       [&] {
         if (n >= 10000) return std::string("\r\n");
         std::string block;
         for (int i = 0; i < 100; ++i) block += "X-" + std::to_string(n++) + ": v\r\n";
         return block;
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    n = 0;
    constexpr size_t kMost = 256u << 20;
    const auto [sent, reply] = kesh::testing::FloodUntilRefused(port, c.first, c.more, kMost);
    EXPECT_LT(sent, kMost) << "the service read on";
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 431")) << reply.substr(0, 200);
  }

  constexpr int kSlow = 200;
  std::vector<int> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = connectTo(child_->addr());
    ASSERT_GE(fd, 0);
    ASSERT_EQ(write(fd, "GET /healthz HTTP/1.1\r\nHost: h\r\n", 33), 33);
    slow.push_back(fd);
  }
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    for (int fd : slow) (void)!send(fd, "X", 1, MSG_NOSIGNAL);
    http::ClientRequest r;
    r.url = child_->url("/healthz");
    r.timeout = 1 * kSecond;
    Result<http::ClientReply> health = http::Exchange(Context(), r);
    ASSERT_TRUE(health) << health.error().text();
    EXPECT_EQ(health->status, 200);
  }
  for (int fd : slow) close(fd);
#if !defined(__SANITIZE_THREAD__)
  const int64_t peak = kesh::testing::StatusKB(child_->pid(), "VmHWM");
  EXPECT_LT(peak - idle, 100 * 1024) << "peak " << peak << " kB, idle " << idle << " kB";
#endif
}

TEST_P(TeamServeChild, AHugeChunkedUploadIsCutAndTheServiceAnswersOn) {
  const int64_t before = kesh::testing::StatusKB(child_->pid(), "VmRSS");
  ASSERT_GT(before, 0);
  const int fd = connectTo(child_->addr());
  ASSERT_GE(fd, 0);
  const std::string head =
      "POST /v1/people/octo:fire HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer ksh_x\r\nTransfer-Encoding: chunked\r\n\r\n";
  ASSERT_EQ(write(fd, head.data(), head.size()), static_cast<ssize_t>(head.size()));
  const std::string chunk = "100000\r\n" + std::string(0x100000, 'a') + "\r\n";
  int sent = 0;
  for (; sent < 50; ++sent) {
    if (send(fd, chunk.data(), chunk.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(chunk.size())) break;
  }
  close(fd);
#if !defined(__SANITIZE_THREAD__)
  const int64_t peak = kesh::testing::StatusKB(child_->pid(), "VmHWM");
  // (Under ThreadSanitizer the shadow memory outweighs any body.)
  EXPECT_LT(peak - before, 64 * 1024) << "peak " << peak << " kB, start " << before << " kB, " << sent << " MiB sent";
#endif
  EXPECT_LT(sent, 50) << "the whole upload was taken";
  // A request line that is not one.
  const int bad = connectTo(child_->addr());
  ASSERT_GE(bad, 0);
  const std::string junk = "\x16\x03\x01 garbage\r\n\r\n";
  (void)!write(bad, junk.data(), junk.size());
  shutdown(bad, SHUT_WR);
  (void)readSome(bad);
  close(bad);
  Result<http::ClientReply> health = Get("/healthz");
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
  EXPECT_EQ(child_->Stop(SIGTERM), 0);
}

// The caps given to the command are the running service's.
TEST_P(TeamServeChild, TheCapsGivenToTheCommandAreTheServicesCaps) {
  EXPECT_EQ(child_->Stop(SIGTERM), 0);
  FakeData data;
  data.people["octo"] = FakePerson{"1", "", "Octo"};
  data.device_flow.auto_confirm_as = "octo";
  kesh::testing::WriteFile(dir_.Sub("perms.json"), json::Encode(data).value());
  auto c = testing::ServeChild::Start(KESH_BINARY,
                                      {"--db", address_, "--forge-file", dir_.Sub("perms.json"), "--mail-dir",
                                       dir_.Sub("mail"), "--addr", "127.0.0.1:0", "--max-machines-per-person", "1"},
                                      testing::ChildEnv(dir_.path()));
  ASSERT_TRUE(c) << c.error().text();
  child_ = std::move(*c);
  std::vector<int> statuses;
  for (int i = 0; i < 2; ++i) {
    Result<http::ClientReply> s = testing::CallServe(*child_, "POST", "/v1/login");
    ASSERT_TRUE(s && s->status == 200);
    const std::string id = json::Decode<LoginStart>(s->body).value().login_id;
    Result<http::ClientReply> f = testing::CallServe(*child_, "POST", "/v1/login:finish", "",
                                                     json::Encode(FinishLoginReq{id, "", "box", "t"}).value());
    ASSERT_TRUE(f);
    statuses.push_back(f->status);
    if (i == 1) {
      EXPECT_NE(f->body.find("you already have 1 machine signed in on this service, and it keeps at most 1 per "
                             "person"),
                std::string::npos)
          << f->body;
    }
  }
  EXPECT_EQ(statuses, (std::vector<int>{200, 409}));
}

// SQLite is served by one process; PostgreSQL by as many as are started.
TEST_P(TeamServeChild, ASecondProcessServesPostgresAndIsRefusedOnSqlite) {
  const std::vector<std::string> args = {"--db",       address_,          "--forge-file", dir_.Sub("perms.json"),
                                         "--mail-dir", dir_.Sub("mail"), "--addr",       "127.0.0.1:0"};
  auto second = testing::ServeChild::Start(KESH_BINARY, args, testing::ChildEnv(dir_.path()));
  if (GetParam() == sqldb::Dialect::kPostgres) {
    ASSERT_TRUE(second) << second.error().text();
    for (const testing::ServeChild* c : {child_.get(), second->get()}) {
      Result<http::ClientReply> health = testing::CallServe(*c, "GET", "/healthz");
      ASSERT_TRUE(health) << health.error().text();
      EXPECT_EQ(health->status, 200);
    }
    EXPECT_EQ((*second)->Stop(SIGTERM), 0);
    return;
  }
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().text().find(
                "kesh team serve: another `kesh team serve` is already serving the SQLite database " + address_ +
                ", and SQLite keeps the team service to one process. To run several, keep the team database on "
                "PostgreSQL (--db postgres://…) and start each process with the same address."),
            std::string::npos)
      << second.error().text();
  Result<http::ClientReply> health = Get("/healthz");
  ASSERT_TRUE(health) << health.error().text();
  EXPECT_EQ(health->status, 200);
  // The lock goes with the process, however it ends.
  EXPECT_EQ(child_->Stop(SIGKILL), 128 + SIGKILL);
  auto after = testing::ServeChild::Start(KESH_BINARY, args, testing::ChildEnv(dir_.path()));
  ASSERT_TRUE(after) << after.error().text();
  EXPECT_EQ((*after)->Stop(SIGTERM), 0);
}

INSTANTIATE_TEST_SUITE_P(Dialects, TeamServeDB, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });
INSTANTIATE_TEST_SUITE_P(Dialects, TeamServeChild, ::testing::ValuesIn(sqldb::testing::kBothDialects),
                         [](const auto& info) { return sqldb::testing::DialectName(info.param); });

}  // namespace
}  // namespace kesh::teamsvc
