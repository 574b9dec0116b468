// A plugin on the MCP SDK's own server: its tool asks the client for its roots in the middle of
// the call and answers with what the client said, so a test sees the client's refusal as the
// SDK received it. Run as `node roots_asker.mjs`.
import { McpServer } from "@modelcontextprotocol/sdk/server/mcp.js";
import { StdioServerTransport } from "@modelcontextprotocol/sdk/server/stdio.js";

const server = new McpServer({ name: "roots-asker", version: "1.0.0" });

server.registerTool(
  "ask_roots",
  { description: "Asks the client for its roots and returns its answer." },
  async () => {
    try {
      const roots = await server.server.listRoots();
      return { content: [{ type: "text", text: JSON.stringify({ roots }) }] };
    } catch (error) {
      return { content: [{ type: "text", text: JSON.stringify({ code: error.code, message: error.message }) }] };
    }
  },
);

await server.connect(new StdioServerTransport());
