"""The host's side of foldergate and savegate for Python: every operation
as a blocking call (qel_client.foldergate, qel_client.savegate) and as an
asyncio coroutine (qel_client.aio.foldergate, qel_client.aio.savegate),
one engine under both, one exception type."""

from . import aio, foldergate, savegate
from .errors import Kind, Outcome, QelError, Staging, SweepHint
from .folder import Folder, Name, digest_of, grant_folder, resolve_protected_path
from .run import Options, default_foldergate, default_savegate
from .source import Progress, Source, Stream
from .sweep import Swept
from .tokens import Program, Token, published_by, token_meaning, token_of, token_programs, tokens

__all__ = [
    'Folder', 'Kind', 'Name', 'Options', 'Outcome', 'Program', 'Progress', 'QelError', 'Source', 'Staging',
    'Stream', 'SweepHint', 'Swept', 'Token', 'aio', 'default_foldergate', 'default_savegate', 'digest_of',
    'foldergate', 'grant_folder', 'published_by', 'resolve_protected_path', 'savegate', 'token_meaning',
    'token_of', 'token_programs', 'tokens',
]
