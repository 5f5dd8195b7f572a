"""Parameterised MD5 digests, with hashlib's interface.

The digest is MD5 as RFC 1321 defines it, except that the four chaining
words start from the standard values plus a 32-bit parameter times fixed
multipliers; with parameter 0 it is plain MD5, equal to hashlib.md5.

    >>> import pmd5
    >>> pmd5.hexdigest(b"hello", 0x1F)
    'c7d95aae045c9c7a402bc30592320e71'
    >>> h = pmd5.new(b"hel", parameter=0x1F)
    >>> h.update(b"lo")
    >>> h.hexdigest()
    'c7d95aae045c9c7a402bc30592320e71'
    >>> pmd5.hexdigest_many([b"hello", b"abc"], parameter=[0x1F, 0])
    ['c7d95aae045c9c7a402bc30592320e71', '900150983cd24fb0d6963f7d28e17f72']

Data is any bytes-like object (str raises TypeError, as in hashlib). A
parameter is an int from 0 to 2**32 - 1: outside that range it raises
ValueError, and a non-int TypeError. digest_many() and hexdigest_many()
digest many texts at once on the vector units, without the GIL; updates
and digests of 2048 bytes or more run without the GIL too, and one Hash
object may be shared by threads.

digest_row() digests a row of typed values, fingerprint() sums row
digests into a table's fingerprint, and bucket() and buckets() turn
digests into arms, shards or partitions, the same in every world of pmd5
(docs/rows.md).

MD5 is broken: these digests are not for signatures, passwords or
integrity against an adversary, and the parameter is not a secret key.
"""

from . import _pmd5
from ._pmd5 import (
    Hash,
    bucket,
    buckets,
    digest,
    digest_column,
    digest_many,
    digest_row,
    digest_rows,
    fingerprint,
    hexdigest,
    hexdigest_many,
    new,
)

__version__ = _pmd5.__version__
# The code paths this CPU runs, for bug reports, as pmd5_engine() in C.
engine = _pmd5.engine

__all__ = [
    "Hash",
    "bucket",
    "buckets",
    "digest",
    "digest_column",
    "digest_many",
    "digest_row",
    "digest_rows",
    "fingerprint",
    "hexdigest",
    "hexdigest_many",
    "new",
]
