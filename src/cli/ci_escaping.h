// Escaping for the formats CI systems read: GitHub workflow commands, the
// Markdown of a job summary, and XML. Cluster text written into them must
// stay text: a message must not end a command's line and start another, open
// an HTML tag, or make a file that no XML parser takes.
#pragma once

#include <string>
#include <string_view>

namespace quarnctl::cli {

// The message of a workflow command ("::error ...::<data>"): '%', CR and LF
// are percent-encoded, so that the command stays one line and the runner
// decodes the text as it was.
std::string workflowData(std::string_view text);
// A property value of a workflow command ("title=<value>"): as data, and ':'
// and ',' too, which would end the value.
std::string workflowProperty(std::string_view text);

// Text inside a Markdown paragraph or table cell: HTML's '&', '<' and '>' as
// entities, the punctuation Markdown reads as markup (emphasis, code, links,
// table cells, math; a heading or list mark at the start) backslash-escaped,
// and line breaks as spaces, so that a message neither opens a tag nor
// formats.
std::string markdownText(std::string_view text);

// XML character data and attribute values: the five special characters as
// entities, and what XML 1.0 forbids (C0 controls but tab, LF and CR;
// U+FFFE and U+FFFF; bytes that are not UTF-8) as U+FFFD. A CR becomes a
// character reference, which parsers keep; tab and LF stay, which makes them
// spaces in an attribute value.
std::string xmlText(std::string_view text);

}  // namespace quarnctl::cli
