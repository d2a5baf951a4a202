// Drives `TarnwickLink mcp` with the official MCP SDK client over stdio, as an agent's host does,
// and prints what came back as one JSON line: the server the owner named, its tools, the request
// line that a tool call with a target reference reached the owner as, and the answers to calls
// with malformed references.
//
//   node mcp_sdk_client.mjs NODE_MODULES TARNWICK_LINK
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, link] = process.argv.slice(2);
const sdk = (path) =>
  import(pathToFileURL(join(modules, '@modelcontextprotocol', 'sdk', 'dist', 'esm', path)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

// The whole environment: the owner socket is found below XDG_CACHE_HOME.
const transport = new StdioClientTransport({
  command: link, args: ['mcp'], env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'shim-test', version: '1.0.0' });
await client.connect(transport);

const out = { server: client.getServerVersion() };
out.tools = (await client.listTools()).tools.map((tool) => tool.name);
const echoed = await client.callTool({ name: 'echo', arguments: { target_ref: 't12', x: 1 } });
out.forwarded = JSON.parse(echoed.content[0].text);
out.refused = {};
for (const ref of ['x12', 't', 't1a']) {
  try {
    await client.callTool({ name: 'echo', arguments: { target_ref: ref } });
    out.refused[ref] = 'answered';
  } catch (error) {
    out.refused[ref] = { code: error.code, message: error.message };
  }
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
