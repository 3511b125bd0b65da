// UTF-8 text: conversions to and from wide strings, independent of the process locale, and the
// check that a string is UTF-8 (inline, for the libraries that do not link the conversions).
#ifndef CORVEXA_SYSTEM_UTF8_H
#define CORVEXA_SYSTEM_UTF8_H

#include <string>

namespace corvexa::platform {

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const wchar_t* text);

// Whether szText is well-formed UTF-8 (no overlong forms, no surrogates, nothing past U+10FFFF).
inline bool IsUtf8(const char* szText) {
  const auto* p = reinterpret_cast<const unsigned char*>(szText);
  while (*p != 0) {
    const unsigned nLead = *p++;
    if (nLead < 0x80) continue;
    int nMore = 0;
    unsigned nCode = 0;
    unsigned nMin = 0;
    if ((nLead & 0xE0) == 0xC0) {
      nMore = 1, nCode = nLead & 0x1F, nMin = 0x80;
    } else if ((nLead & 0xF0) == 0xE0) {
      nMore = 2, nCode = nLead & 0x0F, nMin = 0x800;
    } else if ((nLead & 0xF8) == 0xF0) {
      nMore = 3, nCode = nLead & 0x07, nMin = 0x10000;
    } else {
      return false;
    }
    for (; nMore > 0; --nMore, ++p) {
      if ((*p & 0xC0) != 0x80) return false;
      nCode = (nCode << 6) | (*p & 0x3Fu);
    }
    if (nCode < nMin || nCode > 0x10FFFF || (nCode >= 0xD800 && nCode <= 0xDFFF)) return false;
  }
  return true;
}

}  // namespace corvexa::platform

#endif
