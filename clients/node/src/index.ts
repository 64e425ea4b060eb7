// The host's side of foldergate and savegate for Node.js and Electron's
// main process: one call per operation, each a promise of a typed value
// that rejects with a QelError.
export { ErrorKind, Outcome, QelError, Staging, SweepHint } from './errors';
export { digestOf, Folder, grantFolder, Name, resolveProtectedPath } from './folder';
export { defaultFoldergate, defaultSavegate, Options } from './run';
export { SendOptions, Source } from './source';
export { jsonReplacer, jsonReviver } from './store';
export { Swept } from './sweep';
export { Program, publishedBy, Token, tokenMeaning, tokenPrograms, tokens } from './tokens';
export * as foldergate from './foldergate';
export * as savegate from './savegate';
