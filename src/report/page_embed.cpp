// Build step: turns page.html into a C++ source holding the page text, with
// the pinned libraries and the font embedded so that a report loads nothing
// from the network. The two places that are filled when a report is written
// ("{{.data}}" and "{{.endDate}}") become the boundaries between pieces.
//
//   page_embed PAGE D3_JS JS_YAML_JS FONT_WOFF2 OUTPUT_CPP
#include <algorithm>
#include <cctype>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

namespace {

[[noreturn]] void die(const std::string& message) {
  std::cerr << "page_embed: " << message << "\n";
  std::exit(1);
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) die("cannot read " + path);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

std::string base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    unsigned v = (unsigned char)bytes[i] << 16 | (unsigned char)bytes[i + 1] << 8 | (unsigned char)bytes[i + 2];
    for (int s = 18; s >= 0; s -= 6) out += kAlphabet[(v >> s) & 63];
  }
  if (size_t rest = bytes.size() - i; rest > 0) {
    unsigned v = (unsigned char)bytes[i] << 16 | (rest == 2 ? (unsigned char)bytes[i + 1] << 8 : 0);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Inline script text ends at the first "</script" and changes parsing state
// at "<!--": a library holding either would break the page.
void checkInlineScript(const std::string& name, const std::string& text) {
  std::string l = lower(text);
  if (l.find("</script") != std::string::npos || l.find("<!--") != std::string::npos)
    die(name + " cannot be inlined into a <script> element");
  if (text.find("{{") != std::string::npos) die(name + " holds \"{{\", which the page reserves for its fill-in places");
}

void replaceOnce(std::string& page, const std::string& marker, const std::string& text) {
  size_t at = page.find(marker);
  if (at == std::string::npos || page.find(marker, at + 1) != std::string::npos)
    die("page must hold " + marker + " exactly once");
  page.replace(at, marker.size(), text);
}

// A C++ string literal split into short lines; every byte that is not plain
// printable ASCII is an octal escape (three digits, so the next character
// can never extend it).
std::string literal(const std::string& text) {
  std::string out = "\"";
  size_t column = 0;
  for (unsigned char c : text) {
    if (column >= 100) {
      out += "\"\n    \"";
      column = 0;
    }
    if (c == '"' || c == '\\') {
      out += '\\';
      out += (char)c;
      column += 2;
    } else if (c >= 0x20 && c < 0x7f && c != '?') {
      out += (char)c;
      column += 1;
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
      column += 4;
    }
  }
  return out + "\"";
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 6) die("usage: page_embed PAGE D3_JS JS_YAML_JS FONT_WOFF2 OUTPUT_CPP");
  std::string page = readFile(argv[1]);
  std::string d3 = readFile(argv[2]);
  std::string jsyaml = readFile(argv[3]);
  std::string font = readFile(argv[4]);
  checkInlineScript("d3", d3);
  checkInlineScript("js-yaml", jsyaml);

  // Split on the fill-in places first, so that library text can never be
  // taken for one of them.
  struct Piece {
    std::string text;
    std::string slot;
  };
  std::vector<Piece> pieces;
  std::string rest = page;
  for (;;) {
    size_t at = rest.find("{{");
    if (at == std::string::npos) break;
    size_t close = rest.find("}}", at);
    if (close == std::string::npos) die("unclosed {{ in page");
    std::string slot = rest.substr(at + 2, close - at - 2);
    if (slot != ".data" && slot != ".endDate") die("unknown fill-in place {{" + slot + "}}");
    pieces.push_back({rest.substr(0, at), slot.substr(1)});
    rest = rest.substr(close + 2);
  }
  pieces.push_back({rest, ""});
  int dataCount = 0, endDateCount = 0;
  for (auto& p : pieces) {
    dataCount += p.slot == "data";
    endDateCount += p.slot == "endDate";
  }
  if (dataCount != 1 || endDateCount != 1) die("page must hold {{.data}} and {{.endDate}} once each");

  // Each library marker is in exactly one piece.
  auto embed = [&](const std::string& marker, const std::string& text) {
    int found = 0;
    for (auto& p : pieces) {
      if (p.text.find(marker) != std::string::npos) {
        replaceOnce(p.text, marker, text);
        ++found;
      }
    }
    if (found != 1) die("page must hold " + marker + " exactly once");
  };
  embed("/*@d3@*/", d3);
  embed("/*@js-yaml@*/", jsyaml);
  embed("@inconsolata-woff2@", base64(font));

  std::ostringstream out;
  out << "// Generated by page_embed from src/report/page.html. Do not edit.\n"
      << "#include \"report/page.h\"\n\n"
      << "namespace quarnctl::report {\n\n"
      << "namespace {\n";
  for (size_t i = 0; i < pieces.size(); ++i) {
    out << "constexpr char kPiece" << i << "[] =\n    " << literal(pieces[i].text) << ";\n";
  }
  out << "constexpr PagePiece kPieces[] = {\n";
  for (size_t i = 0; i < pieces.size(); ++i) {
    out << "    {{kPiece" << i << ", sizeof(kPiece" << i << ") - 1}, \"" << pieces[i].slot << "\"},\n";
  }
  out << "};\n}  // namespace\n\n"
      << "std::span<const PagePiece> basePage() { return kPieces; }\n\n"
      << "}  // namespace quarnctl::report\n";

  std::string text = out.str();
  std::string outPath = argv[5];
  std::ofstream file(outPath + ".tmp", std::ios::binary);
  file << text;
  file.close();
  if (!file || std::rename((outPath + ".tmp").c_str(), outPath.c_str()) != 0) die("cannot write " + outPath);
  return 0;
}
