# The SQL extensions' Debian packages, from the "postgresql" and "sqlite"
# components. Included by packaging.cmake for the extensions that are built.
if(TARGET pmd5_postgresql)
  get_target_property(pmd5_pg_major pmd5_postgresql PMD5_PG_MAJOR)
  set(pmd5_pg_package postgresql-${pmd5_pg_major}-pmd5)
  list(APPEND CPACK_COMPONENTS_ALL postgresql)
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/${pmd5_pg_package}
    COMPONENT postgresql)
  set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_NAME ${pmd5_pg_package})
  set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_SECTION database)
  # Built against this major version's server headers; it loads into that
  # server alone.
  set(CPACK_DEBIAN_POSTGRESQL_PACKAGE_DEPENDS postgresql-${pmd5_pg_major})
  set(CPACK_DEBIAN_POSTGRESQL_DESCRIPTION
"parameterised MD5 digest for PostgreSQL ${pmd5_pg_major}
The extension pmd5 adds pmd5(data, parameter), pmd5_bytea() and pmd5_int8()
for bytea and text: MD5 as RFC 1321 defines it, with the four chaining
words offset by a 32-bit parameter; with parameter 0 it is md5(). It also
adds row digests of typed values (pmd5_row), the table fingerprint
aggregate pmd5_fingerprint and pmd5_bucket, which give the same answers as
pmd5's Python, pandas, JavaScript and SQLite bindings. The functions are
immutable and parallel safe, for expression indexes, generated columns and
parallel queries, and the extension is trusted: a database owner creates
it with CREATE EXTENSION pmd5.
.
MD5 is broken: these digests are not for signatures, passwords or
integrity against an adversary.")
endif()

if(TARGET pmd5_sqlite)
  list(APPEND CPACK_COMPONENTS_ALL sqlite)
  install(FILES cmake/debian/copyright ${PROJECT_BINARY_DIR}/debian/changelog.gz
    DESTINATION ${CMAKE_INSTALL_DATAROOTDIR}/doc/sqlite3-pmd5 COMPONENT sqlite)
  set(CPACK_DEBIAN_SQLITE_PACKAGE_NAME sqlite3-pmd5)
  set(CPACK_DEBIAN_SQLITE_PACKAGE_SECTION database)
  # The extension calls SQLite through the routines it is handed on
  # loading; SQLITE_INNOCUOUS came with 3.31.0.
  set(CPACK_DEBIAN_SQLITE_PACKAGE_DEPENDS "libsqlite3-0 (>= 3.31.0)")
  set(CPACK_DEBIAN_SQLITE_DESCRIPTION
"parameterised MD5 digest for SQLite
A loadable extension that adds pmd5(X, P), pmd5_blob() and pmd5_int8():
MD5 as RFC 1321 defines it, with the four chaining words offset by a
32-bit parameter; with parameter 0 it is plain MD5. The functions are
deterministic and innocuous, for indexes and generated columns. Load it
with .load /usr/lib/${CMAKE_LIBRARY_ARCHITECTURE}/sqlite3/pmd5 in the
sqlite3 shell, or with load_extension().
.
MD5 is broken: these digests are not for signatures, passwords or
integrity against an adversary.")
endif()
