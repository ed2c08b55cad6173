// Sends the spans a JSON file describes through the npm OpenTelemetry SDK
// and its OTLP/HTTP protobuf exporter, in one request, to the address given:
// the reference the trace exporter's own requests are compared with.
//
//   node otlp_npm_reference.mjs <spans.json> <url>
//
// The packages come from the folder in KESH_OTLP_NPM_DIR (its node_modules).
// Exits 77 when they cannot be loaded there, 1 when the export fails.
import { createRequire } from "node:module";
import { readFileSync } from "node:fs";
import path from "node:path";

const [file, url] = process.argv.slice(2);
const dir = process.env.KESH_OTLP_NPM_DIR;
if (!file || !url || !dir) {
  console.error("usage: KESH_OTLP_NPM_DIR=<folder> node otlp_npm_reference.mjs <spans.json> <url>");
  process.exit(2);
}
const require = createRequire(path.join(dir, "package.json"));
let api, base, resources, proto;
try {
  api = require("@opentelemetry/api");
  base = require("@opentelemetry/sdk-trace-base");
  resources = require("@opentelemetry/resources");
  proto = require("@opentelemetry/exporter-trace-otlp-proto");
} catch (e) {
  console.error(`SKIP: the OpenTelemetry packages cannot be loaded from ${dir}: ${e.message}`);
  process.exit(77);
}

const want = JSON.parse(readFileSync(file, "utf8"));
// Times as [seconds, nanoseconds], exact to the nanosecond.
const hr = (ns) => [Number(BigInt(ns) / 1000000000n), Number(BigInt(ns) % 1000000000n)];

const memory = new base.InMemorySpanExporter();
const provider = new base.BasicTracerProvider({
  resource: resources.resourceFromAttributes(want.resource, { schemaUrl: want.schema_url }),
  sampler: new base.AlwaysOnSampler(),
  spanProcessors: [new base.SimpleSpanProcessor(memory)],
});
const tracer = provider.getTracer(want.scope);
for (const s of want.spans) {
  const attributes = {};
  for (const a of s.attrs) attributes[a.key] = "int" in a ? a.int : a.string;
  const span = tracer.startSpan(s.name, { root: true, startTime: hr(s.start_ns), attributes });
  span.end(hr(s.end_ns));
}

const exporter = new proto.OTLPTraceExporter({ url });
const spans = memory.getFinishedSpans();
const result = await new Promise((resolve) => exporter.export(spans, resolve));
await exporter.shutdown();
await provider.shutdown();
if (result.code !== 0) {
  console.error(`the export failed: ${result.error ?? result.code}`);
  process.exit(1);
}
console.log(`sent ${spans.length} spans`);
