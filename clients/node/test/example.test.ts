// The example host runs as the README shows it: a delivery streamed from
// a file, then an edit.
import assert from 'node:assert/strict';
import { execFile } from 'node:child_process';
import { readFileSync } from 'node:fs';
import { join } from 'node:path';
import { test } from 'node:test';
import { programs, scratch } from './support';

test('the example saves an attachment from a file and edits a note', async () => {
    const s = await scratch();
    try {
        const example = join(__dirname, '..', 'examples', 'save-and-edit.mjs');
        const env = { ...process.env, QEL_FOLDERGATE: programs.foldergate!, QEL_SAVEGATE: programs.savegate! };
        const output = await new Promise<string>((resolve, reject) =>
            execFile(process.execPath, [example, s.path, '8'], { env }, (error, stdout, stderr) =>
                error ? reject(new Error(`${error.message}\n${stderr}`)) : resolve(stdout),
            ),
        );
        assert.match(output, /^saved attachment\.bin, 8388608 bytes/m);
        assert.match(output, /^peak resident size: [0-9]+ MiB$/m);
        assert.equal(readFileSync(join(s.path, 'attachment.bin')).length, 8 << 20);
        assert.match(readFileSync(join(s.path, 'notes.txt'), 'utf8'), /^first line\nedited at /);
    } finally {
        s.remove();
    }
});
