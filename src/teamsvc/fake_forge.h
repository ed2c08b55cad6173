#pragma once
// A forge that answers from a JSON file instead of GitHub, so a team
// service runs on a laptop or in a playground with no GitHub App: who
// exists, which accounts the App is installed on and which repositories
// each covers, who may write where, and how sign-ins go. The file is read
// anew by every operation, so edits take effect at once.
//
// Threads: safe for concurrent use; its lock guards only the counters of
// issued device codes and polls, and is never held while the file is read.

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/duration.h"
#include "base/json_record.h"
#include "base/time.h"
#include "teamsvc/forge.h"
#include "base/sync/mutex.h"

namespace kesh::teamsvc {

struct FakePerson {
  std::string id, email, name;
};
KESH_JSON_RECORD(FakePerson, KESH_F(id, "id"), KESH_F(email, "email"), KESH_F(name, "name"));

struct FakeDeviceFlow {
  std::string auto_confirm_as;  // empty: no sign-in ever confirms
  bool refuse = false;
  bool expire = false;
  int64_t pending_polls = 0;
};
KESH_JSON_RECORD(FakeDeviceFlow, KESH_F(auto_confirm_as, "auto_confirm_as"), KESH_F(refuse, "refuse"),
                 KESH_F(expire, "expire"), KESH_F(pending_polls, "pending_polls"));

struct FakeData {
  std::map<std::string, FakePerson> people;
  std::map<std::string, std::vector<std::string>> installations;
  std::map<std::string, std::map<std::string, std::string>> permissions;
  FakeDeviceFlow device_flow;
  std::map<std::string, std::string> visibility;
};
KESH_JSON_RECORD(FakeData, KESH_F(people, "people"), KESH_F(installations, "installations"),
                 KESH_F(permissions, "permissions"), KESH_F(device_flow, "device_flow"),
                 KESH_F(visibility, "visibility"));

class FakeForge final : public Forge {
 public:
  // Reads the file once, so a bad file stops the service at start.
  [[nodiscard]] static Result<std::unique_ptr<FakeForge>> New(const std::string& path);
  // A fake over data held in memory (no file).
  explicit FakeForge(FakeData data = {}) : data_(std::move(data)) {}

  // When set, every operation returns this error and does nothing else.
  std::optional<Error> fail;
  // The least time between two polls of one code; 0 or less: one second.
  Duration min_poll_gap{0};
  // The clock; empty: the system's.
  std::function<Time()> now;

  Result<teamsvc::DeviceCode> DeviceCode(const Context& ctx) override;
  Result<std::vector<Installation>> Installations(const Context& ctx) override;
  Result<std::string> Permission(const Context& ctx, const std::string& remote, const std::string& login) override;
  Result<PollResult> Poll(const Context& ctx, const std::string& device_code) override;
  Result<std::vector<ForgeRepo>> Repositories(const Context& ctx, const Installation& inst) override;
  Result<User> WhoAmI(const Context& ctx, const Secret& token) override;

  // How many times that code was polled.
  int64_t PollCount(const std::string& device_code);

 private:
  Result<FakeData> Load() const;
  Duration Gap() const { return min_poll_gap > Duration::zero() ? min_poll_gap : kSecond; }

  std::string path_;
  FakeData data_;
  kesh::Mutex mu_;
  // Guarded by mu_.
  std::map<std::string, std::string> pending_ KESH_GUARDED_BY(mu_);
  std::map<std::string, int64_t> polls_ KESH_GUARDED_BY(mu_);
  std::map<std::string, Time> last_poll_ KESH_GUARDED_BY(mu_);
  int64_t seq_ KESH_GUARDED_BY(mu_) = 0;
};

}  // namespace kesh::teamsvc
