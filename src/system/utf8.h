// Conversions between UTF-8 and wide strings, independent of the process locale.
#ifndef CORVEXA_SYSTEM_UTF8_H
#define CORVEXA_SYSTEM_UTF8_H

#include <string>

namespace corvexa::platform {

std::wstring Utf8ToWide(const std::string& text);
std::string WideToUtf8(const wchar_t* text);

}  // namespace corvexa::platform

#endif
