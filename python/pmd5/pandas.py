"""Digests of pandas Series, with pmd5's parameterised MD5.

    >>> import pandas as pd
    >>> import pmd5.pandas
    >>> s = pd.Series(["hello", b"abc", None])
    >>> pmd5.pandas.digest_series(s, 0x1F).tolist()[0]
    'c7d95aae045c9c7a402bc30592320e71'
    >>> pmd5.pandas.digest_series(s, form="uint64").dtype
    UInt64Dtype()

pandas and numpy are imported when digest_series() is first called, not
when this module or pmd5 is imported; pmd5 needs neither otherwise.
"""

from . import _pmd5

__all__ = ["digest_series"]

FORMS = ("hex", "bytes", "uint64")


def digest_series(series, parameter=0, *, form="hex"):
    """Return the digest of every value of a Series, as a Series with the
    same index and name.

    The values are bytes-like objects (bytes, bytearray, memoryview) or
    str, which is digested as its UTF-8 encoding, the common case for text
    columns. Missing values (None, NaN, pd.NA, pd.NaT, and numpy's NaN and
    NaT scalars) stay missing in the result: they are never digested as a
    placeholder. Any other value raises TypeError, numpy's numbers too, as
    an int does.

    parameter is one int (0 to 2**32 - 1) for every value, or a sequence or
    array of ints as long as the Series, one per row.

    form is the result's form:

    - "hex": a 32-digit lowercase hexadecimal str per row (object dtype);
    - "bytes": the 16-byte digest per row (object dtype);
    - "uint64": the digest's first 8 bytes as a little-endian unsigned
      integer, for ``% buckets`` and for partitioning; dtype uint64, or
      pandas' nullable UInt64 where values are missing.

    The digests run many at once on the vector units, without the GIL.
    """
    import numpy
    import pandas

    if form not in FORMS:
        raise ValueError("form must be one of %s, not %r" % (
            ", ".join(repr(f) for f in FORMS), form))
    if not isinstance(series, pandas.Series):
        raise TypeError("series must be a pandas.Series, not %s"
                        % type(series).__name__)
    texts = series.to_numpy(dtype=object).tolist()
    parameter = _row_parameters(numpy, parameter, len(texts))
    # The module finds the missing values as it reads the texts (None, NaN,
    # pd.NA, pd.NaT, a numpy scalar unequal to itself), marks them here and
    # does not digest them; any other numpy scalar it refuses.
    missing = numpy.empty(len(texts), dtype=numpy.bool_)
    na = (pandas.NA, pandas.NaT)

    if form == "uint64":
        digests = numpy.empty((len(texts), 2), dtype="<u8")
        _pmd5._digest_texts(texts, parameter, out=digests, missing=missing,
                            na=na, scalars=numpy.generic)
        first = digests[:, 0].astype(numpy.uint64, copy=False)
        if missing.any():
            first = pandas.arrays.IntegerArray(
                numpy.ascontiguousarray(first), missing)
        return pandas.Series(first, index=series.index, name=series.name,
                             copy=False)

    # The digests replace the texts in their list; a missing value stays.
    digests = _pmd5._digest_texts(texts, parameter, hex=form == "hex",
                                  missing=missing, na=na, replace=True,
                                  scalars=numpy.generic)
    rows = numpy.empty(len(digests), dtype=object)
    rows[:] = digests
    return pandas.Series(rows, index=series.index, name=series.name,
                         copy=False)


def _row_parameters(numpy, parameter, row_count):
    """One int as it is; one per row as a list of ints."""
    if numpy.ndim(parameter) == 0:
        return parameter
    rows = numpy.asarray(parameter)
    if rows.ndim != 1 or len(rows) != row_count:
        raise ValueError("parameter must be one int or one per row: %d "
                         "parameters for %d rows" % (rows.size, row_count))
    # An empty list becomes a float array: no rows, no parameter to refuse.
    if rows.dtype.kind not in "iuO" and rows.size > 0:
        raise TypeError("parameter must hold ints, not %s" % rows.dtype)
    return rows.tolist()
