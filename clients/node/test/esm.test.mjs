// The package as an ES module: the same module as its CommonJS form, so
// one QelError class whichever way a host loads it.
import assert from 'node:assert/strict';
import { mkdtempSync, rmSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { test } from 'node:test';
import { foldergate, grantFolder, QelError, savegate, tokenMeaning, tokens } from 'qel-client';

const require = createRequire(import.meta.url);

test('imports the same module that require loads', async () => {
    const loaded = require('qel-client');
    assert.equal(loaded.QelError, QelError);
    assert.equal(loaded.foldergate, foldergate);
    assert.equal(tokens.length, 31);
    assert.match(tokenMeaning('folder_changed', 'foldergate'), /^the folder is not the one granted/);
    assert.match(tokenMeaning('folder_changed'), /^foldergate: .*; savegate: /);

    const path = mkdtempSync(join(tmpdir(), 'qel-node-'));
    try {
        const folder = await grantFolder(`${path}//`);
        assert.equal(folder.path, path);
        const options = { foldergate: process.env.QEL_TEST_FOLDERGATE, savegate: process.env.QEL_TEST_SAVEGATE };
        await foldergate.check({ folder, options });
        await savegate.check({ folder, options });
        await assert.rejects(grantFolder('relative'), (error) => error instanceof loaded.QelError && error.kind === 'invalid_argument');
    } finally {
        rmSync(path, { recursive: true });
    }
});
