// The MCP SDK's own Client making echo calls on server-everything, the yardstick for the
// application's client in bench/bench_plugins.cpp. Run as `node echo_client.mjs`: once connected
// and warmed up it prints "ready"; then each line holding a number N on standard input runs N
// sequential echo calls and prints one JSON line {"calls":N,"seconds":S}. It ends at the end of
// its input.
import { createInterface } from "node:readline";
import { fileURLToPath } from "node:url";
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { StdioClientTransport } from "@modelcontextprotocol/sdk/client/stdio.js";

const server = fileURLToPath(
  new URL("../node_modules/@modelcontextprotocol/server-everything/dist/index.js", import.meta.url),
);
const client = new Client({ name: "echo-bench", version: "1.0.0" });
await client.connect(new StdioClientTransport({ command: process.execPath, args: [server, "stdio"], stderr: "ignore" }));

const echo = async () => {
  const result = await client.callTool({ name: "echo", arguments: { message: "ping" } });
  if (result.content?.[0]?.text !== "Echo: ping") throw new Error(`unexpected answer ${JSON.stringify(result)}`);
};
for (let i = 0; i < 50; i++) await echo();
console.log("ready");

for await (const line of createInterface({ input: process.stdin })) {
  const calls = Number(line);
  const start = process.hrtime.bigint();
  for (let i = 0; i < calls; i++) await echo();
  const seconds = Number(process.hrtime.bigint() - start) / 1e9;
  console.log(JSON.stringify({ calls, seconds }));
}
await client.close();
