/*
 * Runs a test PostgreSQL server through a shell script and hands out databases on it over libpq.
 * Shared settles once per process whether to use the server named by the environment or one from
 * StartPrivate, and keeps that outcome, good or bad. host_ is both the folder given to the script
 * and the socket folder in each DSN. owned_ guards whatever stops, starts or signals the server. A
 * Database reaches back to its cluster to drop itself, so it must go before the cluster does.
 */
#include "sqldb/testing/postgres_cluster.h"

#include <libpq-fe.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <algorithm>
#include <mutex>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "base/strings.h"

namespace kesh::sqldb::testing {
namespace {

// The argument list is built before the fork, so the child has nothing left to do but exec. A bash
// that cannot be run and a script that fails both end as kUnavailable.
Status runScript(const char* verb, const std::string& dir) {
  const std::vector<std::string> argv = {"bash", KESH_PG_CLUSTER_SCRIPT, verb, dir};
  // These pointers lead into argv's strings, so argv must stay alive and unchanged until the exec.
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  const pid_t pid = fork();
  if (pid < 0) return Fail(Code::kInternal, "pg-cluster: fork failed");
  if (pid == 0) {
    execvp("bash", args.data());
    // With exit instead of _exit the child would run the parent's atexit handlers, among them the
    // one that deletes the shared cluster.
    _exit(127);
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return Fail(Code::kUnavailable,
                fmt::format("could not {} the test PostgreSQL cluster in {} (see the lines above; "
                            "scripts/install-deps installs the server and the kesh-pgtest user)",
                            verb, dir));
  return Ok();
}

std::string privateDir() {
  // mkdtemp fills in the X's in place, which needs a writable array.
  char tmpl[] = "/tmp/kpg-XXXXXX";
  if (!mkdtemp(tmpl)) return "";
  // pg-cluster makes the folder itself.
  rmdir(tmpl);
  return tmpl;
}

}  // namespace

Result<PostgresCluster*> PostgresCluster::Shared() {
  static std::mutex mu;
  static PostgresCluster* shared = nullptr;
  static std::optional<Error> failed;
  std::lock_guard<std::mutex> lock(mu);
  if (shared) return shared;
  // A failed start is not tried again: later callers get the first error at once.
  if (failed) return Fail(*failed);
  // An empty variable counts as unset. A cluster found this way is not owned, so nothing here
  // stops it.
  if (const char* host = std::getenv("KESH_TEST_PGHOST"); host && *host) {
    shared = new PostgresCluster(host, false);
    return shared;
  }
  Result<std::unique_ptr<PostgresCluster>> own = StartPrivate();
  if (!own) {
    failed = own.error();
    return Fail(own.error());
  }
  shared = own->release();
  // Stopped when the process exits normally.
  std::atexit([] { delete shared; });
  return shared;
}

Result<std::unique_ptr<PostgresCluster>> PostgresCluster::StartPrivate(Flush flush) {
  const std::string dir = privateDir();
  if (dir.empty()) return Fail(Code::kIoError, "pg-cluster: cannot make a folder in /tmp");
  // If the script fails, no object exists yet and so no stop is run.
  KESH_TRY(runScript(flush == Flush::kDurable ? "start-durable" : "start", dir));
  return std::unique_ptr<PostgresCluster>(new PostgresCluster(dir, true));
}

PostgresCluster::~PostgresCluster() {
  if (owned_) (void)runScript("stop", host_);
}

// Neither value is escaped, so neither may hold characters such as & or ?. A folder as host makes
// libpq use the Unix socket in it.
std::string PostgresCluster::Dsn(std::string_view database) const {
  return fmt::format("postgresql:///{}?host={}&user=kesh", database, host_);
}

// Each call opens a connection of its own, so concurrent callers share no PGconn. Only
// PGRES_COMMAND_OK passes: a statement that returns rows would be reported as failed.
Status PostgresCluster::Admin(const std::string& statement) const {
  PGconn* c = PQconnectdb(Dsn("postgres").c_str());
  if (PQstatus(c) != CONNECTION_OK) {
    // The message belongs to the connection, so it is copied before PQfinish frees it.
    std::string why(TrimSpace(PQerrorMessage(c)));
    PQfinish(c);
    return Fail(Code::kUnavailable, "the test PostgreSQL cluster does not answer: " + why);
  }
  PGresult* r = PQexec(c, statement.c_str());
  const bool ok = PQresultStatus(r) == PGRES_COMMAND_OK;
  std::string why(TrimSpace(PQresultErrorMessage(r)));
  PQclear(r);
  PQfinish(c);
  if (!ok) return Fail(Code::kUnknown, statement + ": " + why);
  return Ok();
}

Result<PostgresCluster::Database> PostgresCluster::NewDatabase() const {
  static std::atomic<int> seq{0};
  std::random_device rd;
  // For example kt_4321_0_0000beef: the counter tells calls in one process apart, the random part
  // helps across processes. The name needs no quoting in SQL.
  const std::string name = fmt::format("kt_{}_{}_{:08x}", getpid(), seq++, rd());
  KESH_TRY(Admin("CREATE DATABASE " + name));
  return Database(this, name);
}

PostgresCluster::Database::~Database() {
  // A moved-from handle has a null cluster_ and drops nothing. FORCE ends sessions a test left
  // open, which would otherwise make the drop fail.
  if (cluster_) (void)cluster_->Admin("DROP DATABASE IF EXISTS " + name_ + " WITH (FORCE)");
}

Status PostgresCluster::Stop() {
  if (!owned_) return Fail(Code::kFailedPrecondition, "only a private cluster is stopped by a test");
  return runScript("halt", host_);
}

Status PostgresCluster::Start() {
  if (!owned_) return Fail(Code::kFailedPrecondition, "only a private cluster is started by a test");
  return runScript("resume", host_);
}

Status PostgresCluster::SignalAll(int sig) {
  if (!owned_) return Fail(Code::kFailedPrecondition, "only a private cluster is stalled by a test");
  std::ifstream pidfile(host_ + "/data/postmaster.pid");
  pid_t server = 0;
  if (!(pidfile >> server) || server <= 0) return Fail(Code::kNotFound, "the test PostgreSQL server has no pid file");
  std::vector<pid_t> pids = {server};
  std::error_code ec;
  // With ec an unreadable /proc does not throw here; then only the server itself is signalled.
  for (const auto& entry : std::filesystem::directory_iterator("/proc", ec)) {
    std::ifstream stat(entry.path() / "stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The parent pid is the second field after the command's closing ')'.
    const size_t close = line.rfind(')');
    if (close == std::string::npos) continue;
    // With server 800, the line "812 (postgres) S 800 ..." leaves " S 800 ...", so state is S,
    // parent is 800 and 812 is added. Only direct children are found.
    std::istringstream rest(line.substr(close + 1));
    std::string state;
    pid_t parent = 0;
    if (rest >> state >> parent && parent == server) pids.push_back(std::stoi(entry.path().filename().string()));
  }
  // The children first on a stop, the server first on a resume.
  if (sig == SIGSTOP) std::reverse(pids.begin(), pids.end());
  for (pid_t p : pids) (void)::kill(p, sig);
  return Ok();
}

Status PostgresCluster::Freeze() { return SignalAll(SIGSTOP); }

Status PostgresCluster::Thaw() { return SignalAll(SIGCONT); }

}  // namespace kesh::sqldb::testing
