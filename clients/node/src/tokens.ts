// Every word either program may say on standard error, what it means, and
// which program may say it. A word outside its program's table is a
// protocol error, never a token.

export type Token =
    // Both programs.
    | 'invalid_request'
    | 'folder_changed'
    | 'folder_unavailable'
    | 'staging_failed'
    | 'filename_exists'
    | 'publish_failed'
    | 'sync_failed'
    // foldergate only.
    | 'invalid_path'
    | 'io_failed'
    | 'protected_path'
    | 'file_unavailable'
    | 'unsafe_file'
    | 'file_too_large'
    | 'revision_conflict'
    | 'permissions_preservation_failed'
    | 'invalid_content'
    | 'access_revoked'
    // savegate only.
    | 'invalid_filename'
    | 'invalid_temporary'
    | 'invalid_folder'
    | 'unsafe_folder_permissions'
    | 'invalid_size'
    | 'staging_changed'
    | 'disk_full'
    | 'write_failed'
    | 'size_mismatch'
    | 'hash_mismatch'
    | 'quarantine_failed'
    | 'cancelled'
    | 'receipt_missing'
    | 'receipt_mismatch';

export type Program = 'foldergate' | 'savegate';

interface Word {
    meaning: string;
    foldergate: boolean;
    savegate: boolean;
}

const words: { readonly [token in Token]: Word } = {
    invalid_request: {
        meaning:
            'malformed argument vector: count, operation word, page size; or a protected path ' +
            'that is empty, relative or has a "." or ".." component',
        foldergate: true,
        savegate: true,
    },
    folder_changed: {
        meaning:
            'the folder (or, at commit, its parent; in cleanup, the staging directory) is not ' +
            'the one named',
        foldergate: true,
        savegate: true,
    },
    folder_unavailable: {
        meaning:
            'a directory on the way cannot be opened without following a link; savegate: ' +
            'confinement could not be set up',
        foldergate: true,
        savegate: true,
    },
    staging_failed: {
        meaning:
            'the private staging directory or its file could not be made, protected, sealed or ' +
            'flushed',
        foldergate: true,
        savegate: true,
    },
    filename_exists: {
        meaning: "something already has the new file's name; nothing was replaced",
        foldergate: true,
        savegate: true,
    },
    publish_failed: {
        meaning: 'the final rename failed for another reason',
        foldergate: true,
        savegate: true,
    },
    sync_failed: {
        meaning:
            'the directory could not be flushed after the rename: the file IS published, not ' +
            'yet durable',
        foldergate: true,
        savegate: true,
    },
    invalid_path: {
        meaning:
            'the relative path is absolute, has "//", ".", "..", a component beginning with ' +
            '".qel-operation-", or an empty leaf',
        foldergate: true,
        savegate: false,
    },
    io_failed: {
        meaning:
            'reading, writing or a path query failed; a protected path could not be resolved; ' +
            'also: confinement could not be set up',
        foldergate: true,
        savegate: false,
    },
    protected_path: {
        meaning: 'the target lies at or below a protected path',
        foldergate: true,
        savegate: false,
    },
    file_unavailable: {
        meaning: 'read: the file cannot be opened (missing, a symbolic link, no permission)',
        foldergate: true,
        savegate: false,
    },
    unsafe_file: {
        meaning:
            'not a regular file with exactly one link, or it moved while it was sent; edit or ' +
            'replace of a missing file',
        foldergate: true,
        savegate: false,
    },
    file_too_large: {
        meaning: 'above 16 MiB: the file, or the content announced',
        foldergate: true,
        savegate: false,
    },
    revision_conflict: {
        meaning: 'the file is not, or no longer, the one (and for edit the content) expected',
        foldergate: true,
        savegate: false,
    },
    permissions_preservation_failed: {
        meaning: 'the old owner, group, mode or access list cannot be read or carried over',
        foldergate: true,
        savegate: false,
    },
    invalid_content: {
        meaning: 'standard input ended before the announced content',
        foldergate: true,
        savegate: false,
    },
    access_revoked: {
        meaning: 'the host abandoned the publication (no commit byte)',
        foldergate: true,
        savegate: false,
    },
    invalid_filename: {
        meaning: "the new file's name breaks the name rule",
        foldergate: false,
        savegate: true,
    },
    invalid_temporary: {
        meaning: 'the staging name breaks the temporary-name rule',
        foldergate: false,
        savegate: true,
    },
    invalid_folder: {
        meaning: 'the folder path is not absolute or has a "." or ".." component',
        foldergate: false,
        savegate: true,
    },
    unsafe_folder_permissions: {
        meaning: 'a directory on the way may be changed by another user',
        foldergate: false,
        savegate: true,
    },
    invalid_size: {
        meaning: 'the declared size is above 100 MiB or the digest is not 64 characters',
        foldergate: false,
        savegate: true,
    },
    staging_changed: {
        meaning:
            'cleanup: the staging name is not a directory that can be opened without following ' +
            'a link',
        foldergate: false,
        savegate: true,
    },
    disk_full: {
        meaning: 'the payload could not be written: no space',
        foldergate: false,
        savegate: true,
    },
    write_failed: {
        meaning: 'the payload could not be written or flushed for another reason',
        foldergate: false,
        savegate: true,
    },
    size_mismatch: {
        meaning: 'the content is shorter than declared, or its stored copy is not that size',
        foldergate: false,
        savegate: true,
    },
    hash_mismatch: {
        meaning: "the content's SHA-256 differs from the one declared",
        foldergate: false,
        savegate: true,
    },
    quarantine_failed: {
        meaning: 'the quarantine attribute could not be set',
        foldergate: false,
        savegate: true,
    },
    cancelled: {
        meaning: 'the host abandoned the write (no commit byte), or sent more than declared',
        foldergate: false,
        savegate: true,
    },
    receipt_missing: {
        meaning: 'verify: no entry of that name',
        foldergate: false,
        savegate: true,
    },
    receipt_mismatch: {
        meaning: 'verify: the entry is not the file that was saved',
        foldergate: false,
        savegate: true,
    },
};

/** Every token of both programs, in the order of the table above. */
export const tokens: readonly Token[] = Object.freeze(Object.keys(words) as Token[]);

/** The one-line meaning of a token. */
export function tokenMeaning(token: Token): string {
    return words[token].meaning;
}

/** The programs that may say this token. */
export function tokenPrograms(token: Token): Program[] {
    const word = words[token];
    const programs: Program[] = [];
    if (word.foldergate) programs.push('foldergate');
    if (word.savegate) programs.push('savegate');
    return programs;
}

/** The token a program said, or undefined when the text is none of its words. */
export function tokenOf(program: Program, said: string): Token | undefined {
    if (!Object.prototype.hasOwnProperty.call(words, said)) return undefined;
    const token = said as Token;
    return words[token][program] ? token : undefined;
}
