// What the WASAPI source and the device list both ask of an endpoint: its id and its names.
// Include after windows.h and mmdeviceapi.h.
#ifndef PELMORA_WASAPI_ENDPOINT_H
#define PELMORA_WASAPI_ENDPOINT_H

#include <propsys.h>

#include <string>

#include "settings.h"

namespace pelmora {

// The SDK's property keys, defined here so that no GUID library is needed.
// The endpoint's friendly name ("Microphone (USB Audio)").
inline constexpr PROPERTYKEY kFriendlyName = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 14};
// The device's own description ("Microphone"), without the adapter's name.
inline constexpr PROPERTYKEY kDeviceDescription = {
    {0xa45c254e, 0xdf1c, 0x4efd, {0x80, 0x20, 0x67, 0xd1, 0x46, 0xa8, 0x50, 0xe0}}, 2};

template <typename T>
void Release(T*& pObject) {
  if (pObject != nullptr) pObject->Release();
  pObject = nullptr;
}

inline std::string Utf8(const wchar_t* szWide) {
  return szWide != nullptr ? WideToUtf8(szWide) : std::string();
}

// The endpoint's id, as the settings may name it; empty when it cannot be read.
inline std::string EndpointId(IMMDevice* pDevice) {
  LPWSTR szId = nullptr;
  std::string id;
  if (SUCCEEDED(pDevice->GetId(&szId))) id = Utf8(szId);
  CoTaskMemFree(szId);
  return id;
}

// A text property of the endpoint; empty when it has none.
inline std::string EndpointText(IMMDevice* pDevice, const PROPERTYKEY& key) {
  std::string text;
  IPropertyStore* pProperties = nullptr;
  if (SUCCEEDED(pDevice->OpenPropertyStore(STGM_READ, &pProperties))) {
    PROPVARIANT value;
    PropVariantInit(&value);
    if (SUCCEEDED(pProperties->GetValue(key, &value)) && value.vt == VT_LPWSTR) {
      text = Utf8(value.pwszVal);
    }
    PropVariantClear(&value);
    Release(pProperties);
  }
  return text;
}

}  // namespace pelmora

#endif
