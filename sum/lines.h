// Digest lines: those pmd5sum prints, and those --check reads back.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace pmd5 {

// How pmd5sum prints a digest line.
struct line_style {
  bool tagged;  // "MD5 (NAME) = DIGEST", or "PMD5-xxxxxxxx (...)"
  bool binary;  // '*' before the name of an untagged line, else ' '
  bool zero;    // end with NUL, and leave the name unescaped
};

// Appends the line for the digest of name under parameter, its end
// included. A name holding a backslash, newline or carriage return is
// escaped, and the line then starts with a backslash (unless style.zero).
void append_digest_line(std::string& out, const unsigned char digest[16],
                        std::uint32_t parameter, std::string_view name,
                        const line_style& style);

// One line of a list that --check reads.
struct check_entry {
  unsigned char digest[16];
  std::uint32_t parameter;
  bool tagged;
  std::string name;
};

// Whether untagged lines mark the mode before the name (' ' or '*'). The
// first untagged line read decides, for every list read after it: with
// marks, a line without one is improper; without, a ' ' or '*' after the
// blank is part of the name.
enum class mode_marks : unsigned char { unknown, present, absent };

enum class check_line_kind {
  skipped,   // empty, or a comment: '#' first
  improper,  // not a digest line
  entry,     // a file and the digest it should have
};

// Reads one line of a list, without its newline; one carriage return
// before the newline is dropped. The forms, after any blanks and a
// backslash that marks an escaped name:
//   DIGEST  NAME, DIGEST *NAME, DIGEST NAME (untagged: under parameter,
//   and the blank after DIGEST may be a tab; see mode_marks)
//   MD5 (NAME) = DIGEST, MD5(NAME)= DIGEST (parameter 0)
//   PMD5-x (NAME) = DIGEST, PMD5-x(NAME)= DIGEST (x: 1 to 8 hex digits)
// DIGEST is 32 hex digits of either case. A line holding a NUL byte is
// improper: no file name can hold one.
check_line_kind read_check_line(std::string_view line, std::uint32_t parameter,
                                mode_marks& marks, check_entry& entry);

}  // namespace pmd5
