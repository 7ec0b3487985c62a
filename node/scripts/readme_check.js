'use strict';
// The README's tour: each ```js block runs with node in a scratch folder (in
// order: they share one database), then all of them pass tsc --strict
// against index.d.ts. Arguments: the scratch folder, the node_modules that
// has typescript and @types/node.
const {execFileSync} = require('child_process');
const fs = require('fs');
const path = require('path');

const [dir, modules] = process.argv.slice(2).map((p) => path.resolve(p));
const here = path.join(__dirname, '..');
const readme = fs.readFileSync(path.join(here, 'README.md'), 'utf8');
const blocks = [...readme.matchAll(/^```js\n([\s\S]*?)^```$/gm)].map((m) => m[1]);
if (blocks.length === 0) throw new Error('README.md has no js blocks');
fs.rmSync(dir, {recursive: true, force: true});
fs.mkdirSync(dir, {recursive: true});

blocks.forEach((code, i) => {
  const file = path.join(dir, `block${i + 1}.js`);
  fs.writeFileSync(file, code);
  process.stdout.write(execFileSync(process.execPath, [file], {cwd: dir, encoding: 'utf8'}));
});

// TypeScript sees the package's types through an import; the rest is the block as it is.
const typed = path.join(dir, 'typed');
fs.mkdirSync(typed);
blocks.forEach((code, i) => {
  const ts = code.replace("const vilnor = require('vilnor');", "import vilnor = require('vilnor');");
  if (ts === code) throw new Error(`block ${i + 1} does not begin with require('vilnor')`);
  fs.writeFileSync(path.join(typed, `block${i + 1}.ts`), ts);
});
fs.writeFileSync(path.join(typed, 'tsconfig.json'), JSON.stringify({
  compilerOptions: {
    strict: true, noEmit: true, module: 'nodenext', target: 'es2022', types: ['node'],
    typeRoots: [path.join(modules, '@types')], paths: {vilnor: [path.join(here, 'index.d.ts')]},
  },
  include: ['*.ts'],
}));
execFileSync(path.join(modules, '.bin', 'tsc'), ['-p', typed], {stdio: 'inherit'});
console.log(`README: ${blocks.length} blocks ran and pass tsc --strict`);
