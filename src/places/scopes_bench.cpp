// Landing 50,000 rows over scopes that already exist (30 workspaces, a
// 40-repository rail, 300 repositories), with the allocations each row
// costs, beside the where text of the same rows.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>

#include "places/scopes.h"

namespace {
std::atomic<long long> allocations{0};
}

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace {

using namespace kesh;

std::string RepoID(int i) {
  return "remote:github.com/owner" + std::to_string(i % 7) + "/repo-" + std::to_string(i);
}

struct Fixture {
  std::shared_ptr<places::RowRepositories> rows = std::make_shared<places::RowRepositories>();
  places::AttentionInputs in;
  std::vector<std::vector<wire::RowRepository>> lines;

  Fixture() {
    for (int i = 0; i < 300; ++i) rows->known.push_back(RepoID(i));
    for (int i = 0; i < 40; ++i) rows->rail.push_back(RepoID(i * 5));
    in.Rows = rows;
    for (int i = 0; i < 30; ++i) {
      places::WorkspaceDef d{"ws:" + std::to_string(i), "Workspace " + std::to_string(i), {}, {}};
      for (int r = 0; r < 3; ++r) d.Repositories.push_back(RepoID(i * 3 + r));
      in.Workspaces.push_back(std::move(d));
    }
    for (int s = 0; s < 50000; ++s) {
      lines.push_back({{.id = RepoID(s % 300), .relation = "started_in"},
                       {.id = RepoID((s * 7) % 300), .relation = "worked_in"}});
    }
  }
};

void BM_LandRows(benchmark::State& st) {
  Fixture f;
  places::ScopeBuilder b(places::ScopeDefinitions(f.in), f.rows.get());
  for (const auto& l : f.lines) b.Land(l);  // every scope made once
  long long allocs = 0;
  for (auto _ : st) {
    const long long before = allocations.load();
    size_t n = 0;
    for (const auto& l : f.lines) n += b.Land(l).size();
    allocs += allocations.load() - before;
    benchmark::DoNotOptimize(n);
  }
  st.counters["allocs_per_row"] =
      double(allocs) / double(st.iterations()) / double(f.lines.size());
}
BENCHMARK(BM_LandRows)->Unit(benchmark::kMillisecond);

// The reference: the where text of the same rows over the same workspaces.
void BM_WhereOfRows(benchmark::State& st) {
  Fixture f;
  auto here = std::make_shared<const places::Keys>(places::KeySet(f.rows->known));
  std::optional<places::WhereIndex> w = places::NewWhereIndex(f.in.Workspaces, f.rows, {}, here);
  for (auto _ : st) {
    size_t n = 0;
    for (const auto& l : f.lines) n += w->Of(l).keys.size();
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_WhereOfRows)->Unit(benchmark::kMillisecond);

}  // namespace
