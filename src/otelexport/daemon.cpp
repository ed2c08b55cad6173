#include "otelexport/daemon.h"

#include <fmt/format.h>

#include <exception>
#include <vector>

#include "base/log.h"
#include "base/thread.h"
#include "health/words.h"
#include "otelexport/internal/discover.h"
#include "otlp/grpc_sender.h"

namespace kesh::otelexport {

namespace {

// Waits until ready closes, ctx ends or, when given, also closes; whether
// ready closed.
bool waitFor(const Signal& ready, const Context& ctx, const Signal* also) {
  if (ready.IsClosed()) return true;
  auto [w, cancel] = WithCancel(ctx);
  {
    Signal::Subscription onReady = ready.OnClose(cancel);
    Signal::Subscription onAlso;
    if (also) onAlso = also->OnClose(cancel);
    w.Done().Wait();
  }
  cancel();
  return ready.IsClosed();
}

}  // namespace

std::shared_ptr<Daemon> Daemon::Launch(const Context& ctx, Setup setup) {
  std::shared_ptr<Daemon> d(new Daemon());
  if (!setup.Logf) setup.Logf = [](std::string_view) {};
  if (!setup.start) setup.start = Exporter::Start;
  d->setup_ = std::move(setup);
  Daemon* self = d.get();
  Result<std::thread> t = StartThread("trace discovery", [self, ctx] { self->discover(ctx); });
  if (t) {
    d->task_ = std::move(*t);
  } else {
    // Discovery reads a few small files: done in place rather than not at all.
    d->discover(ctx);
  }
  return d;
}

Daemon::~Daemon() {
  std::call_once(joined_, [this] {
    if (task_.joinable()) task_.join();
  });
}

void Daemon::discover(const Context& ctx) {
  std::vector<std::string> lines;
  try {
    Target t = Discover(setup_.roots);
    std::lock_guard lock(mu_);
    target_ = std::move(t);
    if (!target_.Configured()) {
      // Traces were not asked for: nothing to say.
    } else if (!target_.Off.empty()) {
      off_ = target_.Off;
    } else if (!stopping_) {
      if (!setup_.Work) {
        off_ = kOffNoWorkStore;
      } else if (!setup_.Work->Events) {
        off_ = kOffSharedWork;
      } else {
        if (target_.GRPC) otlp::SilenceGrpcLog();
        Options o;
        o.Endpoint = target_.Endpoint;
        o.GRPC = target_.GRPC;
        for (const auto& [name, value] : target_.Headers) o.Headers[name] = value.Reveal();
        o.Source = target_.Source;
        o.StateDir = setup_.roots.StateDir;
        o.Reader = setup_.Work->Events;
        o.Sessions = setup_.Sessions;
        o.Version = setup_.Version;
        o.Logf = setup_.Logf;
        o.exporter = setup_.exporter;
        if (setup_.tune) setup_.tune(o);
        Result<std::unique_ptr<Exporter>> x = setup_.start(ctx, std::move(o));
        if (!x) {
          off_ = Is(x.error(), ErrCursorUnreadable)    ? kOffCursor
                 : Is(x.error(), ErrSenderUnavailable) ? kOffSender
                                                       : internal::kOffAddress;
        } else {
          x_ = std::move(*x);
          // Only the host form: the address may carry a path or a user name,
          // and the headers never show.
          lines.push_back(fmt::format("traces: sending task events to {} (from {})",
                                      health::TraceHost(target_.Endpoint), target_.Source));
        }
      }
    }
    if (!off_.empty()) lines.push_back(off_);
  } catch (const std::exception& e) {
    lines.push_back(fmt::format("traces: internal error: {}", e.what()));
  } catch (...) {
    lines.push_back("traces: internal error");
  }
  for (const std::string& l : lines) setup_.Logf(l);
  ready_.Close();
}

void Daemon::Pass(const Context& ctx) {
  if (!waitFor(ready_, ctx, &stopping_signal_)) return;
  Exporter* x = nullptr;
  {
    std::lock_guard lock(mu_);
    if (stopping_) return;
    x = x_.get();
  }
  // x_ is set before ready_ closes and kept for the Daemon's life.
  if (x) x->Pass(ctx);
}

std::optional<health::TraceStatus> Daemon::TraceStatus() const {
  if (!ready_.IsClosed()) return std::nullopt;
  std::lock_guard lock(mu_);
  if (!target_.Configured()) return std::nullopt;
  if (x_) return x_->Stats();
  health::TraceStatus s;
  s.Source = target_.Source;
  s.Off = off_;
  return s;
}

Status Daemon::Shutdown(const Context& ctx) {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  stopping_signal_.Close();
  if (!waitFor(ready_, ctx, nullptr)) return ctx.Err();
  // The task is past its last step: joined here, since the daemon ends its
  // process without running destructors.
  std::call_once(joined_, [this] {
    if (task_.joinable() && task_.get_id() != std::this_thread::get_id()) task_.join();
  });
  Exporter* x = nullptr;
  {
    std::lock_guard lock(mu_);
    x = x_.get();
  }
  if (x) x->Shutdown(ctx);
  return Ok();
}

}  // namespace kesh::otelexport
