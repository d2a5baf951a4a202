// Prints the RFC 8785 form of every JSON line of the file named second, one line each, as the npm
// package canonicalize (installed in the folder named first) writes it.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { pathToFileURL } from 'node:url';

const [modules, file] = process.argv.slice(2);
const entry = pathToFileURL(join(modules, 'canonicalize', 'lib', 'canonicalize.js'));
const { default: canonicalize } = await import(entry.href);
const out = [];
for (const line of readFileSync(file, 'utf8').split('\n')) {
  if (line.length > 0) out.push(canonicalize(JSON.parse(line)));
}
process.stdout.write(out.join('\n') + '\n');
