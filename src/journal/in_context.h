#pragma once
// The command receipt a request carries to the store that writes its
// change, in the request's context. The receipt is borrowed: it must
// outlive the context.

#include "base/context.h"
#include "base/sync/context_value.h"
#include "journal/receipts.h"

namespace kesh::journal {

inline constexpr ContextKey<Pending> kPendingKey{"journal.pending"};

inline Context WithPending(const Context& parent, Pending* p) { return WithValue(parent, kPendingKey, p); }
// The receipt the context carries; null when none.
inline Pending* PendingOf(const Context& ctx) { return ValueOf(ctx, kPendingKey); }

}  // namespace kesh::journal
