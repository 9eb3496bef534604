// The dashboard's modules: cards read the store and the shared helpers, never
// each other; only main.js, which wires the page up, knows every card (and
// debug.js, the page tests' handle, which a test run adds beside it).
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import test from 'node:test';
import { fileURLToPath } from 'node:url';

const root = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../..');
const folder = path.join(root, 'web/dashboard');

// What is not a card; every other module of the folder is one.
const helpers = new Set(['dom.js', 'api.js', 'store.js', 'state.js', 'sources.js', 'words.js']);
const kindOf = name => name === 'main.js' || name === 'debug.js' ? 'main' : name === 'feed.js' ? 'feed' : helpers.has(name) ? 'helper' : 'card';
// Which kinds each kind may import.
const allowed = { main: ['helper', 'feed', 'card'], feed: ['helper'], card: ['helper'], helper: ['helper'] };

// The modules a source names: static imports, re-exports and dynamic imports.
function importsOf(source) {
  const code = source.replace(/\/\*[\s\S]*?\*\//g, '').replace(/^\s*\/\/.*$/gm, '');
  const found = [];
  for (const m of code.matchAll(/^\s*(?:import|export)\b[^'"`;]*?\bfrom\s*['"]([^'"]+)['"]/gm)) found.push(m[1]);
  for (const m of code.matchAll(/^\s*import\s*['"]([^'"]+)['"]/gm)) found.push(m[1]);
  for (const m of code.matchAll(/\bimport\s*\(\s*['"]([^'"]+)['"]\s*\)/g)) found.push(m[1]);
  return found;
}

function graph() {
  const g = new Map();
  for (const name of fs.readdirSync(folder).filter(f => f.endsWith('.js')).sort()) {
    g.set(name, importsOf(fs.readFileSync(path.join(folder, name), 'utf8')));
  }
  return g;
}

test('imports are found in every form a module may write them', () => {
  const cases = [
    ["import { a, b } from './one.js';", ['./one.js']],
    ["import {\n  a,\n  b,\n} from './two.js';", ['./two.js']],
    ["import * as x from \"./three.js\";", ['./three.js']],
    ["import './four.js';", ['./four.js']],
    ["export { a } from './five.js';", ['./five.js']],
    ["const m = await import('./six.js');", ['./six.js']],
    ["// import { a } from './commented.js';\nconst t = 'from here';", []],
    ["/* import { a } from './blocked.js'; */", []],
  ];
  for (const [source, want] of cases) assert.deepEqual(importsOf(source), want, source);
});

test('the dashboard loads main.js, and main.js (or the test runs\' debug.js) reaches every module', () => {
  const html = fs.readFileSync(path.join(root, 'web/dashboard.html'), 'utf8');
  const scripts = [...html.matchAll(/<script\b[^>]*\bsrc="([^"]+)"/g)].map(m => m[1]);
  assert.deepEqual(scripts, ['dashboard/main.js']);
  const g = graph();
  const seen = new Set();
  const visit = name => { if (seen.has(name)) return; seen.add(name); for (const to of g.get(name) || []) visit(path.basename(to)); };
  visit('main.js');
  visit('debug.js');
  assert.deepEqual([...g.keys()].filter(n => !seen.has(n)), [], 'modules main.js never reaches');
});

test('each module imports only files beside it, and only the kinds it may', () => {
  const g = graph();
  assert.ok(g.size > 10, 'the dashboard modules were read');
  const wrong = [];
  for (const [name, imports] of g) {
    for (const imported of imports) {
      const to = path.basename(imported);
      if (!/^\.\/[\w-]+\.js$/.test(imported) || !g.has(to)) { wrong.push(name + ' imports ' + imported + ', not a module of web/dashboard'); continue; }
      const from = kindOf(name), kind = kindOf(to);
      if (!allowed[from].includes(kind)) wrong.push(name + ' (' + from + ') imports ' + to + ' (' + kind + ')');
    }
  }
  assert.deepEqual(wrong, []);
});

test('the imports have no cycle', () => {
  const g = graph();
  const state = new Map();  // name -> 'open' while on the path, 'done' after
  const cycles = [];
  const visit = (name, trail) => {
    if (state.get(name) === 'done') return;
    if (state.get(name) === 'open') { cycles.push([...trail.slice(trail.indexOf(name)), name].join(' -> ')); return; }
    state.set(name, 'open');
    for (const imported of g.get(name) || []) visit(path.basename(imported), [...trail, name]);
    state.set(name, 'done');
  };
  for (const name of g.keys()) visit(name, []);
  assert.deepEqual(cycles, []);
});
