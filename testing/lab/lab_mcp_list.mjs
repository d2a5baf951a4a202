// The lab's agent: the official MCP SDK client spawns `TarnwickLink mcp` over stdio against the
// owner that `connect` left running, lists the tools and calls the Companion's system facts, as
// an agent's host would. Prints what it saw in two lines; any other outcome is named on standard
// error with status 1.
//
//   node lab_mcp_list.mjs NODE_MODULES TARNWICK_LINK HOST_NAME
import assert from 'node:assert/strict';
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, link, host] = process.argv.slice(2);
const sdkRoot = join(modules, '@modelcontextprotocol', 'sdk');
if (!existsSync(join(sdkRoot, 'package.json'))) {
  console.error(`no MCP SDK in ${modules} (scripts/deps.sh installs the npm packages)`);
  process.exit(1);
}
const sdk = (path) => import(pathToFileURL(join(sdkRoot, 'dist', 'esm', path)).href);
const { Client } = await sdk('client/index.js');
const { StdioClientTransport } = await sdk('client/stdio.js');

const localTools = ['link_list_targets', 'link_request_target'];
const assignedOnly =
  ' Available only on a target assigned to this agent; target_ref selects it when needed.';

// The owner socket is found below XDG_CACHE_HOME, which the lab set for every TarnwickLink.
const transport = new StdioClientTransport({
  command: link, args: ['mcp'], env: process.env, stderr: 'inherit' });
const client = new Client({ name: 'tarnwick-lab', version: '1.0.0' });
await client.connect(transport);
try {
  assert.equal(client.getServerVersion()?.name, 'Tarnwick Link');

  // The one session of the owner is free, so the first list already holds it as t1.
  const { tools } = await client.listTools();
  const names = tools.map((tool) => tool.name);
  assert.deepEqual(names.slice(0, 2), localTools, `tools: ${names.join(', ')}`);
  const companion = tools.slice(2);
  assert.ok(companion.length > 0, 'no tool of the Companion listed: no target was assigned');
  for (const tool of companion) {
    assert.equal(tool.inputSchema?.properties?.target_ref?.pattern, '^t[1-9][0-9]*$', tool.name);
    assert.ok(tool.description.endsWith(assignedOnly), `${tool.name}: ${tool.description}`);
  }
  assert.ok(names.includes('companion_system_info'), `tools: ${names.join(', ')}`);

  const listed = await client.callTool({ name: 'link_list_targets', arguments: {} });
  assert.equal(listed.content[0].text, '1 zugewiesene TW-Link-Ziele');
  const [target] = listed.structuredContent.targets;
  assert.equal(target.target_ref, 't1', JSON.stringify(target));
  assert.ok(target.target.startsWith('Zielrechner ID '), JSON.stringify(target));

  const shown = [...localTools, 'companion_system_info',
    ...companion.map((tool) => tool.name).filter((name) => name !== 'companion_system_info')]
    .slice(0, 5);
  console.log(`${tools.length} tools through TarnwickLink mcp, the Companion's with target_ref ` +
              `(${target.target_ref}: ${target.target}): ${shown.join(', ')}, …`);

  // One of them called through MCP: the Companion's facts name the machine it runs on.
  const called = await client.callTool({ name: 'companion_system_info', arguments: {} });
  const text = called.content?.[0]?.text ?? '';
  assert.equal(called.isError, false, text);
  assert.equal(called.structuredContent?.state, 'completed', text);
  assert.equal(called.structuredContent.result?.hostname, host, text);
  console.log(`tools/call companion_system_info on ${target.target_ref}: completed, naming ${host}`);
} catch (error) {
  console.error(error.message);
  process.exitCode = 1;
} finally {
  await client.close();
}
