// The messages of format_bench.cpp formatted by the reference Fluent implementation,
// timed the same way (many iterations, nanoseconds per format).
import { createRequire } from "node:module";

const require = createRequire(process.argv[2] + "/");
const { FluentBundle, FluentResource } = require("@fluent/bundle");

const source = `
plain = Weather
greeting = Hello, {$name}!
temperature = {NUMBER($t, maximumFractionDigits: 1)}°
cities = { $n ->
    [one] {$n} city
   *[other] {$n} cities
}
updated = Updated {DATETIME($when, timeStyle: "short")}
-brand = Nimbrel
about = About {-brand}
`;
const bundle = new FluentBundle("en", { useIsolating: true });
bundle.addResource(new FluentResource(source));

function run(name, id, args) {
  const pattern = bundle.getMessage(id).value;
  const time = (n) => {
    const t0 = process.hrtime.bigint();
    let s;
    for (let i = 0; i < n; i++) s = bundle.formatPattern(pattern, args);
    return [Number(process.hrtime.bigint() - t0), s];
  };
  time(20000);  // warm up the JIT
  let n = 20000;
  let [ns] = time(n);
  while (ns < 5e8) {
    n *= 2;
    [ns] = time(n);
  }
  console.log(`${name}\t${(ns / n).toFixed(1)}`);
}

run("BM_Plain", "plain", {});
run("BM_Variable", "greeting", { name: "Ada" });
run("BM_Number", "temperature", { t: 21.456 });
run("BM_Plural", "cities", { n: 3 });
run("BM_DateTime", "updated", { when: new Date(1700000000 * 1000) });
run("BM_Term", "about", {});
