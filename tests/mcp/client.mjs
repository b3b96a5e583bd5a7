// Connects to the local API server's MCP endpoint with the SDK's SSE client, initialises, lists the
// tools and calls both; prints one JSON line with what it saw. Usage: node client.mjs <base-url>
import { Client } from "@modelcontextprotocol/sdk/client/index.js";
import { SSEClientTransport } from "@modelcontextprotocol/sdk/client/sse.js";

const base = process.argv[2];
const client = new Client({ name: "corvane-test", version: "1.0.0" });
const transport = new SSEClientTransport(new URL("/mcp", base));
await client.connect(transport);
const out = { server: client.getServerVersion(), protocol: transport._protocolVersion ?? null };
out.tools = (await client.listTools()).tools.map((t) => t.name);
out.signals = await client.callTool({ name: "get_trade_signals", arguments: { module: "coin" } });
out.orders = await client.callTool({ name: "get_trade_orders", arguments: { module: "coin" } });
await client.close();
console.log(JSON.stringify(out));
