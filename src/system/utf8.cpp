/*
 * Converts text between UTF-8 and wide strings one code point at a time, using surrogate pairs
 * where wchar_t is 16 bits and a single unit where it is wider.
 */
#include "system/utf8.h"

#include <cstdint>

namespace corvexa::platform {

std::wstring Utf8ToWide(const std::string& text) {
  std::wstring out;
  // The byte count bounds the result, since even a four-byte sequence gives at most two units.
  out.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    const auto lead = static_cast<unsigned char>(text[i]);
    const int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : 3;
    // The mask keeps the lead's payload: for E2 82 AC, extra is 2, the mask 0x0F, and code grows
    // 0x2, 0x82, 0x20AC.
    char32_t code = extra == 0 ? lead : lead & (0x3F >> extra);
    size_t j = i + 1;
    for (int k = 0; k < extra && j < text.size(); ++k, ++j) {
      code = (code << 6) | (static_cast<unsigned char>(text[j]) & 0x3F);
    }
    if (sizeof(wchar_t) == 2 && code > 0xFFFF) {
      // U+1F600 leaves 0xF600, giving D83D and DE00.
      code -= 0x10000;
      out.push_back(static_cast<wchar_t>(0xD800 + (code >> 10)));
      out.push_back(static_cast<wchar_t>(0xDC00 + (code & 0x3FF)));
    } else {
      out.push_back(static_cast<wchar_t>(code));
    }
    i = j;
  }
  return out;
}

std::string WideToUtf8(const wchar_t* text) {
  std::string out;
  // A null pointer yields an empty string.
  for (; text != nullptr && *text != L'\0'; ++text) {
    char32_t code = static_cast<char32_t>(*text);
    // Requiring a following unit keeps the extra increment from stepping past the terminator.
    if (sizeof(wchar_t) == 2 && code >= 0xD800 && code < 0xDC00 && text[1] != L'\0') {
      code = 0x10000 + ((code - 0xD800) << 10) + (static_cast<char32_t>(text[1]) - 0xDC00);
      ++text;
    }
    if (code < 0x80) {
      out.push_back(static_cast<char>(code));
    } else if (code < 0x800) {
      // U+00E9 becomes C3 A9.
      out.push_back(static_cast<char>(0xC0 | (code >> 6)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else if (code < 0x10000) {
      out.push_back(static_cast<char>(0xE0 | (code >> 12)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    } else {
      out.push_back(static_cast<char>(0xF0 | (code >> 18)));
      out.push_back(static_cast<char>(0x80 | ((code >> 12) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | ((code >> 6) & 0x3F)));
      out.push_back(static_cast<char>(0x80 | (code & 0x3F)));
    }
  }
  return out;
}

}  // namespace corvexa::platform
