// The store doors over real work.db files in a temp state folder: what is
// opened (and not created), how each kind of error is printed and with which
// exit, and that only a successful write pokes the daemon's socket.
#include "plantool/doors.h"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "store/db.h"
#include "testing/captured_file.h"
#include "testing/temp_dir.h"
#include "work/core/plan_model.h"
#include "work/plans/plans.h"
#include "work/store.h"
#include "workbridge/door.h"

namespace kesh::plantool {
namespace {

using kesh::testing::CapturedFile;
using kesh::testing::TempDir;

// A listening socket nobody accepts on: a poke lands in its backlog, and
// the test reads what came afterwards, on its own thread.
class PokeSocket {
 public:
  explicit PokeSocket(const std::string& path) {
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::memcpy(addr.sun_path, path.data(), path.size());
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    EXPECT_EQ(::listen(fd_, 8), 0);
  }
  ~PokeSocket() { ::close(fd_); }
  int Pokes() {
    int n = 0;
    for (int c; (c = ::accept(fd_, nullptr, nullptr)) >= 0; ::close(c)) {
      char buf[64] = {};
      const ssize_t got = ::read(c, buf, sizeof buf - 1);
      if (got > 0 && std::string(buf, static_cast<size_t>(got)) == "{\"type\":\"poke\"}\n") ++n;
    }
    return n;
  }

 private:
  int fd_ = -1;
};

class Doors : public ::testing::Test {
 protected:
  Doors() {
    cfg_.StateDir = dir_.Sub("state");
    cfg_.Socket = dir_.Sub("kesh.sock");
    ::mkdir(cfg_.StateDir.c_str(), 0700);
  }
  ~Doors() override { workbridge::internal::ResetForTests(); }
  std::string db() const { return cfg_.StateDir + "/work.db"; }
  bool dbExists() const {
    struct stat st {};
    return ::stat(db().c_str(), &st) == 0;
  }
  void MakeStore() {
    auto s = work::SQLite::Open(db());
    ASSERT_TRUE(s) << s.error().text();
    ASSERT_TRUE((*s)->core().Close());
  }

  struct Ran {
    int code;
    std::string out, err;
  };
  Ran ReadOnly(const doorBody<work::PlanStore>& body, const absentFn& absent = nullptr) {
    CapturedFile out, err;
    const absentFn none = [] { return Result<std::string>("nothing here\n"); };
    const int code =
        withStoreReadOnlyAt(planDoor(), cfg_, "kesh plan list", out.file(), err.file(), absent ? absent : none, body);
    return {code, out.text(), err.text()};
  }

  TempDir dir_;
  config::Config cfg_;
};

doorBody<work::PlanStore> Lists() {
  return [](const Context& ctx, const config::Config&, work::Store&, work::PlanStore& plans) -> Result<std::string> {
    KESH_ASSIGN_OR_RETURN(auto views, plans.ListPlans(ctx, ""));
    return std::to_string(views.size()) + " plans\n";
  };
}

TEST_F(Doors, NoStoreAnswersAbsentAndCreatesNothing) {
  const Ran r = ReadOnly(Lists());
  EXPECT_EQ(r.code, 0);
  EXPECT_EQ(r.out, "nothing here\n");
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(dbExists());
  const Ran missing = ReadOnly(Lists(), [] { return Result<std::string>(Fail(work::NoPlan("P-7"))); });
  EXPECT_EQ(missing.code, 1);
  EXPECT_EQ(missing.out, "");
  EXPECT_EQ(missing.err, "kesh plan list: there is no plan P-7.\n");
  EXPECT_FALSE(dbExists());
}

TEST_F(Doors, ReadOnlyErrorsAreOneLineAfterTheVerb) {
  struct Case {
    std::string name;
    std::string setup;  // SQL for a work.db made here; empty: a full store
    std::string retired;
    doorBody<work::PlanStore> body;
    int code;
    std::string err_has;
  };
  auto failing = [](Error e) {
    return doorBody<work::PlanStore>(
        [e](const Context&, const config::Config&, work::Store&, work::PlanStore&) -> Result<std::string> {
          return Fail(e);
        });
  };
  const Case cases[] = {
      {"a missing table", "CREATE TABLE other(x)", "", Lists(), 1, "has not yet been opened for writing by this Kesh"},
      {"a missing column", "CREATE TABLE plans(id TEXT)", "", Lists(), 1,
       "has not yet been opened for writing by this Kesh"},
      {"the retired shared board", "", "https://board.example", Lists(), 1, "shared work boards were removed"},
      {"a usage error", "", "", failing(errUsage("say approve, revise or stop")), 2,
       "kesh plan list: say approve, revise or stop\n"},
      {"a refusal", "", "", failing(MakeRefusal("P-1 is stopped.")), 1, "kesh plan list: P-1 is stopped.\n"},
      {"not found", "", "", failing(Error(work::kErrNotFound)), 1,
       "kesh plan list: there is no such plan or task — check the id with `kesh plan list`.\n"},
      {"anything else", "", "", failing(Error("disk on fire")), 1,
       "kesh plan list: the work service is unreachable: disk on fire\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ::unlink(db().c_str());
    if (c.setup.empty()) {
      MakeStore();
    } else {
      auto d = store::Db::Open(db(), store::StoreOptions());
      ASSERT_TRUE(d);
      ASSERT_TRUE((*d)->Exec(c.setup));
    }
    cfg_.RetiredWorkServiceURL = c.retired;
    const Ran r = ReadOnly(c.body);
    EXPECT_EQ(r.code, c.code);
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(r.err.starts_with("kesh plan list: ")) << r.err;
    EXPECT_NE(r.err.find(c.err_has), std::string::npos) << r.err;
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), c.name == "anything else" ? 2 : 1) << r.err;
  }
}

TEST_F(Doors, ARetiredSettingOpensEvenWithoutAStore) {
  cfg_.RetiredWorkServiceURL = " https://board.example ";
  const Ran r = ReadOnly(Lists());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("shared work boards were removed"), std::string::npos) << r.err;
  EXPECT_FALSE(dbExists());
}

TEST_F(Doors, AStoreWithoutTheRecordKindGivesTheRemoteSentence) {
  MakeStore();
  recordDoor<work::PlanStore> door = planDoor();
  door.narrow = [](work::Store&) -> work::PlanStore* { return nullptr; };
  CapturedFile out, err;
  const int code = withStoreDoor<work::PlanStore>(door, readOnlyDoor(), cfg_, "kesh plan show", out.file(),
                                                  err.file(), false, Lists());
  EXPECT_EQ(code, 1);
  EXPECT_EQ(err.text(), "kesh plan show: plans live on a machine's own work store in this version.\n");
  EXPECT_EQ(out.text(), "");
}

TEST_F(Doors, OnlyASuccessfulWritePokesAndTheTextGoesOutUnchanged) {
  MakeStore();
  PokeSocket sock(cfg_.Socket);
  auto says = [](Result<std::string> r) {
    return doorBody<work::PlanStore>(
        [r](const Context& ctx, const config::Config&, work::Store&, work::PlanStore&) -> Result<std::string> {
          EXPECT_TRUE(ctx.Deadline().has_value());
          return r;
        });
  };
  struct Case {
    std::string name;
    bool write;
    Result<std::string> answer;
    int code;
    int pokes;
  };
  const Case cases[] = {
      {"a write", true, std::string("recorded\x1b[0m"), 0, 1},
      {"a read", false, std::string("read"), 0, 0},
      {"a refused write", true, Fail(MakeRefusal("no.")), 1, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    CapturedFile out, err;
    const int code =
        withStoreDoor<work::PlanStore>(planDoor(), writingDoor(), cfg_, "kesh plan stop", out.file(), err.file(),
                                       c.write, says(c.answer));
    EXPECT_EQ(code, c.code);
    if (c.answer) {
      EXPECT_EQ(out.text(), *c.answer);
    }
    EXPECT_EQ(sock.Pokes(), c.pokes);
  }
}

}  // namespace
}  // namespace kesh::plantool
