// Regenerates differential_expected.json: every case of
// differential_cases.json rendered by the reference engine (minijinja-js,
// a test oracle only), with strict undefined values and the final newline
// kept. Run from the repository root after scripts/setup:
//   node libs/jinja/testdata/generate_differential.js
const path = require("path");
const fs = require("fs");
const root = path.resolve(__dirname, "../../..");
const { Environment } = require(path.join(root, ".tools/node/node_modules/minijinja-js"));

const table = JSON.parse(fs.readFileSync(path.join(__dirname, "differential_cases.json"), "utf8"));
const env = new Environment();
env.debug = false;
env.undefinedBehavior = "strict";
env.keepTrailingNewline = true;
for (const [name, source] of Object.entries(table.templates)) env.addTemplate(name, source);

const results = table.cases.map((template) => {
  try {
    return { template, output: env.renderStr(template, {}) };
  } catch (e) {
    return { template, error: e.message.split("\n")[0] };
  }
});
fs.writeFileSync(
  path.join(__dirname, "differential_expected.json"),
  JSON.stringify({ templates: table.templates, results }, null, 1) + "\n",
);
