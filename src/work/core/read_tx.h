#pragma once
// A read of the store in one read-only transaction of a pooled connection,
// rolled back when done, so every query of the read sees one state (the
// OneRead of the thread's, when one is open: Core::beginOneRead).

#include <utility>

#include "base/error.h"
#include "store/db.h"
#include "work/core/core.h"

namespace kesh::work {

template <class T, class F>
Result<T> inReadTx(Core& s, F&& read) {
  // Inside a OneRead: its transaction is this read's.
  if (store::Db* held = s.oneReadConn()) return read(*held);
  auto lease = s.conn();
  if (!lease) return ::kesh::Fail(Wrap(std::move(lease).error(), "work: beginning a read"));
  auto tx = (*lease)->BeginRead();
  if (!tx) return ::kesh::Fail(Wrap(std::move(tx).error(), "work: beginning a read"));
  Result<T> r = read(**lease);
  (void)tx->Rollback();
  return r;
}

}  // namespace kesh::work
