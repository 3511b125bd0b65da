#include "recorder/background_fetch.h"

#include "recorder/corvexa_imp.h"

void OpenBackground(CCorvexaImp& /*recorder*/) {}

void CloseBackground(CCorvexaImp& /*recorder*/) {}

BackgroundBlock FetchBackground(CCorvexaImp& /*recorder*/, uint32_t /*nSize*/) {
  return BackgroundBlock();
}
