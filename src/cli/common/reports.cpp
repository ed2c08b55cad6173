#include "cli/common/reports.h"

#include <sys/stat.h>

#include <cstdio>
#include <utility>

#include <fmt/format.h>

#include "atomicfile/atomicfile.h"
#include "base/flags.h"
#include "base/path.h"
#include "base/stages.h"
#include "buildinfo/buildinfo.h"
#include "config/config.h"
#include "daemon/oneshot.h"
#include "engine/engine.h"
#include "engine/stores.h"
#include "cli/common/termout.h"
#include "cli/common/verb_flags.h"
#include "repos/keep_out.h"
#include "outputs/store.h"
#include "registry/store.h"
#include "topics/outputs/scan.h"
#include "wire/build_timing.h"
#include "wire/snapshot.h"
#include "wire/topics_runtimes.h"

namespace kesh::cli {

namespace {}  // namespace

StoreExportFlags DefineStoreExportFlags(FlagSet& flags) {
  flags.Bool("json", true, "print the state as JSON (the only format)");
  return {flags.String("out", "", "write to this file instead of stdout")};
}

namespace {

// Flags of both exports: a help request is a usage error here.
struct ExportFlags {
  bool ok = false;
  std::string out;
};
ExportFlags ParseExport(std::string name, const std::vector<std::string>& args) {
  FlagSet flags(std::move(name), stderr);
  const StoreExportFlags f = DefineStoreExportFlags(flags);
  if (Status st = flags.Parse(args); !st) return {};
  return {true, *f.out};
}

// Writes an export to --out or standard output; prefix names the verb.
int Deliver(std::string_view prefix, const Result<std::string>& bytes, const std::string& out,
            const std::string& db) {
  if (!bytes) {
    Put(stderr, fmt::format("{}: {}\n", prefix, bytes.error().text()));
    return 1;
  }
  if (out.empty()) return EmitEncoded(bytes);
  if (Status st = atomicfile::Write(out, *bytes, 0600); !st) {
    Put(stderr, fmt::format("{}: {}\n", prefix, st.error().text()));
    return 1;
  }
  Put(stdout, fmt::format("wrote {} ({} bytes) from {}\n", out, bytes->size(), db));
  return 0;
}

}  // namespace

namespace {

// What `kesh version --json` prints: the version, as the text says it, and
// the build record.
struct VersionShown {
  std::string version, tag, commit, built_at, platform;
};
KESH_JSON_RECORD(VersionShown, KESH_F(version, "version"), KESH_F(tag, "tag", json::kOmitEmpty),
                 KESH_F(commit, "commit"), KESH_F(built_at, "built_at"), KESH_F(platform, "platform"));

}  // namespace

VersionFlags DefineVersionFlags(FlagSet& flags) {
  VersionFlags f;
  f.as_json = flags.Bool("json", false, "emit the build stamp as JSON");
  return f;
}

int RunVersion(const std::vector<std::string>& args) {
  FlagSet flags("version", stderr);
  const VersionFlags f = DefineVersionFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  const buildinfo::Stamp s = buildinfo::Current();
  if (*f.as_json) {
    // The version the text names first, then the build record's members.
    const VersionShown b{s.tag.empty() ? "0.0.0-dev" : s.tag, s.tag, s.commit, s.date, s.platform};
    Result<std::string> data = json::Encode(b, VerbJSONOptions());
    if (!data) return EmitEncoded(Fail(data.error()));
    return Emit(TopicEnvelope("version", json::Raw::Trusted(std::move(*data)), Now()));
  }
  std::string text = fmt::format("kesh {} · {} · built {} · {}\n",
                                 s.tag.empty() ? "0.0.0-dev" : s.tag, s.commit, s.date, s.platform);
  if (s.tag.empty()) text += "no tag — this build was not made from a released version\n";
  Put(stdout, text);
  return 0;
}

SnapshotFlags DefineSnapshotFlags(FlagSet& flags) {
  SnapshotFlags f;
  f.no_refresh = flags.Bool("no-refresh", false, "do not refresh the Claude usage cache first");
  f.scan =
      flags.Bool("scan", true,
                 "run an output-detection pass first (--scan=false reads what is already on file)");
  f.timing =
      flags.Bool("timing", false,
                 "print where the full build spent its time, by stage, instead of the snapshot");
  return f;
}

int RunSnapshot(const std::vector<std::string>& args) {
  FlagSet flags("snapshot", stderr);
  const SnapshotFlags f = DefineSnapshotFlags(flags);
  if (Status st = flags.Parse(args); !st) return Is(st.error(), kErrHelp) ? 0 : 2;
  if (StopAfterParse()) return 0;
  outputs::SetStayOut(true);
  std::unique_ptr<daemon::OneShot> one = daemon::Prepare(!*f.no_refresh);
  // The repositories, their maps and the workspaces before the build.
  one->RescanRepos(Now());
  if (*f.scan) (void)topics::outputs::ScanOutputs(one->engine(), Now());
  if (*f.timing) {
    (void)one->engine().Snapshot(Now());
    const wire::Snapshot warm = one->engine().Snapshot(Now());
    const wire::BuildTiming t = warm.timing ? *warm.timing : wire::BuildTiming{};
    std::string text = "warm build — the second of two in this process; the first, cold, is not shown\n";
    text += t.Table();
    text += "\n";
    t.AppendLine(text, "");
    text += "\n";
    Put(stdout, text);
    return 0;
  }
  const Time now = Now();
  return EmitSnapshot(one->engine().Snapshot(now), now, /*as_contract=*/true);
}

int EmitSnapshot(const wire::Snapshot& snap, Time at, bool as_contract) {
  StageTimer t("encode and print");
  // The snapshot is written indented inside its envelope in one pass: made
  // compact first, its bytes were scanned a second time to indent them. The
  // envelope's data is its last member, so it follows the others by hand.
  const wire::Envelope env = TopicEnvelope("", json::Raw{}, at);
  std::string text;
  json::Options options = EmitOptions();
  options.lists_never_null = !as_contract;
  json::Writer w(text, options);
  w.BeginObject();
  json::WriteFields(w, env);
  w.Key("data");
  json::Write(w, snap);
  w.EndObject();
  if (!w.ok()) return EmitEncoded(Fail(w.status().error()));
  // Moved: a copy would be the whole document again in fresh pages.
  return EmitEncoded(std::move(text));
}

int RunRegistry(const std::vector<std::string>& args) {
  if (args.empty() || args[0] != "export") {
    Put(stderr, "kesh registry export [--json] [--out <file>]\n");
    return 2;
  }
  ExportFlags f = ParseExport("registry export", {args.begin() + 1, args.end()});
  if (!f.ok) return 2;
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  // The reader never creates, migrates or writes registry.db.
  std::unique_ptr<registry::Registry> reg = registry::Registry::NewReader(cfg.StateDir);
  Result<std::string> bytes = reg->Model().ExportJSON();
  const std::string db = reg->DBPath();
  (void)reg->Close();
  return Deliver("kesh registry export", bytes, f.out, db);
}

int RunOutputsExport(const std::vector<std::string>& args) {
  ExportFlags f = ParseExport("outputs export", args);
  if (!f.ok) return 2;
  if (StopAfterParse()) return 0;
  const config::Config cfg = config::Load();
  // The reader never creates, migrates, imports or writes outputs.db.
  std::unique_ptr<outputs::Store> store = outputs::Store::NewReader(cfg.StateDir);
  Result<std::string> bytes = store->ExportJSON();
  const std::string db = store->Path();
  (void)store->Close();
  return Deliver("kesh outputs export", bytes, f.out, db);
}

}  // namespace kesh::cli
