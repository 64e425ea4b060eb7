// Runs the tests against the programs the project built. Everything the
// tests use is copied first to a fresh directory under /tmp that anyone
// may enter: the programs, the compiled client as an installed package,
// the compiled tests and the examples. When this runs as root the tests
// then run as the unprivileged test user (uid and gid 50001), which may not
// read the clone or the build tree.
//
//   QEL_BUILD_DIR   the build directory (default: build/release of the clone)
//   QEL_FOLDERGATE  QEL_SAVEGATE   the programs, overriding the build directory
//   QEL_PROBE       the stand-in for the table of program endings
//                   (default: the build directory's tests/qel_client_probe)
import { spawnSync } from 'node:child_process';
import { chmodSync, copyFileSync, cpSync, mkdirSync, mkdtempSync, readdirSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const top = join(dirname(fileURLToPath(import.meta.url)), '..');
const testUid = 50001;
const testGid = 50001;

if (spawnSync(process.execPath, [join(top, 'scripts', 'build.mjs'), '--tests'], { stdio: 'inherit' }).status !== 0)
    process.exit(1);

const build = resolve(process.env.QEL_BUILD_DIR ?? join(top, '..', '..', 'build', 'release'));
const built = {
    foldergate: process.env.QEL_FOLDERGATE ?? join(build, 'foldergate', 'foldergate'),
    savegate: process.env.QEL_SAVEGATE ?? join(build, 'savegate', 'savegate'),
    probe: process.env.QEL_PROBE ?? join(build, 'tests', 'qel_client_probe'),
};

const root = process.getuid() === 0;
const base = mkdtempSync(join(tmpdir(), 'qel-node-test.'));
chmodSync(base, 0o755);
let status = 1;
try {
    mkdirSync(join(base, 'programs'));
    for (const [name, path] of Object.entries(built)) {
        copyFileSync(path, join(base, 'programs', name));
        // As the programs are installed: made by root, runnable but not
        // readable by the host user, so undumpable from execve on.
        chmodSync(join(base, 'programs', name), 0o711);
    }
    const installed = join(base, 'node_modules', 'qel-client');
    mkdirSync(installed, { recursive: true });
    copyFileSync(join(top, 'package.json'), join(installed, 'package.json'));
    cpSync(join(top, 'dist'), join(installed, 'dist'), { recursive: true });
    cpSync(join(top, 'build', 'test'), join(base, 'test'), { recursive: true });
    cpSync(join(top, 'examples'), join(base, 'examples'), { recursive: true });
    for (const file of readdirSync(join(top, 'test')).filter((name) => name.endsWith('.mjs')))
        copyFileSync(join(top, 'test', file), join(base, 'test', file));
    const tests = readdirSync(join(base, 'test'))
        .filter((name) => /\.test\.(js|mjs)$/.test(name))
        .sort()
        .map((name) => join(base, 'test', name));

    const env = {
        PATH: '/usr/local/bin:/usr/bin:/bin',
        TMPDIR: '/tmp',
        HOME: base,
        QEL_TEST_FOLDERGATE: join(base, 'programs', 'foldergate'),
        QEL_TEST_SAVEGATE: join(base, 'programs', 'savegate'),
        QEL_TEST_PROBE: join(base, 'programs', 'probe'),
    };
    // A Node whose libnode lives outside the system's library path.
    if (process.env.LD_LIBRARY_PATH) env.LD_LIBRARY_PATH = process.env.LD_LIBRARY_PATH;
    const run = (command) => spawnSync(command[0], command.slice(1), { cwd: base, env, stdio: 'inherit' }).status ?? 1;
    if (root) {
        // Everything as the test user, then the few cases that need root
        // (a FUSE mount) in a mount namespace of their own.
        const asRoot = tests.filter((test) => test.includes('.root.test.'));
        console.log(`running the tests as uid ${testUid}`);
        status = run([
            'setpriv', `--reuid=${testUid}`, `--regid=${testGid}`, '--clear-groups',
            process.execPath, '--test', ...tests.filter((test) => !asRoot.includes(test)),
        ]);
        const isolated = spawnSync('unshare', ['--mount', '--propagation', 'private', '/bin/true']).status === 0;
        if (isolated) {
            console.log('running the tests that need root');
            const rootStatus = run(['unshare', '--mount', '--propagation', 'private', process.execPath, '--test', ...asRoot]);
            if (status === 0) status = rootStatus;
        } else {
            console.log(`skipping ${asRoot.length} test file(s) that need root: no private mount namespace here`);
        }
    } else {
        status = run([process.execPath, '--test', ...tests]);
    }
} finally {
    rmSync(base, { recursive: true, force: true });
}
process.exit(status);
