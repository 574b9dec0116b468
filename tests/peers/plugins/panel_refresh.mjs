// A panel plugin on the MCP SDK's own server. verlith_panel draws how often it was drawn; after the
// first drawing the plugin asks once, unprompted, to be drawn anew. The tool poke asks for it in
// the middle of its own call. Run as `node panel_refresh.mjs`.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const server = new McpServer({ name: "panel-refresh", version: "1.0.0" });
const refresh = { method: "notifications/verlith/refresh", params: {} };
let renders = 0;

server.registerTool("verlith_panel", { description: "The panel." }, async () => {
  renders += 1;
  if (renders === 1) setTimeout(() => server.server.notification(refresh), 100);
  const view = { title: "Ticker", blocks: [{ type: "text", text: `renders: ${renders}` }] };
  return { content: [{ type: "text", text: JSON.stringify(view) }] };
});

server.registerTool("poke", { description: "Asks for the panel to be drawn anew." }, async (extra) => {
  await extra.sendNotification(refresh);
  return { content: [{ type: "text", text: "poked" }] };
});

await server.connect(new StdioServerTransport());
