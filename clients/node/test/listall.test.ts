// A whole directory through foldergate.listAll: every entry of a large
// directory with ineligible entries mixed in, as the pages give them; a
// loop that leaves early leaves no child; a slow loop is never timed out,
// a silent program is; and what the client refuses.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { closeSync, linkSync, mkdirSync, openSync, symlinkSync, writeSync } from 'node:fs';
import { join } from 'node:path';
import { after, before, describe, it } from 'node:test';
import { foldergate } from 'qel-client';
import { children, noLeaks, rejects, scratch, Scratch, standIn } from './support';

let s: Scratch;

before(async () => {
    s = await scratch();
    await foldergate.check(s.fg);
    await noLeaks();
});

after(() => s.remove());

async function all(gate: foldergate.Gate, path: string, offset?: number): Promise<foldergate.Entry[]> {
    const taken: foldergate.Entry[] = [];
    for await (const entry of foldergate.listAll(gate, path, offset)) taken.push(entry);
    return taken;
}

function same(a: foldergate.Entry, b: foldergate.Entry): boolean {
    return a.type === b.type && a.size === b.size && a.name.equals(b.name);
}

describe('a whole directory', () => {
    it('gives every eligible entry of 100,000 once, as the pages do', async () => {
        const dir = join(s.path, 'big');
        mkdirSync(dir);
        const files = 100000;
        for (let i = 0; i < files; i++) {
            const name = `f${String(i).padStart(6, '0')}`;
            const fd = openSync(join(dir, name), 'wx');
            if (i % 1000 === 0) writeSync(fd, name);
            closeSync(fd);
        }
        for (const name of ['dir-a', '.qel-delivery-0123']) mkdirSync(join(dir, name));
        mkdirSync(join(dir, `.qel-operation-${'0'.repeat(32)}`), { mode: 0o700 });
        symlinkSync('f000001', join(dir, 'link'));
        execFileSync('/usr/bin/mkfifo', [join(dir, 'fifo')]);
        linkSync(join(dir, 'f000002'), join(dir, 'second name'));
        const eligible = files - 1 + 2;

        const whole = await all(s.fg, 'big');
        assert.equal(whole.length, eligible);
        const names = new Set(whole.map((entry) => entry.name.toString('latin1')));
        assert.equal(names.size, eligible, 'an entry was given twice');
        for (const hidden of ['link', 'fifo', 'second name', 'f000002', `.qel-operation-${'0'.repeat(32)}`])
            assert.equal(names.has(hidden), false, hidden);
        assert.ok(names.has('.qel-delivery-0123') && names.has('dir-a'));
        for (const offset of [0, 50000, eligible - 150]) {
            const page = await foldergate.list(s.fg, 'big', offset, 200);
            page.entries.forEach((entry, i) => assert.ok(same(entry, whole[offset + i]!), `offset ${offset + i}`));
        }
        const rest = await all(s.fg, 'big', eligible - 3000);
        assert.equal(rest.length, 3000);
        rest.forEach((entry, i) => assert.ok(same(entry, whole[eligible - 3000 + i]!), `from ${eligible - 3000}: ${i}`));
        assert.deepEqual(await all(s.fg, 'big', eligible + 10), []);

        // Left early, by break or by a throw: the run has ended when the loop has.
        let taken = 0;
        for await (const entry of foldergate.listAll(s.fg, 'big')) {
            assert.ok(entry.name.length > 0);
            if (++taken === 10) break;
        }
        assert.deepEqual(children(), [], 'a child was left after break');
        await assert.rejects(
            (async () => {
                for await (const entry of foldergate.listAll(s.fg, 'big')) throw new Error(`enough at ${entry.text}`);
            })(),
            /enough at/,
        );
        assert.deepEqual(children(), [], 'a child was left after a throw');
        await noLeaks();
    });

    it('bounds only the silence of the program, not the time of a slow loop', async () => {
        const dir = join(s.path, 'slow');
        mkdirSync(dir);
        // Long names: many times what the pipe holds, so the program still
        // runs while the loop takes its time.
        for (let i = 0; i < 3000; i++) closeSync(openSync(join(dir, `n${i}${'x'.repeat(200)}`), 'wx'));
        const quick = await scratch({ timeout: 300 });
        try {
            const started = Date.now();
            let count = 0;
            for await (const entry of foldergate.listAll({ ...quick.fg, folder: s.fg.folder }, 'slow')) {
                assert.ok(entry.text?.startsWith('n'));
                if (++count % 4 === 0) await new Promise((resolve) => setTimeout(resolve, 1));
            }
            assert.equal(count, 3000);
            assert.ok(Date.now() - started > 300, 'the loop was not slower than the time-out');

            const silent = standIn(quick.path, 'silent', "printf 'ENTRY f 1 61\\n'; exec sleep 30");
            let seen = 0;
            const hung = (async () => {
                for await (const _ of foldergate.listAll({ ...quick.fg, options: { ...quick.fg.options, foldergate: silent } }, ''))
                    seen++;
            })();
            await rejects(hung, 'timed_out');
            assert.equal(seen, 1);

            const broken: [string, string][] = [
                ["printf 'ENTRY f 1 61\\nPAGE 2 0\\n'", 'a PAGE line that does not fit its entries'],
                ["printf 'PAGE 0 0\\nENTRY f 1 61\\n'", 'a line after the PAGE line'],
                ["printf 'ENTRY x 1 61\\n'", 'a listing line that is not an entry'],
                ["printf 'ENTRY f 1 61\\n'", 'the listing does not end with a PAGE line'],
            ];
            for (const [script, detail] of broken) {
                const program = standIn(quick.path, 'broken', script);
                const error = await rejects(all({ ...s.fg, options: { ...s.fg.options, foldergate: program } }, ''), 'protocol');
                assert.equal(error.detail, detail, script);
            }
        } finally {
            quick.remove();
        }
        await noLeaks();
    });

    it("refuses as list does, with the program's tokens", async () => {
        mkdirSync(join(s.path, 'secret'));
        await rejects(all({ ...s.fg, protectedPaths: [join(s.path, 'secret')] }, 'secret'), 'token', 'protected_path');
        await rejects(all(s.fg, 'missing'), 'token', 'folder_unavailable');
        await rejects(all(s.fg, '../x'), 'token', 'invalid_path');
        await rejects(all(s.fg, '', -1), 'invalid_argument');
        await noLeaks();
    });
});
