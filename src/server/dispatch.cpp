#include <fmt/format.h>

#include <algorithm>
#include <string>
#include <thread>

#include "base/json_record.h"
#include "base/log.h"
#include "base/thread.h"
#include "server/client.h"
#include "server/server.h"
#include "server/subscribe.h"
#include "server/workers.h"
#include "verbs/verb.h"
#include "wire/envelope.h"
#include "wire/lines.h"

namespace kesh::server {

namespace {

bool IsTranscriptType(std::string_view t) {
  return t == "transcript" || t == "fetch" || t == "transcript_follow" ||
         t == "transcript_unfollow";
}

}  // namespace

Server::VerbWorkers& Server::Workers(const std::string& verb, int workers) {
  MutexLock lock(workers_mu_);
  VerbWorkers& w = workers_[verb];
  if (!w.coalesced) {
    w.coalesced = std::make_unique<Coalesced>(verb, std::max(1, workers));
    w.latest = std::make_unique<LatestWins>(verb);
    // Made while the server ends: stopped before any thread starts.
    if (workers_stopped_) {
      w.coalesced->Stop();
      w.latest->Stop();
    }
  }
  return w;
}

void Server::Answer(Client& c, std::string_view verb, std::string_view line,
                    const Result<verbs::Reply>& reply) {
  if (!reply) {
    SendLine(c, verbs::ErrorLineOf(reply.error(), verb, line, Now()));
    return;
  }
  if (*reply) SendLine(c, std::move(**reply));
}

void Server::AnswerAndHangUp(Client& c, const Error& err) {
  Outbound e;
  e.line = MakeBytes(verbs::ErrorLineOf(err, "", "", Now()));
  c.out.EnqueueAndHangUp(std::move(e));
}

void Server::HandleLine(Client& c, std::string_view line) {
  Result<Subscribe> head = wire::DecodeLine<Subscribe>(line);
  if (!head) {
    Answer(c, "", line, Fail(verbs::BadRequest(head.error())));
    return;
  }
  const std::string& type = head->type;
  const verbs::Entry* e = verbs_.Find(type);
  if (!e) {
    Answer(c, "", line, Fail(verbs::LineError("", "unknown type " + type)));
    return;
  }
  if (Stopping() && e->kind != verbs::Kind::kRead) {
    if (e->kind == verbs::Kind::kCommand) Refuse(c, *e, line);
    return;
  }
  verbs_.Notify(*e);
  if (e->run == verbs::Run::kOnce) {
    RunOnce(c, *e, line);
    return;
  }
  if (!e->handler) {
    Own(c, *head, line);
    return;
  }
  Run(c, *e, line);
}

void Server::Run(Client& c, const verbs::Entry& e, std::string_view line) {
  if (e.run == verbs::Run::kInline) {
    Answer(c, e.name, line, e.handler(line));
    return;
  }
  if (e.check) {
    if (Status st = e.check(line); !st) {
      Answer(c, e.name, line, Fail(std::move(st).error()));
      return;
    }
  }
  // The entry lives as long as the table, which lives as long as the server.
  const verbs::Entry* ep = &e;
  auto run = [ep](std::string_view l) {
    if (Result<verbs::Reply> r = ep->handler(l); !r) {
      Log(fmt::format("kesh: {}: {}", ep->name, r.error().text()));
    }
  };
  // Side work runs tracked, so the server's end waits for it.
  auto tracked = [this](const std::function<void()>& job) { Tracked(job); };
  switch (e.run) {
    case verbs::Run::kCoalesced: {
      std::string own = "{\"type\":\"" + e.name + "\"}";
      if (e.jobs.empty()) {
        Workers(e.name).coalesced->Put(tracked, [run, own] { run(own); });
        return;
      }
      // Each job on a slot of its own, so a waiting one drops only its kind.
      for (size_t i = 0; i < e.jobs.size(); ++i) {
        const verbs::Job* job = &e.jobs[i];
        Workers(e.name + "#" + std::to_string(i), job->workers)
            .coalesced->Put(tracked, [ep, job, own] {
              if (Result<verbs::Reply> r = job->handler(own); !r) {
                Log(fmt::format("kesh: {}: {}", ep->name, r.error().text()));
              }
            });
      }
      return;
    }
    case verbs::Run::kLatest:
      Workers(e.name).latest->Ask(std::vector<std::string>{std::string(line)}, tracked,
                                  [run](const std::vector<std::string>& l) { run(l.front()); });
      return;
    case verbs::Run::kThread: {
      jobs_.Add();
      Status started = StartDetached("a " + e.name + " request", [this, run, l = std::string(line)] {
        Tracked([&] { run(l); });
        jobs_.Done();
      });
      if (!started) {
        jobs_.Done();
        Log(fmt::format("kesh: {}; this request was refused, still serving", started.error().text()));
        Answer(c, e.name, line,
               Fail(verbs::LineError(e.name, "the daemon could not start this work; try again in a moment")));
      }
      return;
    }
    case verbs::Run::kInline:
    case verbs::Run::kOnce:
      return;
  }
}

void Server::Own(Client& c, const Subscribe& head, std::string_view line) {
  const std::string& type = head.type;
  if (type == "subscribe") {
    {
      kesh::MutexLock lock(c.mu);
      if (!head.client.empty()) c.name = head.client.substr(0, kMaxClientName);
      if (head.current) c.current = true;
    }
    SetProtocol(c, head.protocol.level);
    AskSnapshot(c, head.topics.empty() ? DefaultTopics : head.topics);
  } else if (type == "ping") {
    SendLine(c, wire::PongLine(Now()));
  } else if (type == "resync") {
    Result<ResyncRequest> req = wire::DecodeLine<ResyncRequest>(line);
    if (!req) {
      Answer(c, "", line, Fail(verbs::BadRequest(req.error())));
      return;
    }
    Resync(c, req->topics);
  } else if (IsTranscriptType(type)) {
    transcripts_.Handle(c, type, line);
  } else if (type == "repository_map") {
    HandleRepositoryMap(c, line);
  } else if (type == "receipts") {
    HandleReceipts(c, line);
  } else if (auto read = detail_reads_.find(type); read != detail_reads_.end()) {
    HandleDetailRead(c, read->second, line);
  } else {
    Answer(c, "", line, Fail(verbs::LineError("", "unknown type " + type)));
  }
}

}  // namespace kesh::server
