// Drives the owner's MCP host through `TarnwickLink mcp` with the official MCP SDK client and
// prints what it saw as one JSON line. MODE names the owner it talks to: "one" (one session),
// "two" (two sessions and a chooser) or "windowless" (two sessions, no chooser).
//
//   node mcp_host_sdk_client.mjs NODE_MODULES TARNWICK_LINK MODE
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, link, mode] = process.argv.slice(2);
const sdk = (path) =>
  import(pathToFileURL(join(modules, '@modelcontextprotocol', 'sdk', 'dist', 'esm', path)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');
const { ToolListChangedNotificationSchema } = await sdk('types.js');

const out = {};
const transport = new StdioClientTransport({
  command: link, args: ['mcp'], env: process.env, stderr: 'inherit' });
// The client hands the negotiated version to a transport that takes it.
transport.setProtocolVersion = (version) => { out.protocolVersion = version; };
const client = new Client({ name: 'host-test', version: '1.0.0' });
let changed = 0;
let waiting = null;
client.setNotificationHandler(ToolListChangedNotificationSchema, async () => {
  changed += 1;
  if (waiting) waiting();
});
const nextChange = (seen) => new Promise((resolve) => {
  if (changed > seen) resolve();
  else waiting = resolve;
});
await client.connect(transport);

// A call's text, or its refusal as {code, message}.
const call = async (name, args = {}) => {
  try {
    const result = await client.callTool({ name, arguments: args });
    return result.content[0].text;
  } catch (error) {
    return { code: error.code, message: error.message };
  }
};
const toolsNow = async () => (await client.listTools()).tools;

out.server = client.getServerVersion();
out.capabilities = client.getServerCapabilities();
out.instructions = client.getInstructions();
out.ping = await client.ping();
const tools = await toolsNow();
out.tools = tools.map((tool) => tool.name);
const echo = tools.find((tool) => tool.name === 'echo');
if (echo) {
  out.echo = { description: echo.description, target_ref: echo.inputSchema.properties.target_ref };
}

if (mode === 'one') {
  out.listed = await call('link_list_targets');
  out.echoed = await call('echo');
  // A message at the payload bound: its line to the owner is longer by the wrapper.
  const probe = (pad) => JSON.stringify({ method: 'tools/call',
    params: { name: 'echo', arguments: { x: pad } }, jsonrpc: '2.0', id: 100 });
  const pad = 'p'.repeat(49140 - probe('').length);
  out.largest = await call('echo', { x: pad });
  out.reconnected = await call('reconnect');
  out.requested = await call('link_request_target', { agent_name: '' });
  out.ended = await call('echo', { target_ref: 't1' });
  out.echoedAfter = await call('echo', { target_ref: 't2' });
} else if (mode === 'two') {
  const seen = changed;
  out.requested = await call('link_request_target', { agent_name: 'a'.repeat(80) });
  await nextChange(seen);
  out.notified = changed > seen;
  out.second = await call('link_request_target', { hint: '223456781' });
  out.withoutRef = await call('echo');
  out.unknownRef = await call('echo', { target_ref: 't3' });
  out.echoed = await call('echo', { target_ref: 't2' });
  out.listed = await call('link_list_targets');
  out.toolsAfter = (await toolsNow()).map((tool) => tool.name);
  out.longHint = await call('link_request_target', { hint: 'h'.repeat(129) });
} else {
  out.requested = await call('link_request_target');
}
await client.close();
process.stdout.write(JSON.stringify(out) + '\n');
