'use strict';
// What the package says of itself. (scripts/pack_check.sh checks what npm
// pack puts in it.)
const {test} = require('node:test');
const assert = require('node:assert/strict');
const fs = require('fs');
const path = require('path');
const vilnor = require('vilnor');

test('the engine that runs, the package and the header have one version', () => {
  const header = fs.readFileSync(path.join(__dirname, '..', '..', 'include', 'vilnor.h'), 'utf8');
  const [, inHeader] = /^#define VILNOR_VERSION "([^"]*)"$/m.exec(header);
  assert.match(vilnor.version, /^\d+\.\d+\.\d+$/);
  assert.deepStrictEqual([vilnor.version, require('vilnor/package.json').version], [inHeader, inHeader]);
});
