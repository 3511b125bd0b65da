// Hands the options to the capture library and to the recorder before Start.
#ifndef CORVEXA_REC_SET_UP_H
#define CORVEXA_REC_SET_UP_H

#include <string>

#include "corvexa.h"
#include "options.h"

namespace corvexa_rec {

// The source options, in the capture library's variables, which it reads at Start.
void SteerCapture(const Options& options);
// Sets the recorder up from the options, its roll-over names from OnFilePath; what it refuses,
// as a usage message (empty: nothing).
std::string Configure(HRECORDER hRecorder, const Options& options);

}  // namespace corvexa_rec

#endif
