#include "sum/lines.h"

#include <cstddef>

#include "common/hex.h"
#include "sum/names.h"

namespace pmd5 {
namespace {

constexpr std::size_t digest_digits = 32;

bool is_blank(char c) { return c == ' ' || c == '\t'; }

std::string_view skip_blanks(std::string_view text) {
  while (!text.empty() && is_blank(text.front())) {
    text.remove_prefix(1);
  }
  return text;
}

// Reads 32 hex digits at the start of text into digest.
bool read_digest(std::string_view text, unsigned char digest[16]) {
  if (text.size() < digest_digits) {
    return false;
  }
  for (std::size_t i = 0; i < 16; ++i) {
    const int high = hex_value(text[2 * i]);
    const int low = hex_value(text[2 * i + 1]);
    if (high < 0 || low < 0) {
      return false;
    }
    digest[i] = static_cast<unsigned char>(high << 4 | low);
  }
  return true;
}

// Undoes append_escaped; false for a backslash before anything but a
// backslash, 'n' or 'r'.
bool unescape(std::string_view text, std::string& name) {
  name.clear();
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] != '\\') {
      name += text[i];
      continue;
    }
    if (++i == text.size()) {
      return false;
    }
    switch (text[i]) {
      case '\\':
        name += '\\';
        break;
      case 'n':
        name += '\n';
        break;
      case 'r':
        name += '\r';
        break;
      default:
        return false;
    }
  }
  return true;
}

// Reads "MD5" or "PMD5-" and 1 to 8 hex digits at the start of text, and
// the tag's parameter. Returns the length of the tag, 0 if there is none.
std::size_t read_tag(std::string_view text, std::uint32_t& parameter) {
  if (text.starts_with("MD5")) {
    parameter = 0;
    return 3;
  }
  if (!text.starts_with("PMD5-")) {
    return 0;
  }
  std::size_t size = 5;
  std::uint32_t value = 0;
  for (; size < text.size() && size < 5 + 8 && hex_value(text[size]) >= 0;
       ++size) {
    value = value << 4 | static_cast<std::uint32_t>(hex_value(text[size]));
  }
  if (size == 5 || (size < text.size() && hex_value(text[size]) >= 0)) {
    return 0;
  }
  parameter = value;
  return size;
}

// TAG (NAME) = DIGEST: the name runs to the line's last ')', and blanks
// may stand around the '='.
bool read_tagged(std::string_view text, std::string_view& name,
                 check_entry& entry) {
  const std::size_t tag_size = read_tag(text, entry.parameter);
  if (tag_size == 0) {
    return false;
  }
  text.remove_prefix(tag_size);
  if (text.starts_with(' ')) {
    text.remove_prefix(1);
  }
  const std::size_t close = text.rfind(')');
  if (!text.starts_with('(') || close == std::string_view::npos) {
    return false;
  }
  name = text.substr(1, close - 1);
  text = skip_blanks(text.substr(close + 1));
  if (!text.starts_with('=')) {
    return false;
  }
  text = skip_blanks(text.substr(1));
  entry.tagged = true;
  return text.size() == digest_digits && read_digest(text, entry.digest);
}

// DIGEST, a blank, then the name, after a ' ' or '*' that marks the mode
// if the lines have marks.
bool read_untagged(std::string_view text, std::string_view& name,
                   mode_marks& marks, check_entry& entry) {
  if (text.size() <= digest_digits + 1 || !read_digest(text, entry.digest) ||
      !is_blank(text[digest_digits])) {
    return false;
  }
  name = text.substr(digest_digits + 1);
  // A mark that would leave no name is the name.
  const bool marked =
      name.size() > 1 && (name.front() == ' ' || name.front() == '*');
  if (marks == mode_marks::unknown) {
    marks = marked ? mode_marks::present : mode_marks::absent;
  }
  if (marks == mode_marks::present) {
    if (!marked) {
      return false;
    }
    name.remove_prefix(1);
  }
  entry.tagged = false;
  return true;
}

}  // namespace

void append_digest_line(std::string& out, const unsigned char digest[16],
                        std::uint32_t parameter, std::string_view name,
                        const line_style& style) {
  const bool escaped = !style.zero && needs_escape(name);
  if (escaped) {
    out += '\\';
  }
  char hex[digest_digits];
  format_hex(digest, hex);
  if (style.tagged) {
    if (parameter == 0) {
      out += "MD5";
    } else {
      const unsigned char bytes[4] = {
          static_cast<unsigned char>(parameter >> 24),
          static_cast<unsigned char>(parameter >> 16),
          static_cast<unsigned char>(parameter >> 8),
          static_cast<unsigned char>(parameter)};
      constexpr char digits[] = "0123456789abcdef";
      out += "PMD5-";
      for (const unsigned char byte : bytes) {
        out += digits[byte >> 4];
        out += digits[byte & 0x0F];
      }
    }
    out += " (";
  } else {
    out.append(hex, digest_digits);
    out += ' ';
    out += style.binary ? '*' : ' ';
  }
  if (escaped) {
    append_escaped(out, name);
  } else {
    out += name;
  }
  if (style.tagged) {
    out += ") = ";
    out.append(hex, digest_digits);
  }
  out += style.zero ? '\0' : '\n';
}

check_line_kind read_check_line(std::string_view line, std::uint32_t parameter,
                                mode_marks& marks, check_entry& entry) {
  if (line.ends_with('\r')) {
    line.remove_suffix(1);
  }
  if (line.empty() || line.front() == '#') {
    return check_line_kind::skipped;
  }
  if (line.find('\0') != std::string_view::npos) {
    return check_line_kind::improper;
  }
  line = skip_blanks(line);
  const bool escaped = line.starts_with('\\');
  if (escaped) {
    line.remove_prefix(1);
  }
  std::string_view name;
  entry.parameter = parameter;
  const bool read = line.starts_with("MD5") || line.starts_with("PMD5-")
                        ? read_tagged(line, name, entry)
                        : read_untagged(line, name, marks, entry);
  if (!read) {
    return check_line_kind::improper;
  }
  if (escaped) {
    return unescape(name, entry.name) ? check_line_kind::entry
                                      : check_line_kind::improper;
  }
  entry.name = name;
  return check_line_kind::entry;
}

}  // namespace pmd5
