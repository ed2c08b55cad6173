// The real `kesh mcp` driven by the official TypeScript MCP client, next to
// a real `kesh daemon`, on a temp HOME. Off by default (configure with
// -DKESH_MCP_SDK=ON; mcp_sdk_setup.sh installs the pinned client into the
// build folder first). It exits 77 (skipped) when the client package cannot
// be loaded from KESH_MCP_SDK_DIR, and fails instead in CI (CI=true); it
// never reaches the network itself.
//
//   node mcp_sdk_test.mjs <path of the kesh binary>

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const SKIP = process.env.CI === "true" ? 1 : 77;
const kesh = process.argv[2];
const sdkDir = process.env.KESH_MCP_SDK_DIR || "";
if (!kesh) {
  console.error("usage: node mcp_sdk_test.mjs <kesh binary>");
  process.exit(2);
}

let Client, StdioClientTransport, McpError, Ajv;
try {
  const require = createRequire(join(sdkDir || process.cwd(), "package.json"));
  ({ Client } = require("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js"));
  ({ McpError } = require("@modelcontextprotocol/sdk/types.js"));
  Ajv = require("ajv").default;  // the client's own dependency
} catch (e) {
  console.log(`${SKIP === 77 ? "SKIP" : "FAIL (CI=true)"}: the MCP client package is not installed under "${sdkDir}": ${e.message}`);
  process.exit(SKIP);
}

let failures = 0;
function expect(ok, what, got) {
  if (ok) return;
  failures++;
  console.error(`FAIL: ${what}${got === undefined ? "" : `\n  got: ${JSON.stringify(got)}`}`);
}

const home = mkdtempSync(join(tmpdir(), "kesh-sdk-"));
const state = join(home, "state");
mkdirSync(state);
const env = { HOME: home, KESH_STATE_DIR: state, PATH: "/usr/bin:/bin" };
const repo = join(home, "repo");
mkdirSync(repo);
const git = (...a) => execFileSync("git", ["-C", repo, ...a], { env: { ...env, GIT_CONFIG_NOSYSTEM: "1" } });
git("init", "-q", "-b", "main");
git("-c", "user.email=t@example.com", "-c", "user.name=t", "commit", "-q", "--allow-empty", "-m", "start");
writeFileSync(join(repo, "x.md"), "x\n");

const daemon = spawn(kesh, ["daemon"], { env, stdio: ["ignore", "pipe", "pipe"] });
let daemonOut = "";
await new Promise((resolve, reject) => {
  const timer = setTimeout(() => reject(new Error(`the daemon did not start: ${daemonOut}`)), 20000);
  // The daemon's lines go through its logger, which writes to standard error.
  const onData = (b) => {
    daemonOut += b;
    if (daemonOut.includes("kesh daemon serving")) {
      clearTimeout(timer);
      resolve();
    }
  };
  daemon.stdout.on("data", onData);
  daemon.stderr.on("data", onData);
  daemon.on("exit", (c) => reject(new Error(`the daemon exited with ${c}: ${daemonOut}`)));
});

const textOf = (r) => (r.content && r.content[0] && r.content[0].text) || "";
const client = new Client({ name: "kesh-sdk-test", version: "1" });
try {
  await client.connect(new StdioClientTransport({ command: kesh, args: ["mcp"], env, cwd: repo }));
  const info = client.getServerVersion();
  expect(info?.name === "kesh" && info?.version === "2b", "the server is kesh 2b", info);
  expect((client.getInstructions() || "").length > 0, "the server gives instructions");

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  expect(names.length === 10, "ten tools", names);
  for (const n of ["identify", "announce", "step", "verdict", "reply", "flowchart", "pin", "work", "plan", "explore"]) {
    expect(names.includes(n), `the tool ${n} is listed`, names);
  }
  for (const t of tools) {
    expect(t.inputSchema && t.inputSchema.type === "object", `${t.name} has an object schema`, t.inputSchema);
    try {
      new Ajv({ strict: true }).compile(t.inputSchema);
    } catch (e) {
      expect(false, `${t.name}'s schema compiles under strict Ajv`, e.message);
    }
  }
  const work = tools.find((t) => t.name === "work");
  const wp = work?.inputSchema?.properties || {};
  expect(JSON.stringify(wp.action?.enum?.slice(-1)) === '["prepare"]' && wp.action?.enum?.length === 17,
         "the work action enum has seventeen values ending in prepare", wp.action);
  expect(JSON.stringify(work?.inputSchema?.required) === '["action"]', "work requires only action", work?.inputSchema?.required);
  try {
    const check = new Ajv({ strict: true }).compile(work.inputSchema);
    expect(check({ action: "claim", task: "T-1" }), "a claim passes the work schema", check.errors);
    expect(check({ action: "ask-human", options: [{ label: "a" }], findings_done: [9], chose_none: false }),
           "options with a label, integer findings and a boolean pass", check.errors);
    expect(!check({ task: "T-1" }), "a call without action fails the work schema");
    expect(!check({ action: "tidy" }), "an action that is none fails the work schema");
    expect(!check({ action: "prepare", prepared: { decision: "x", why: "y" } }), "prepared rejects other keys");
    expect(!check({ action: "prepare", prepared: { context: "x" } }), "prepared needs decision");
    expect(!check({ action: "ask-human", options: [{ id: "a" }] }), "an option needs its label");
    expect(!check({ action: "ask-human", satisfied_by: { url: "u", state: "closed" } }), "only merged answers");
    expect(!check({ action: "heartbeat", findings_done: ["9"] }), "findings are integers");
  } catch (e) {
    expect(false, "the work schema compiles", e.message);
  }
  const plan = tools.find((t) => t.name === "plan");
  const pp = plan?.inputSchema?.properties || {};
  expect(JSON.stringify(pp.action?.enum) ===
           '["create","step","after","route","ask-to-start","start","amend","branch","ask","show","list"]',
         "the plan action enum has its eleven actions in order", pp.action);
  expect(JSON.stringify(pp.kind?.enum) === '["task","gate","handoff","launch","check","milestone"]',
         "the plan kinds", pp.kind);
  expect(JSON.stringify(pp.size?.enum) === '["S","M","L","XL"]', "the plan sizes", pp.size);
  expect(pp.check?.type === "object" && pp.check?.properties?.url?.type === "string" &&
           pp.check?.properties?.state?.type === "string" && pp.check?.required === undefined,
         "check is an object of url and state with nothing required", pp.check);
  expect(JSON.stringify(plan?.inputSchema?.required) === '["action"]', "plan requires only action",
         plan?.inputSchema?.required);
  try {
    const check = new Ajv({ strict: true }).compile(plan.inputSchema);
    expect(check({ action: "after", plan: "P-1", step: "b", after: [] }), "an after with [] passes the plan schema",
           check.errors);
    expect(!check({ plan: "P-1" }), "a call without action fails the plan schema");
    expect(!check({ action: "step", kind: "chore" }), "a kind that is none fails the plan schema");
  } catch (e) {
    expect(false, "the plan schema compiles", e.message);
  }
  const explore = tools.find((t) => t.name === "explore");
  const ep = explore?.inputSchema?.properties || {};
  expect(JSON.stringify(ep.action?.enum) ===
           '["open","round","refresh","research","ask","answer","shelve","reopen","hand","show","list"]',
         "the explore action enum has its eleven actions in order", ep.action);
  expect(JSON.stringify(ep.option?.enum) === '["go_on","shelve","hand"]', "the round options", ep.option);
  expect(Object.values(ep).every((p) => p.type === "string") && Object.keys(ep).length === 14,
         "explore has fourteen string properties", ep);
  expect(JSON.stringify(explore?.inputSchema?.required) === '["action"]', "explore requires only action",
         explore?.inputSchema?.required);
  try {
    const check = new Ajv({ strict: true }).compile(explore.inputSchema);
    expect(check({ action: "answer", exploration: "E-1", option: "go_on", words: "more" }),
           "a relayed answer passes the explore schema", check.errors);
    expect(!check({ exploration: "E-1" }), "a call without action fails the explore schema");
    expect(!check({ action: "answer", option: "later" }), "an option that is none fails the explore schema");
  } catch (e) {
    expect(false, "the explore schema compiles", e.message);
  }
  const again = await client.listTools();
  expect(JSON.stringify(again.tools) === JSON.stringify(tools), "two lists are equal");

  await client.ping();

  let r = await client.callTool({ name: "announce", arguments: { kind: "memo" } });
  expect(r.isError === true && textOf(r) === "`memo` is not a kind: document | report | pr | commit | file",
         "a kind that is none is refused", r);
  r = await client.callTool({ name: "announce", arguments: { kind: "doc", ref: "  " } });
  expect(r.isError === true && textOf(r).startsWith("`ref` is required"), "an empty ref is refused", r);
  r = await client.callTool({ name: "announce", arguments: { kind: "doc", ref: "x.md", what: "a note", summary: "  It says x.  " } });
  expect(!r.isError && textOf(r).startsWith("announced document x.md\nwhat     a note\nsummary  It says x.\n"),
         "the announcement's reply lines are trimmed", r);

  r = await client.callTool({ name: "step", arguments: { plan: "a one\nb two", part: "a", for: "run-9" } });
  expect(!r.isError && textOf(r).startsWith("plan declared: 2 parts\n  recorded for run run-9, written by its launcher\n") &&
         textOf(r).includes("It shows on the agent page, beside what Kesh observes."),
         "a plan with a part drops the part", r);
  r = await client.callTool({ name: "step", arguments: { text: "tracing", for: "run-9" } });
  expect(!r.isError && textOf(r).startsWith("step: tracing\n"), "a launcher states a run's step", r);
  r = await client.callTool({ name: "step", arguments: { eta: "+20m", for: "run-9" } });
  expect(!r.isError && textOf(r).startsWith("ETA set for the step: tracing · ETA ") &&
         textOf(r).endsWith("Call it again when the work changes phase."), "an ETA alone is accepted with its tail", r);
  r = await client.callTool({ name: "step", arguments: { part: "a" } });
  expect(r.isError === true && textOf(r) === "step needs one line saying what you are doing now (or `plan`, or `done`)",
         "a part alone gets the step sentence", r);

  r = await client.callTool({ name: "pin", arguments: { title: "t", items: [] } });
  expect(r.isError === true, "a tool not built yet answers with an error", r);
  r = await client.callTool({ name: "work", arguments: {} });
  expect(r.isError === true && (textOf(r) === "`work` is not built into this Kesh yet. Nothing was recorded." ||
                                textOf(r).startsWith("Kesh could not work out which session this call came from")),
         "the work tool refuses: no session, or its actions not built", r);

  const U = "0199a213-81c0-7800-8aa1-bbab2a035a53";
  for (const name of ["announce", "work", "identify"]) {
    r = await client.callTool({ name, arguments: { session: "ses_000000000000" }, _meta: { threadId: U } });
    expect(textOf(r) === "Kesh refused Codex caller identity: transport_conflict", `${name} refuses a conflicting Codex caller`, r);
  }

  const protocolError = async (params) => {
    try {
      await client.callTool(params);
      return { message: "no error" };
    } catch (e) {
      return e instanceof McpError ? { code: e.code, message: e.message } : { message: String(e) };
    }
  };
  let e = await protocolError({ name: "announce", arguments: {}, _meta: { threadId: 42 } });
  expect(e.code === -32602 && e.message.includes("Codex transport thread identity must be a nonempty UUID"),
         "a thread id that is a number is refused", e);
  // The work tool reads its own arguments: a member of the wrong kind is its
  // error, not the protocol's.
  r = await client.callTool({ name: "work", arguments: { conflicts: "adr-1" } });
  expect(r.isError === true && (textOf(r).startsWith("`conflicts` must be") ||
                                textOf(r).startsWith("Kesh could not work out which session this call came from")),
         "conflicts that is a string is the tool's error", r);
  e = await protocolError({ name: "nope", arguments: {} });
  expect(e.message.includes("no tool named nope"), "a tool that is none", e);
} catch (e) {
  failures++;
  console.error(`FAIL: ${e.stack || e}`);
} finally {
  await client.close().catch(() => {});
  daemon.kill("SIGTERM");
  await new Promise((resolve) => daemon.on("exit", resolve));
  rmSync(home, { recursive: true, force: true });
}

if (failures) process.exit(1);
console.log("ok");
