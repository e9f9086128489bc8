// Formats the cases with the reference Fluent implementation and prints the same JSON
// shape as our own formatter: {"parse_errors": N, "results": [text, ...]}.
import { readFileSync } from "node:fs";
import { createRequire } from "node:module";

const [, , modules, ftlPath, casesPath] = process.argv;
const require = createRequire(modules + "/");
const { FluentBundle, FluentResource } = require("@fluent/bundle");
const { parse } = require("@fluent/syntax");

const source = readFileSync(ftlPath, "utf8");
const cases = JSON.parse(readFileSync(casesPath, "utf8")).cases;

const junk = parse(source, { withSpans: false }).body.filter((e) => e.type === "Junk").length;

const bundles = new Map();
function bundleFor(locale) {
  if (!bundles.has(locale)) {
    const b = new FluentBundle(locale, { useIsolating: true });
    b.addResource(new FluentResource(source));
    bundles.set(locale, b);
  }
  return bundles.get(locale);
}

const results = cases.map((c) => {
  const b = bundleFor(c.locale);
  const msg = b.getMessage(c.id);
  if (!msg) return null;
  const pattern = c.attr ? msg.attributes[c.attr] : msg.value;
  if (!pattern) return null;
  const errors = [];
  return b.formatPattern(pattern, c.args ?? {}, errors);
});
process.stdout.write(JSON.stringify({ parse_errors: junk, results }) + "\n");
