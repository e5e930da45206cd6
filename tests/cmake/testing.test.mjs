// How the build registers tests with CTest (cmake/QuorvaneTesting.cmake), read
// back from CTest itself: every test is named after its file below tests/,
// and carries the timeout and labels it was given, whether or not it has
// labels or an environment.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

const CTEST = process.env.CTEST_COMMAND;
const BUILD = process.env.BUILD_DIR;
const TESTS = process.env.TESTS_DIR;

const registered = JSON.parse(
  execFileSync(CTEST, ['--test-dir', BUILD, '--show-only=json-v1'], { encoding: 'utf8', maxBuffer: 64 << 20 }),
).tests.map((t) => ({
  name: t.name,
  props: Object.fromEntries((t.properties ?? []).map((p) => [p.name, p.value])),
}));

// The test files a name can stand for: each '_' of the name is either a
// folder boundary or part of a file name.
function filesNamed(name) {
  const parts = name.split('_');
  const found = [];
  for (let mask = 0; mask < 1 << (parts.length - 1); mask++) {
    let rel = parts[0];
    for (let i = 1; i < parts.length; i++) rel += (mask & (1 << (i - 1)) ? '/' : '_') + parts[i];
    for (const end of ['_test.cpp', '.test.mjs', '_test.mjs']) {
      if (fs.existsSync(path.join(TESTS, rel + end))) found.push(rel + end);
    }
  }
  return found;
}

test('every test is named after the one test file it runs', () => {
  assert.ok(registered.length > 0);
  const unnamed = new Set();
  for (const { name } of registered) {
    const prefix = name.split('.')[0];
    if (filesNamed(prefix).length !== 1) unnamed.add(prefix);
  }
  assert.deepEqual([...unnamed], []);
});

test('every test has its timeout, and only the labels it was given', () => {
  const wrong = [];
  for (const { name, props } of registered) {
    const labels = props.LABELS ?? [];
    if (!(props.TIMEOUT > 0)) wrong.push(`${name}: no timeout`);
    for (const label of labels) {
      if (!['gui', 'long'].includes(label)) wrong.push(`${name}: label ${label}`);
    }
  }
  assert.deepEqual(wrong, []);
});

test('a file\'s own timeout and labels reach each of its cases', () => {
  const of = (prefix) => registered.filter(({ name }) => name.startsWith(prefix + '.'));
  // A timeout of its own and no labels; a timeout and a label.
  const scripted = of('recorder_process');
  const gui = of('shell_gui');
  for (const group of [scripted, gui]) assert.ok(group.length > 1);
  for (const { props } of scripted) {
    assert.equal(props.TIMEOUT, 120);
    assert.equal(props.LABELS, undefined);
  }
  for (const { props } of gui) {
    assert.equal(props.TIMEOUT, 400);
    assert.deepEqual(props.LABELS, ['gui']);
  }
});
