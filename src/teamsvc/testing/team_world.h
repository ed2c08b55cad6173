#pragma once
// A team service in the test's process over a forge file the test
// rewrites, with people signed in through the real sign-in routes, and a
// forge wrapper that counts, fails and holds the forge's calls. For the
// suites of the sign-in, team, write-access and idempotency calls.

#include <atomic>
#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "teamsvc/fake_forge.h"
#include "teamsvc/handler.h"
#include "teamsvc/testing/fake_request.h"
#include "teamsvc/testing/service_fixture.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc::testing {

// Counts each operation and each Permission remote; can fail a remote's
// Permission or every call, and can hold Permission until released.
class CountingForge final : public Forge {
 public:
  explicit CountingForge(std::shared_ptr<Forge> inner) : inner_(std::move(inner)) {}
  Result<teamsvc::DeviceCode> DeviceCode(const Context& ctx) override;
  Result<std::vector<Installation>> Installations(const Context& ctx) override;
  Result<std::string> Permission(const Context& ctx, const std::string& remote, const std::string& login) override;
  Result<PollResult> Poll(const Context& ctx, const std::string& device_code) override;
  Result<std::vector<ForgeRepo>> Repositories(const Context& ctx, const Installation& inst) override;
  Result<User> WhoAmI(const Context& ctx, const Secret& token) override;

  int Count(const std::string& op) const;
  int Total() const;
  // Every call fails unreachable while set.
  void Down(bool down);
  // Permission for remote fails unreachable.
  void FailRemote(const std::string& remote);
  // Permission waits for Release once held (with first_only, only the
  // first call to come does); Entered waits until one waits.
  void Hold(bool first_only = false);
  bool Entered(Duration timeout);
  void Release();

 private:
  std::optional<Error> Enter(const std::string& op);
  std::shared_ptr<Forge> inner_;
  mutable kesh::Mutex mu_;
  kesh::CondVar cv_;
  std::map<std::string, int> counts_ KESH_GUARDED_BY(mu_);
  bool down_ KESH_GUARDED_BY(mu_) = false, hold_ KESH_GUARDED_BY(mu_) = false,
       hold_first_only_ KESH_GUARDED_BY(mu_) = false, waiting_ KESH_GUARDED_BY(mu_) = false;
  std::string fail_remote_ KESH_GUARDED_BY(mu_);
};

class TeamWorld : public ServiceTest {
 protected:
  void SetUp() override;
  // Replaces the forge file (JSON of FakeData).
  void WriteForge(const FakeData& data);
  // What every service of this world starts from: the counting forge, a
  // mailer writing into the test's folder, the test's clock.
  Options BaseOptions();
  // A person on a fresh machine through POST /v1/login and :finish; their
  // key, person and machine ids.
  struct Signed {
    std::string key, person_id, machine_id;
  };
  Signed SignIn(const std::string& login, const std::string& machine = "");
  // A call with the key and, when not empty, an Idempotency-Key.
  Reply Send(const std::string& method, const std::string& target, const std::string& key,
             std::optional<std::string> body = std::nullopt, const std::string& idem = "");
  // The team id of a create that must succeed.
  std::string MakeTeam(const std::string& key, const std::string& name, const std::vector<std::string>& repos);
  int64_t Count(const sqldb::Sql& q);
  std::string Dump();

  FakeData data_;
  Limits limits_;                                      // set before SetUp
  int checkins_at_once_ = Options{}.checkins_at_once;  // set before SetUp
  std::function<void(Options&)> tune_;                 // set before SetUp: changes the service's options
  std::string forge_file_;
  std::shared_ptr<CountingForge> counting_;
  // While set, the service's random source fails as getrandom would.
  std::atomic<bool> random_fails_{false};
  std::unique_ptr<Handler> handler_;
};

}  // namespace kesh::teamsvc::testing
