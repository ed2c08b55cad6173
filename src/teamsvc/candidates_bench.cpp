// A candidates listing through the GitHub forge against the fake GitHub on
// loopback: 3 installations of 100 repositories each, once cold (every
// installation, page and permission asked) and warm (the hour's cache).

#include <benchmark/benchmark.h>

#include <fmt/format.h>

#include <memory>

#include "sqldb/testing/test_database.h"
#include "teamsvc/github.h"
#include "teamsvc/mailers.h"
#include "teamsvc/service.h"
#include "teamsvc/testing/fake_github_api.h"

namespace kesh::teamsvc {
namespace {

// The service is declared last and so destroyed first, while the fake GitHub and the database it
// uses still stand.
struct World {
  std::unique_ptr<testing::FakeGitHubAPI> fake;
  std::unique_ptr<sqldb::testing::TestDatabase> db;
  std::unique_ptr<Service> svc;
};

// Null on failure; the comma in each early return sets *why first.
std::unique_ptr<World> makeWorld(std::string* why) {
  auto w = std::make_unique<World>();
  auto f = testing::FakeGitHubAPI::Start();
  if (!f) return *why = f.error().text(), nullptr;
  w->fake = std::move(*f);
  for (int i = 0; i < 3; ++i) {
    std::vector<testing::FakeGitHubRepo> repos;
    for (int r = 0; r < 100; ++r) {
      repos.push_back({fmt::format("org{}/repo{:03d}", i, r), r % 3 == 0});
      // Every fourth repository is read-only: 25 of 100 in each installation, which leaves 75
      // writable and 3 × 75 = 225 over all three. The cold benchmark checks for that number, so
      // the two must change together.
      w->fake->SetPermission(fmt::format("org{}/repo{:03d}", i, r), "octo", r % 4 == 0 ? "read" : "write");
    }
    w->fake->AddInstallation(fmt::format("org{}", i), 100 + i, repos);
  }
  auto t = sqldb::testing::TestDatabase::Make(sqldb::Dialect::kSqlite);
  if (!t) return *why = t.error().text(), nullptr;
  w->db = std::move(*t);
  auto gh = GitHub::New(testing::FakeGitHubAPI::kAppID, testing::FakeGitHubAPI::kClientID, w->fake->keys().pkcs1);
  if (!gh) return *why = gh.error().text(), nullptr;
  (*gh)->SetBases(w->fake->url(), w->fake->url());
  Options o;
  o.forge = std::shared_ptr<Forge>(std::move(*gh));
  o.mailer = std::shared_ptr<Mailer>(DirMailer::New(w->db->dir().Sub("mail"))->release());
  auto svc = Service::Open(w->db->address(), std::move(o));
  if (!svc) return *why = svc.error().text(), nullptr;
  w->svc = std::move(*svc);
  return w;
}

// The login must match the one given permissions in makeWorld. The caller is passed straight to
// Candidates, without a sign-in.
const Caller kOcto{"p_1", "octo", "", "m_1", ""};

// Each iteration needs a new world, because a second listing on the same service would be answered
// from its cache. Building it and tearing it down happen with the timer paused; without the
// explicit reset, the teardown at the end of the scope would be timed.
void BM_CandidatesCold(benchmark::State& state) {
  std::string why;
  for (auto _ : state) {
    state.PauseTiming();
    std::unique_ptr<World> w = makeWorld(&why);
    if (!w) return state.SkipWithError(why.c_str());
    state.ResumeTiming();
    Result<CandidatesReply> r = w->svc->Candidates(Context(), kOcto);
    if (!r || r->repos.size() != 225) return state.SkipWithError("the listing failed");
    state.PauseTiming();
    w.reset();
    state.ResumeTiming();
  }
}
// The count is fixed because the library sizes runs by measured time, which leaves out the paused
// set-up, and could otherwise choose many slow rebuilds.
BENCHMARK(BM_CandidatesCold)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_CandidatesWarm(benchmark::State& state) {
  std::string why;
  std::unique_ptr<World> w = makeWorld(&why);
  if (!w) return state.SkipWithError(why.c_str());
  // Fills the cache before the timed loop, so the loop measures only repeated listings on one
  // service.
  if (!w->svc->Candidates(Context(), kOcto)) return state.SkipWithError("the cold listing failed");
  for (auto _ : state) {
    Result<CandidatesReply> r = w->svc->Candidates(Context(), kOcto);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_CandidatesWarm)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace kesh::teamsvc
