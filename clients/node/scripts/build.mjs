// Compiles the client into dist/ (CommonJS and its declarations), adds the
// ES module entry that re-exports the same module (one copy of every
// class, so instanceof holds whichever way a host loads it), and with
// --tests compiles the tests into build/test/.
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const top = join(dirname(fileURLToPath(import.meta.url)), '..');
const tsc = join(top, 'node_modules', 'typescript', 'bin', 'tsc');
const compile = (project) => {
    try {
        execFileSync(process.execPath, [tsc, '-p', join(top, project)], { stdio: 'inherit' });
    } catch {
        console.error(`build: ${project} does not compile`);
        process.exit(1);
    }
};

rmSync(join(top, 'dist'), { recursive: true, force: true });
compile('tsconfig.json');
const names = Object.keys(createRequire(import.meta.url)(join(top, 'dist', 'index.js')))
    .filter((name) => name !== '__esModule')
    .sort();
writeFileSync(
    join(top, 'dist', 'index.mjs'),
    `// The ES module entry: the CommonJS module's own exports.\n` +
        `import client from './index.js';\n\n` +
        `export const { ${names.join(', ')} } = client;\n`,
);
writeFileSync(join(top, 'dist', 'index.d.mts'), `export * from './index.js';\n`);

if (process.argv.includes('--tests')) {
    rmSync(join(top, 'build', 'test'), { recursive: true, force: true });
    compile('tsconfig.test.json');
}
