#include "synth/excerpt.h"

#include "synth/text.h"

namespace synth {
namespace {

// Characters a message shows escaped although they are printable UTF-8: C1 controls, the line
// and paragraph separators, and the bidirectional controls that could make a line read
// differently from what it holds.
bool HiddenInMessages(char32_t cp) {
  return (cp >= 0x80 && cp <= 0x9F) || cp == 0x2028 || cp == 0x2029 || cp == 0x061C || cp == 0x200E ||
         cp == 0x200F || (cp >= 0x202A && cp <= 0x202E) || (cp >= 0x2066 && cp <= 0x2069);
}

// Appends at most `max_chars` characters of `text`, escaped for a message; true when it cut.
// With `keep_quotes`, quotes and backslashes stay as they are.
bool AppendEscaped(std::string& out, std::string_view text, size_t max_chars, bool keep_quotes = false) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++chars) {
    if (chars == max_chars) return true;
    const Char ch = CharAt(text, i);
    switch (ch.kind) {
      case CharKind::kIllFormed:
        for (size_t j = i; j < i + ch.len; ++j) {
          out += "\\x";
          out.push_back(kHex[ByteAt(text, j) >> 4]);
          out.push_back(kHex[ByteAt(text, j) & 0xF]);
        }
        break;
      case CharKind::kSurrogate:
        AppendUnicodeEscape(out, ch.cp);
        break;
      case CharKind::kCharacter:
        if ((ch.cp == '"' || ch.cp == '\\') && !keep_quotes) {
          out.push_back('\\');
          out.push_back(static_cast<char>(ch.cp));
        } else if (ch.cp == '\n') {
          out += "\\n";
        } else if (ch.cp == '\r') {
          out += "\\r";
        } else if (ch.cp == '\t') {
          out += "\\t";
        } else if (ch.cp < 0x20 || ch.cp == 0x7F || HiddenInMessages(ch.cp)) {
          AppendUnicodeEscape(out, ch.cp);
        } else {
          AppendUtf8(out, ch.cp);
        }
        break;
    }
    i += ch.len;
  }
  return false;
}

std::string CutNote(std::string_view text) { return "... (" + std::to_string(text.size()) + " bytes)"; }

}  // namespace

std::string Escaped(std::string_view text, size_t max_chars) {
  std::string out;
  if (AppendEscaped(out, text, max_chars)) out += CutNote(text);
  return out;
}

std::string OneLine(std::string_view text, size_t max_chars) {
  std::string out;
  if (AppendEscaped(out, text, max_chars, /*keep_quotes=*/true)) out += CutNote(text);
  return out;
}

std::string Quoted(std::string_view text, size_t max_chars) {
  std::string out = "\"";
  const bool cut = AppendEscaped(out, text, max_chars);
  out.push_back('"');
  if (cut) out += CutNote(text);
  return out;
}

}  // namespace synth
