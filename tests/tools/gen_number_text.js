#!/usr/bin/env node
// Generates tests/data/number-text.txt: one "<16 hex digits of the binary64>
// <number text>" pair per line, with JavaScript's String(x) as the oracle for
// the number text. Run once by hand (node tests/tools/gen_number_text.js >
// tests/data/number-text.txt); the tests read the committed file.
'use strict';

const buf = new DataView(new ArrayBuffer(8));
function bitsOf(x) {
  buf.setFloat64(0, x);
  return buf.getBigUint64(0).toString(16).padStart(16, '0');
}
function fromBits(b) {
  buf.setBigUint64(0, BigInt.asUintN(64, b));
  return buf.getFloat64(0);
}
function nextUp(x) {
  buf.setFloat64(0, x);
  const b = buf.getBigUint64(0);
  return x >= 0 ? fromBits(b + 1n) : fromBits(b - 1n);
}
function nextDown(x) { return -nextUp(-x); }

// Deterministic PRNG (xorshift64*), so the file is reproducible.
let state = 0x9e3779b97f4a7c15n;
function rand64() {
  state ^= state >> 12n;
  state ^= BigInt.asUintN(64, state << 25n);
  state ^= state >> 27n;
  return BigInt.asUintN(64, state * 0x2545f4914f6cdd1dn);
}
function randInt(n) { return Number(rand64() % BigInt(n)); }

const out = new Map();
function add(x) {
  if (!Number.isFinite(x)) return;
  const b = bitsOf(x);
  if (!out.has(b)) out.set(b, String(x));
}
function addAround(x, k) {
  let up = x, down = x;
  add(x);
  for (let i = 0; i < k; i++) { up = nextUp(up); down = nextDown(down); add(up); add(down); }
}

// Zeros and the extremes.
add(0); add(-0);
add(Number.MIN_VALUE); add(-Number.MIN_VALUE); add(Number.MAX_VALUE); add(-Number.MAX_VALUE);
addAround(2.2250738585072014e-308, 8);  // smallest normal and the largest subnormals
addAround(Number.MAX_VALUE, 4);

// Random bit patterns over the whole exponent range.
for (let i = 0; i < 8000; i++) add(fromBits(rand64()));

// Random doubles with a uniformly chosen exponent field.
for (let i = 0; i < 3000; i++) {
  const exp = BigInt(randInt(2047));
  const mant = rand64() & 0xfffffffffffffn;
  const sign = BigInt(randInt(2)) << 63n;
  add(fromBits(sign | (exp << 52n) | mant));
}

// Subnormals.
for (let i = 0; i < 1500; i++) add(fromBits((rand64() & 0xfffffffffffffn) >> BigInt(randInt(52))));
for (let i = 1; i <= 64; i++) add(fromBits(BigInt(i)));

// Integers near 2^53 and other powers of two, both signs.
for (let k = -300; k <= 300; k++) { add(2 ** 53 + k); add(-(2 ** 53 + k)); }
for (let e = 0; e <= 1023; e++) { add(2 ** e); add(2 ** -e); addAround(2 ** e, 1); }
for (let i = 0; i < 1000; i++) add(randInt(2 ** 30) * 2 ** randInt(40));

// Powers of ten and their neighbours, notably around 1e-7 and 1e21.
for (let e = -324; e <= 308; e++) add(Number('1e' + e));
for (let e = -12; e <= 25; e++) addAround(Number('1e' + e), 6);
for (const x of [1e21, 1e-7, 1e-6, 999999999999999900000, 123456789012345680000, 1.5e-7, 0.000001, 0.0000015])
  addAround(x, 12);

// Short decimals: k digits with a decimal exponent.
for (let i = 0; i < 3000; i++) {
  const k = 1 + randInt(17);
  let digits = String(1 + randInt(9));
  for (let j = 1; j < k; j++) digits += String(randInt(10));
  add(Number(digits + 'e' + (randInt(80) - 40)));
  add(-Number(digits + 'e' + (randInt(600) - 300)));
}

// Values that need 17 significant digits.
let seventeen = 0;
while (seventeen < 1500) {
  const x = fromBits(rand64() & 0x7fffffffffffffffn);
  if (!Number.isFinite(x)) continue;
  const s = String(x).replace(/^-/, '').replace(/e.*$/, '').replace('.', '').replace(/^0+/, '');
  if (s.length === 17) { add(x); seventeen++; }
}
// Doubles in [1, 2) scaled by ten: full mantissas in the plain layout.
for (let i = 0; i < 500; i++) add(fromBits((rand64() >> 12n) | 0x3ff0000000000000n) * 10);

const lines = [];
for (const [b, s] of out) lines.push(b + ' ' + s);
process.stdout.write(lines.join('\n') + '\n');
