#pragma once
// An outputs write through the engine's own handle and a look at whether
// the journal still holds its mark: for the tests of when a build or a wake
// pays the marks of a write that lands after its read.

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>

#include "engine/engine.h"
#include "engine/stores.h"
#include "outputs/store.h"

namespace kesh::engine {

inline void PutDetected(Engine& e, const std::string& id) {
  auto* h = engine::OutputsDb(e.Outputs());
  ASSERT_NE(h, nullptr);
  ASSERT_TRUE(h->Update([&](outputs::State& st) {
    auto d = std::make_shared<outputs::Detected>();
    d->ID = id;
    d->Kind = "file";
    d->Ref = id + ".go";
    (*st.Detected)[id] = d;
    st.Mark("detected", id);
  }));
}

inline bool DetectedMarkOutstanding(Engine& e, const std::string& id) {
  for (const DirtyEntry& d : e.Journal().DirtyMarks()) {
    if (d.Store == "outputs" && d.Group == "out.detected" &&
        std::find(d.Entities.begin(), d.Entities.end(), id) != d.Entities.end())
      return true;
  }
  return false;
}

}  // namespace kesh::engine
