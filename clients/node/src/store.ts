// What a host keeps across a crash (the folder, a staging record, a
// receipt) holds bigints and may hold bytes, which JSON has no form for:
// JSON.stringify throws on a bigint and turns a Buffer into a list of
// numbers. These two give both a tagged form and take it back.

const bigintTag = 'qel:bigint';
const bytesTag = 'qel:bytes';

/**
 * JSON.stringify(value, jsonReplacer): a bigint becomes
 * { "qel:bigint": "<decimal>" }, a Buffer or Uint8Array
 * { "qel:bytes": "<hexadecimal>" }; everything else is as JSON has it.
 */
export function jsonReplacer(this: unknown, key: string, value: unknown): unknown {
    // The holder's own value: a Buffer's toJSON has already run on `value`.
    const own = (this as Record<string, unknown>)[key];
    if (typeof own === 'bigint') return { [bigintTag]: own.toString() };
    if (own instanceof Uint8Array) return { [bytesTag]: Buffer.from(own.buffer, own.byteOffset, own.byteLength).toString('hex') };
    return value;
}

/**
 * JSON.parse(text, jsonReviver): takes back what jsonReplacer wrote, a
 * bigint for { "qel:bigint": ... } and a Buffer for { "qel:bytes": ... }.
 * Only an object with exactly that one key and a well-formed value is
 * taken back; any other is left as it is.
 */
export function jsonReviver(_key: string, value: unknown): unknown {
    if (typeof value !== 'object' || value === null || Array.isArray(value)) return value;
    const keys = Object.keys(value);
    if (keys.length !== 1) return value;
    const tagged = (value as Record<string, unknown>)[keys[0]!];
    if (typeof tagged !== 'string') return value;
    if (keys[0] === bigintTag && /^-?[0-9]+$/.test(tagged)) return BigInt(tagged);
    if (keys[0] === bytesTag && /^(?:[0-9a-f]{2})*$/.test(tagged)) return Buffer.from(tagged, 'hex');
    return value;
}
