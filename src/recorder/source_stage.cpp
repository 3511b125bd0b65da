#include "recorder/source_stage.h"

#include "recorder/corvexa_imp.h"

void ApplySourceStage(CCorvexaImp& /*recorder*/, int16_t* /*pPcm*/, uint32_t /*nSize*/,
                      const int16_t* /*pBackground*/) {}
