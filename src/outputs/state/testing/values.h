#pragma once
// Test support: whether two shelf values hold equal contents (records
// compared by value, not by the shared pointer).

#include <type_traits>
#include <variant>

#include "outputs/state/shelves.h"

namespace kesh::outputs::testing_values {

template <class T>
bool SameRef(const Ref<T>& a, const Ref<T>& b) {
  if (a == nullptr || b == nullptr) return a == b;
  return *a == *b;
}

inline bool Same(const ShelfValue& a, const ShelfValue& b) {
  if (a.index() != b.index()) return false;
  return std::visit(
      [&](const auto& x) {
        using V = std::decay_t<decltype(x)>;
        const V& y = std::get<V>(b);
        if constexpr (std::is_same_v<V, TransitionList>) {
          if (x.size() != y.size()) return false;
          for (size_t i = 0; i < x.size(); ++i) {
            if (!SameRef(x[i], y[i])) return false;
          }
          return true;
        } else if constexpr (requires { *x; }) {
          return SameRef(x, y);
        } else {
          return x == y;
        }
      },
      a);
}

}  // namespace kesh::outputs::testing_values
