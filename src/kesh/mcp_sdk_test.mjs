// The real `kesh mcp` driven by the official TypeScript MCP client, next to
// a real `kesh daemon`, on a temp HOME. Off by default (configure with
// -DKESH_MCP_SDK=ON and -DKESH_MCP_SDK_DIR=<a folder where
// `npm install @modelcontextprotocol/sdk` ran>); it exits 77 (skipped) when
// the client package cannot be loaded, so it never reaches the network.
//
//   node mcp_sdk_test.mjs <path of the kesh binary>

import { spawn, execFileSync } from "node:child_process";
import { mkdtempSync, mkdirSync, writeFileSync, rmSync } from "node:fs";
import { createRequire } from "node:module";
import { tmpdir } from "node:os";
import { join } from "node:path";

const SKIP = 77;
const kesh = process.argv[2];
const sdkDir = process.env.KESH_MCP_SDK_DIR || "";
if (!kesh) {
  console.error("usage: node mcp_sdk_test.mjs <kesh binary>");
  process.exit(2);
}

let Client, StdioClientTransport;
try {
  const require = createRequire(join(sdkDir || process.cwd(), "package.json"));
  ({ Client } = require("@modelcontextprotocol/sdk/client/index.js"));
  ({ StdioClientTransport } = require("@modelcontextprotocol/sdk/client/stdio.js"));
} catch (e) {
  console.log(`SKIP: the MCP client package is not installed under "${sdkDir}": ${e.message}`);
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
  daemon.stdout.on("data", (b) => {
    daemonOut += b;
    if (daemonOut.includes("kesh daemon serving")) {
      clearTimeout(timer);
      resolve();
    }
  });
  daemon.on("exit", (c) => reject(new Error(`the daemon exited with ${c}: ${daemonOut}`)));
});

const textOf = (r) => (r.content && r.content[0] && r.content[0].text) || "";
const client = new Client({ name: "kesh-sdk-test", version: "1" });
try {
  await client.connect(new StdioClientTransport({ command: kesh, args: ["mcp"], env, cwd: repo }));
  expect(client.getServerVersion()?.name === "kesh", "the server names itself kesh", client.getServerVersion());

  const { tools } = await client.listTools();
  const names = tools.map((t) => t.name);
  expect(names.length === 10, "ten tools", names);
  for (const n of ["identify", "announce", "step", "verdict", "reply", "flowchart", "pin", "work", "plan", "explore"]) {
    expect(names.includes(n), `the tool ${n} is listed`, names);
  }
  for (const t of tools) expect(t.inputSchema && t.inputSchema.type === "object", `${t.name} has an object schema`, t.inputSchema);

  await client.ping();

  let r = await client.callTool({ name: "announce", arguments: { kind: "memo" } });
  expect(r.isError === true && textOf(r) === "`memo` is not a kind: document | report | pr | commit | file",
         "a kind that is none is refused", r);
  r = await client.callTool({ name: "announce", arguments: { kind: "doc", ref: "  " } });
  expect(r.isError === true && textOf(r).startsWith("`ref` is required"), "an empty ref is refused", r);
  r = await client.callTool({ name: "announce", arguments: { kind: "doc", ref: "x.md", what: "a note", summary: "  It says x.  " } });
  expect(!r.isError && textOf(r).startsWith("announced document x.md\nwhat     a note\nsummary  It says x.\n"),
         "the announcement's reply lines are trimmed", r);

  r = await client.callTool({ name: "step", arguments: {} });
  expect(r.isError === true, "a tool not built yet answers with an error", r);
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
