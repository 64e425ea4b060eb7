// Checks what `npm pack` would put in the tarball: the compiled code, its
// declarations, package.json and the README, and nothing else (no
// TypeScript sources, tests or build files). Prints the list.
import { spawnSync } from 'node:child_process';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';

const top = join(dirname(fileURLToPath(import.meta.url)), '..');
const shipped = [/^package\.json$/, /^README\.md$/, /^LICEN[CS]E(\.md)?$/, /^dist\/[a-z]+\.(js|mjs)$/, /^dist\/[a-z]+\.d\.(ts|mts)$/];

const packed = spawnSync('npm', ['pack', '--dry-run', '--json'], { cwd: top, encoding: 'utf8', stdio: ['ignore', 'pipe', 'inherit'] });
if (packed.status !== 0) {
    console.error('pack: npm pack --dry-run failed');
    process.exit(1);
}
const files = JSON.parse(packed.stdout)[0].files.map((file) => file.path).sort();
console.log(`the tarball holds ${files.length} files:`);
for (const file of files) console.log(`  ${file}`);
const stray = files.filter((file) => !shipped.some((pattern) => pattern.test(file)));
const missing = ['package.json', 'README.md', 'dist/index.js', 'dist/index.d.ts', 'dist/index.mjs', 'dist/index.d.mts'].filter(
    (file) => !files.includes(file),
);
if (stray.length || missing.length) {
    if (stray.length) console.error(`pack: files that must not ship: ${stray.join(' ')}`);
    if (missing.length) console.error(`pack: files missing: ${missing.join(' ')}`);
    process.exit(1);
}
