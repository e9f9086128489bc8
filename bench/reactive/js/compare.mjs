// Reads the rounds written by run.sh and prints the best time per shape of each side
// with the ratio ours / alien-signals.
import { readFileSync } from 'node:fs';
import { join } from 'node:path';

const [dir, roundsText] = process.argv.slice(2);
const rounds = Number(roundsText);
const scale = { ns: 1, us: 1e3, ms: 1e6, s: 1e9 };
const ours = {};
const theirs = {};
const keepMin = (table, name, ns) => {
  table[name] = Math.min(table[name] ?? Infinity, ns);
};

for (let r = 1; r <= rounds; r++) {
  const cpp = JSON.parse(readFileSync(join(dir, `cpp-${r}.json`), 'utf8'));
  for (const b of cpp.benchmarks) keepMin(ours, b.name, b.real_time * scale[b.time_unit]);
  const js = JSON.parse(readFileSync(join(dir, `js-${r}.json`), 'utf8'));
  for (const [name, ns] of Object.entries(js)) keepMin(theirs, name, ns);
}

const fmt = (ns) => (ns >= 1e6 ? `${(ns / 1e6).toFixed(2)} ms` : `${(ns / 1e3).toFixed(1)} us`);
const rows = [['shape', 'kiv-reactive', 'alien-signals', 'ratio']];
for (const name of Object.keys(ours)) {
  const a = ours[name];
  const b = theirs[name];
  rows.push([name, fmt(a), b === undefined ? '-' : fmt(b), b === undefined ? '-' : (a / b).toFixed(2)]);
}
const widths = rows[0].map((_, i) => Math.max(...rows.map((row) => row[i].length)));
for (const row of rows) console.log(row.map((cell, i) => (i === 0 ? cell.padEnd(widths[i]) : cell.padStart(widths[i]))).join('  '));
