# The third Debian package, python3-pmd5, from the "python" component: the
# module in Debian's dist-packages, byte-compiled on install as Debian's
# Python packages are. Included by packaging.cmake when the module is built.
list(APPEND CPACK_COMPONENTS_ALL python)
install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
  DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/python3-pmd5 COMPONENT python)

get_target_property(pmd5_python_version pmd5_python PMD5_PYTHON_VERSION)
string(REPLACE "." ";" pmd5_python_next "${pmd5_python_version}")
list(GET pmd5_python_next 0 pmd5_python_major)
list(GET pmd5_python_next 1 pmd5_python_minor)
math(EXPR pmd5_python_minor "${pmd5_python_minor} + 1")

set(CPACK_DEBIAN_PYTHON_PACKAGE_NAME python3-pmd5)
set(CPACK_DEBIAN_PYTHON_PACKAGE_SECTION python)
set(CPACK_DEBIAN_PYTHON_PACKAGE_DEPENDS
  "python3 (>= ${pmd5_python_version}~), python3 (<< ${pmd5_python_major}.${pmd5_python_minor})")
# pmd5.pandas takes pandas and numpy when it is used; Dask spreads it over a
# cluster. pmd5 itself needs none of them.
set(CPACK_DEBIAN_PYTHON_PACKAGE_SUGGESTS
  "python3-numpy, python3-pandas, python3-dask, python3-distributed")
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_EXTRA
  ${PROJECT_SOURCE_DIR}/cmake/debian/python3-pmd5/postinst
  ${PROJECT_SOURCE_DIR}/cmake/debian/python3-pmd5/prerm)
set(CPACK_DEBIAN_PYTHON_PACKAGE_CONTROL_STRICT_PERMISSION ON)
set(CPACK_DEBIAN_PYTHON_DESCRIPTION
"parameterised MD5 digest for Python, with hashlib's interface
The pmd5 module computes MD5 as RFC 1321 defines it, with the four
chaining words offset by a 32-bit parameter; with parameter 0 it is plain
MD5. It has hashlib's interface (new, update, digest, hexdigest, copy),
and digests many texts at once on the vector units, without the GIL:
lists of texts, columns of keys in buffers (numpy arrays, Arrow's offsets
layout) and, with pandas, Series.
.
MD5 is broken: these digests are not for signatures, passwords or
integrity against an adversary.")
