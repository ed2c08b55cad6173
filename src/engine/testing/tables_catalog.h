#pragma once
// Test support: a catalog of one feature that keeps the given tables in
// registry.db and declares nothing else, for an engine whose registry must
// hold a family's tables while no feature's marks are read.

#include <gtest/gtest.h>

#include <memory>
#include <utility>

#include "engine/catalog.h"
#include "engine/engine.h"
#include "registry/family_schema.h"

namespace kesh::engine {

inline std::shared_ptr<const Catalog> TablesOnlyCatalog(registry::FamilySchema tables) {
  Feature f;
  f.name = tables.name;
  f.tables = std::move(tables);
  auto c = Catalog::Make({std::move(f)});
  EXPECT_TRUE(c) << c.error().text();
  return c ? *c : Catalog::Empty();
}

// o with such a catalog when it names none.
inline EngineOptions WithTablesOnly(registry::FamilySchema tables, EngineOptions o = {}) {
  if (!o.catalog) o.catalog = TablesOnlyCatalog(std::move(tables));
  return o;
}

}  // namespace kesh::engine
