#!/usr/bin/env node
// The reference figure for BM_ParseFrame16MiB: the same frame check done the
// way a script engine would, JSON.stringify(JSON.parse(text)) === text, on the
// request text written by `bench_json --write-request=<file>`.
// Usage: node bench/json_node_compare.js <file> [iterations]
'use strict';
const fs = require('fs');
const text = fs.readFileSync(process.argv[2], 'utf8');
const iterations = Number(process.argv[3] || 10);
if (JSON.stringify(JSON.parse(text)) !== text) throw new Error('the request is not in the text form');
const times = [];
for (let i = 0; i < iterations; i++) {
  const start = process.hrtime.bigint();
  const same = JSON.stringify(JSON.parse(text)) === text;
  times.push(Number(process.hrtime.bigint() - start) / 1e6);
  if (!same) throw new Error('round trip differs');
}
times.sort((a, b) => a - b);
console.log(`bytes ${Buffer.byteLength(text)} median ${times[times.length >> 1].toFixed(1)} ms min ${times[0].toFixed(1)} ms`);
