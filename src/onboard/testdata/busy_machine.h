#pragma once
// A busy machine for the onboard benchmarks: 300 checkouts and 5,000
// sessions spread over them, a third of them in a sub-folder.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "registry/model.h"
#include "testing/git_repo.h"
#include "testing/temp_dir.h"

namespace kesh::onboard::testdata {

struct BusyMachine {
  std::vector<std::string> folders;
  std::shared_ptr<registry::State> state = std::make_shared<registry::State>();
};

inline BusyMachine MakeBusyMachine(kesh::testing::TempDir& tmp) {
  BusyMachine m;
  for (int i = 0; i < 300; ++i) {
    const std::string repo = tmp.Sub("repos/r" + std::to_string(i));
    kesh::testing::InitRepo(repo);
    std::filesystem::create_directories(repo + "/src");
    m.folders.push_back(repo);
  }
  for (int i = 0; i < 5000; ++i) {
    auto s = std::make_shared<registry::Session>();
    s->ID = "ses_" + std::to_string(i);
    s->NativeID = "n" + std::to_string(i);
    s->Cwd = m.folders[static_cast<size_t>(i % 300)] + (i % 3 == 0 ? "/src" : "");
    s->StartedAt = FromUnix(1'770'000'000 + i);
    m.state->Sessions[s->ID] = s;
  }
  return m;
}

}  // namespace kesh::onboard::testdata
