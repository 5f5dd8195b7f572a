"""Digests of pandas Series and of DataFrames' rows, with pmd5's
parameterised MD5.

    >>> import pandas as pd
    >>> import pmd5.pandas
    >>> s = pd.Series(["hello", b"abc", None])
    >>> pmd5.pandas.digest_series(s, 0x1F).tolist()[0]
    'c7d95aae045c9c7a402bc30592320e71'
    >>> pmd5.pandas.digest_series(s, form="uint64").dtype
    UInt64Dtype()

digest_frame() gives each row's row digest and fingerprint() a frame's
fingerprint, as docs/rows.md defines them for every world of pmd5.

pandas and numpy are imported when a function is first called, not when
this module or pmd5 is imported; pmd5 needs neither otherwise.
"""

from . import _pmd5

__all__ = ["digest_frame", "digest_series", "fingerprint"]

FORMS = ("hex", "bytes", "uint64", "bucket")


def digest_series(series, parameter=0, *, form="hex", buckets=None):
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
      integer; dtype uint64, or pandas' nullable UInt64 where values are
      missing;
    - "bucket": with buckets=n, the digest's bucket among n, as
      pmd5.bucket() gives it: the first 8 bytes read big-endian, modulo n;
      dtype int64, or Int64 where values are missing. This is the bucket
      every world of pmd5 gives: use it for arms, shards and partitions.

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
    _check_buckets(form, buckets)
    texts = series.to_numpy(dtype=object).tolist()
    parameter = _row_parameters(numpy, parameter, len(texts))
    # The module finds the missing values as it reads the texts (None, NaN,
    # pd.NA, pd.NaT, a numpy scalar unequal to itself), marks them here and
    # does not digest them; any other numpy scalar it refuses.
    missing = numpy.empty(len(texts), dtype=numpy.bool_)
    na = (pandas.NA, pandas.NaT)

    if form == "bucket":
        return _bucket_series(numpy, pandas, series, texts, parameter,
                              buckets, missing, na)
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
    if isinstance(parameter, list):
        # numpy reads a list's items without holding them, and an item's
        # __int__ or __index__ that empties the list would free them under
        # it (a crash); a tuple holds its own.
        parameter = tuple(parameter)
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


def _check_buckets(form, buckets):
    """buckets goes with form="bucket" alone, and is checked before any
    digest, as pmd5.bucket() checks n."""
    if form != "bucket":
        if buckets is not None:
            raise ValueError('buckets is for form="bucket" alone')
        return
    if buckets is None:
        raise TypeError('form="bucket" needs buckets=n')
    _pmd5.bucket(bytes(16), buckets)


def _bucket_series(numpy, pandas, series, texts, parameter, buckets,
                   missing, na):
    digests = numpy.empty((len(texts), 16), dtype=numpy.uint8)
    _pmd5._digest_texts(texts, parameter, out=digests, missing=missing,
                        na=na)
    values = numpy.empty(len(texts), dtype=numpy.uint64)
    _pmd5.buckets(digests, buckets, out=values)
    # Every bucket is below 2**63: int64 keeps pandas' arithmetic in
    # integers, where uint64 with an int64 would give float64.
    values = values.view(numpy.int64)
    if missing.any():
        values = pandas.arrays.IntegerArray(values, missing)
    return pandas.Series(values, index=series.index, name=series.name,
                         copy=False)


def digest_frame(df, parameter=0, *, columns=None, form="hex", buckets=None):
    """Return the row digest of every row of a DataFrame over the chosen
    columns (all, or the labels in columns, in that order), as a Series
    with the frame's index.

    Each row is encoded as docs/rows.md defines, the same in every world
    of pmd5: int, uint (up to 2**63 - 1), nullable Int and UInt, bool and
    boolean columns as integers, float columns as floats (3.0 as the
    integer 3), object, string and Arrow string columns value by value
    (str as text, bytes as bytes, and None, bool, int and float as
    pmd5.digest_row takes them), a categorical column as its values.
    Missing values, a float NaN among them, are NULL. Any other dtype
    raises TypeError naming the column; cast it first.

    parameter is one int, 0 to 2**32 - 1. form is "hex", "bytes",
    "uint64" or "bucket" (with buckets=n), as for digest_series(); no row
    is missing, so "uint64" gives uint64 and "bucket" int64.

    The rows are encoded and digested many at once on the vector units,
    without the GIL; only the "hex" and "bytes" forms make an object per
    row.
    """
    import numpy
    import pandas

    if form not in FORMS:
        raise ValueError("form must be one of %s, not %r" % (
            ", ".join(repr(f) for f in FORMS), form))
    _check_buckets(form, buckets)
    chosen = _frame_columns(numpy, pandas, df, columns)
    rows = len(df)
    if form in ("hex", "bytes"):
        digests = _pmd5._digest_frame(chosen, rows, parameter, what=form)
        values = numpy.empty(rows, dtype=object)
        values[:] = digests
    elif form == "uint64":
        values = numpy.empty(rows, dtype="<u8")
        _pmd5._digest_frame(chosen, rows, parameter, what="words",
                            out=values)
        values = values.astype(numpy.uint64, copy=False)
    else:
        values = numpy.empty(rows, dtype=numpy.uint64)
        _pmd5._digest_frame(chosen, rows, parameter, what="buckets",
                            out=values, buckets=buckets)
        values = values.view(numpy.int64)
    return pandas.Series(values, index=df.index, copy=False)


def fingerprint(df, parameter=0, *, columns=None):
    """Return the fingerprint of a DataFrame's rows over the chosen
    columns, as 32 lowercase hexadecimal digits: the sum of their row
    digests (digest_frame) as unsigned 128-bit big-endian integers, modulo
    2**128. It does not depend on the rows' order; the fingerprints of
    parts of a table combine into the table's with pmd5.fingerprint().
    No row digest is kept: the sum is taken batch by batch.
    """
    import numpy
    import pandas

    chosen = _frame_columns(numpy, pandas, df, columns)
    return _pmd5._digest_frame(chosen, len(df), parameter).hex()


def _frame_columns(numpy, pandas, df, columns):
    """The chosen columns as the module takes them."""
    if not isinstance(df, pandas.DataFrame):
        raise TypeError("df must be a pandas.DataFrame, not %s"
                        % type(df).__name__)
    if columns is None:
        return [_column(numpy, pandas, label, df.iloc[:, position])
                for position, label in enumerate(df.columns)]
    if isinstance(columns, (str, bytes, tuple)) or \
            not pandas.api.types.is_list_like(columns):
        columns = [columns]
    chosen = []
    for label in columns:
        position = df.columns.get_loc(label)
        if not isinstance(position, int):
            raise ValueError("column %r is not unique in the frame" % (label,))
        chosen.append(_column(numpy, pandas, label, df.iloc[:, position]))
    return chosen


def _column(numpy, pandas, label, series):
    """(label, kind, values, missing): kind 'i' for int64 values, 'f' for
    float64, 'b' for bool, 'o' for objects; missing a bool per row, or
    None where nothing is missing."""
    dtype = series.dtype
    if isinstance(dtype, pandas.CategoricalDtype):
        return _categorical(numpy, pandas, label, series)
    if isinstance(dtype, numpy.dtype):
        kind = dtype.kind
        values = series.to_numpy()
        if kind in "iu":
            return (label, "i", _int64(numpy, label, values, None), None)
        if kind == "b":
            return (label, "b", numpy.ascontiguousarray(values), None)
        if kind == "f" and dtype.itemsize <= 8:
            return (label, "f", numpy.ascontiguousarray(
                values, dtype=numpy.float64), None)
        if kind == "O":
            values = numpy.ascontiguousarray(values)
            return (label, "o", values, _missing(numpy, pandas.isna(values)))
    elif _is_text(pandas, dtype):
        missing = numpy.asarray(series.isna(), dtype=numpy.bool_)
        values = series.to_numpy(dtype=object, na_value=None)
        return (label, "o", values, _missing(numpy, missing))
    elif getattr(dtype, "kind", None) in ("i", "u", "b", "f"):
        # Nullable (masked) and Arrow numbers: the values, and a mask.
        missing = _missing(numpy, numpy.asarray(series.isna(),
                                                dtype=numpy.bool_))
        if dtype.kind == "b":
            values = series.to_numpy(dtype=numpy.bool_, na_value=False)
            return (label, "b", values, missing)
        if dtype.kind == "f":
            values = series.to_numpy(dtype=numpy.float64,
                                     na_value=numpy.nan)
            return (label, "f", values, missing)
        wide = numpy.uint64 if dtype.kind == "u" else numpy.int64
        values = series.to_numpy(dtype=wide, na_value=0)
        return (label, "i", _int64(numpy, label, values, missing), missing)
    raise TypeError(
        "column %r is of dtype %s, which a row cannot hold: cast it first, "
        "as to str, float or 'Int64' (int, float, bool, string, object and "
        "categorical columns can be digested)" % (label, dtype))


def _is_text(pandas, dtype):
    if isinstance(dtype, pandas.StringDtype):
        return True
    arrow_type = getattr(dtype, "pyarrow_dtype", None)
    if arrow_type is None:
        return False
    import pyarrow

    return any(test(arrow_type) for test in (
        pyarrow.types.is_string, pyarrow.types.is_large_string,
        pyarrow.types.is_binary, pyarrow.types.is_large_binary))


def _missing(numpy, mask):
    return numpy.ascontiguousarray(mask) if mask.any() else None


def _int64(numpy, label, values, missing):
    """Integers as int64; a uint64 above 2**63 - 1 is an error."""
    if values.dtype == numpy.uint64:
        present = values if missing is None else values[~missing]
        # As a Python int: numpy compares uint64 with int64 as floats.
        largest = int(present.max()) if len(present) else 0
        if largest >= 2**63:
            raise OverflowError(
                "column %r holds %d, outside the int64 range, which a row "
                "cannot hold: cast it to float or str" % (label, largest))
        return numpy.ascontiguousarray(values).view(numpy.int64)
    return numpy.ascontiguousarray(values, dtype=numpy.int64)


def _categorical(numpy, pandas, label, series):
    """A categorical column as its values: its categories as a column,
    taken by code; a code of -1 is missing."""
    codes = numpy.asarray(series.cat.codes)
    absent = codes < 0
    categories = pandas.Series(series.cat.categories)
    if len(categories) == 0:
        return (label, "o", numpy.full(len(codes), None, dtype=object),
                None)
    _, kind, values, missing = _column(numpy, pandas, label, categories)
    taken = numpy.where(absent, 0, codes)
    values = numpy.ascontiguousarray(values.take(taken))
    if missing is not None:
        absent = absent | missing.take(taken)
    return (label, kind, values, _missing(numpy, absent))
