// File names as pmd5sum writes them: quoted for a shell in messages, and
// with backslash escapes in digest lines.
#pragma once

#include <string>
#include <string_view>

namespace pmd5 {

// The name as a message shows it, so that it can be pasted into a shell:
// unchanged when no shell would misread it; else in single quotes, with
// characters the locale cannot print (LC_CTYPE) written as $'\n' or
// $'\303' outside them, or in double quotes when that needs no escape.
std::string quote_name(std::string_view name);

// Whether a digest line must escape the name: it holds a backslash, a
// newline or a carriage return, which would end or bend the line.
bool needs_escape(std::string_view name);

// Appends the name with \\, \n and \r for those three bytes.
void append_escaped(std::string& out, std::string_view name);

}  // namespace pmd5
