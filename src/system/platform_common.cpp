// The parts of the platform layer that read the same on every system.
#include "system/platform.h"

namespace corvexa::platform {

std::wstring CaptureSettingsPath() {
  std::wstring path = ExecutablePath();
  const size_t separator = path.rfind(static_cast<wchar_t>(kPathSeparator));
  path.erase(separator == std::wstring::npos ? 0 : separator + 1);
  return path + L"Pelmora.ini";
}

}  // namespace corvexa::platform
