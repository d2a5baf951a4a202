// Reads JSON-with-comments files with the npm package jsonc-parser, an independent reader, and
// prints the entry `tarnix` of each as one JSON list.
// Arguments: the node_modules folder, then pairs of section name and file.
const [modules, ...pairs] = process.argv.slice(2);
const jsonc = require(modules + "/jsonc-parser");
const fs = require("fs");
const out = [];
for (let i = 0; i < pairs.length; i += 2) {
  const errors = [];
  const doc = jsonc.parse(fs.readFileSync(pairs[i + 1], "utf8"), errors, {
    allowTrailingComma: true,
    disallowComments: false,
  });
  if (errors.length > 0) {
    console.error(pairs[i + 1] + ": " + JSON.stringify(errors));
    process.exit(1);
  }
  out.push(doc[pairs[i]].tarnix);
}
console.log(JSON.stringify(out));
