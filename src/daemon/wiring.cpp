#include "daemon/wiring.h"

#include "daemon/engine_port.h"
#include "daemon/verbs.h"
#include "server/server.h"

namespace kesh::daemon {

Wiring WireServing(EnginePort& engine, server::Server& srv, const WiringOptions& opts) {
  const Clock& clock = opts.clock ? *opts.clock : SystemClock();
  BuildFunc build = opts.build;
  if (!build) {
    EnginePort* e = &engine;
    build = [e](Time at, std::string_view) { return e->Snapshot(at); };
  }
  Wiring w;
  w.paths = WireMaintained(engine, srv, std::move(build), opts.logf, opts.timings, clock);
  w.cadence = WireScanCadence(engine, srv, opts.scan_fast, opts.scan_quiet, opts.scan_slow,
                              opts.logf, clock);
  WireVerbs(opts.run, engine, srv, w.paths, opts.logf, clock);
  for (verbs::Entry e : opts.verbs) {
    if (e.once)
      e.once = MarkedOnce(e.name, std::move(e.once), engine, w.paths ? w.paths->clicks() : nullptr,
                          opts.logf, clock);
    // The socket's table keeps a verb's kind and refusal; a feature brings
    // the answer, through the gate when it runs once per request id, or the
    // callback of a read the socket bounds itself.
    if (e.read.has_value()) {
      srv.TakeRead(e.name, e.read);
    } else if (srv.verbs().Find(e.name) && e.once) {
      srv.HandleOnce(e.name, e.once, e.lane);
    } else if (srv.verbs().Find(e.name)) {
      srv.Handle(e.name, e.handler);
    } else if (Status st = srv.verbs().Add(e); !st) {
      LogTo(opts.logf, "daemon: " + st.error().text());
    }
  }
  return w;
}

}  // namespace kesh::daemon
