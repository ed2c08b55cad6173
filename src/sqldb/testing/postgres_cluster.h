#pragma once
// A real PostgreSQL server for tests. Under CTest a fixture starts one
// cluster for the run and KESH_TEST_PGHOST names its socket folder; a test
// binary run by hand starts a private cluster of its own for the process.
// Each test makes a database of its own and drops it when done. What cannot
// be started (no server installed, no kesh-pgtest user when root) fails
// with a sentence naming scripts/install-deps, never a skip.
//
// Threads: Shared and NewDatabase are safe for concurrent use.

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace kesh::sqldb::testing {

class PostgresCluster {
 public:
  // The run's cluster (started at the first call outside CTest).
  [[nodiscard]] static Result<PostgresCluster*> Shared();
  // Whether commits reach the disk: the tests' clusters run with fsync,
  // synchronous_commit and full_page_writes off; a benchmark that measures
  // a deployment asks for them on.
  enum class Flush { kOff, kDurable };
  // A cluster of the caller's own, stopped and removed with the object: for
  // tests that stop the server, and for benchmarks.
  [[nodiscard]] static Result<std::unique_ptr<PostgresCluster>> StartPrivate(Flush flush = Flush::kOff);
  ~PostgresCluster();
  PostgresCluster(const PostgresCluster&) = delete;
  PostgresCluster& operator=(const PostgresCluster&) = delete;

  // The socket folder.
  const std::string& host() const { return host_; }
  // "postgresql:///<database>?host=<socket folder>&user=kesh".
  std::string Dsn(std::string_view database) const;

  // A fresh, empty database, dropped when the handle goes.
  class Database {
   public:
    Database(Database&& o) noexcept : cluster_(o.cluster_), name_(std::move(o.name_)) { o.cluster_ = nullptr; }
    Database& operator=(Database&&) = delete;
    ~Database();
    const std::string& name() const { return name_; }
    std::string dsn() const { return cluster_->Dsn(name_); }

   private:
    friend class PostgresCluster;
    Database(const PostgresCluster* c, std::string name) : cluster_(c), name_(std::move(name)) {}
    const PostgresCluster* cluster_;
    std::string name_;
  };
  [[nodiscard]] Result<Database> NewDatabase() const;

  // Stops and starts again a private cluster's server.
  [[nodiscard]] Status Stop();
  [[nodiscard]] Status Start();
  // Stalls a private cluster's server without closing anything: SIGSTOP to
  // the server and every process it started; Thaw sends them SIGCONT.
  [[nodiscard]] Status Freeze();
  [[nodiscard]] Status Thaw();

 private:
  PostgresCluster(std::string host, bool owned) : host_(std::move(host)), owned_(owned) {}
  Status Admin(const std::string& statement) const;
  Status SignalAll(int sig);
  std::string host_;
  bool owned_;
};

}  // namespace kesh::sqldb::testing
