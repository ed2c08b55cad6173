#pragma once
// A context that carries one borrowed value under a key, the key owned by
// the component that reads it. Declare one key per
// use:
//   inline constexpr ContextKey<Pending> kPendingKey{"journal.pending"};
// Identity is the key's address. Safe for concurrent use, like Context.

#include "base/context.h"

namespace kesh {

template <class T>
struct ContextKey {
  const char* name;
};

namespace internal {
Context WithValueSlot(const Context& parent, const void* key, void* value);
void* ValueSlot(const Context& ctx, const void* key);
}  // namespace internal

// A child of parent (done with it, same deadline) that carries value under
// key. The value is borrowed: it must outlive every use of the context.
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T* value) {
  return internal::WithValueSlot(parent, &key, value);
}
// The value the context or its nearest ancestor carries under key; null
// when none does.
template <class T>
T* ValueOf(const Context& ctx, const ContextKey<T>& key) {
  return static_cast<T*>(internal::ValueSlot(ctx, &key));
}

}  // namespace kesh
