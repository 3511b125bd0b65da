// The status for scripts and front ends (--status json): from its start on, every line on
// standard error is one JSON object. Status lines, events (the start, a new file), and a last
// object with the end's reason or error, the exit code and every file; what the libraries write
// to standard error arrives as {"error": ...}.
#ifndef CORVEXA_REC_JSON_STATUS_H
#define CORVEXA_REC_JSON_STATUS_H

#include <cstdint>
#include <string>
#include <vector>

#include "corvexa_ext.h"
#include "meter.h"
#include "progress.h"

namespace corvexa_rec {

// Whether the command line asks for JSON (--status json), before it is parsed: its own
// mistakes are then reported as JSON too.
bool JsonAsked(int argc, char** argv);

// Takes standard error over; with bCountOutput also standard output, whose bytes (the
// recording, with -o -) are counted on their way.
void BeginJson(bool bCountOutput);
bool JsonOn();
// Gives the standard streams back once what the libraries wrote is out, and writes the last
// object.
void EndJson();
// Once the recording is finished: what it wrote to standard output is handed on whole, and
// standard output is the program's own again, so that the last status and the end count every
// byte.
void SettleStandardOutput();

// Text as a JSON string; bytes that are not UTF-8 become U+FFFD.
std::string JsonString(const std::string& text);
// One object on a line of its own.
void WriteJson(const std::string& object);

// One status line: the times in seconds, the file being written (none with bDetect) and the
// bytes written, and the levels of each channel of the latest buffer.
void ShowJsonStatus(const ChannelLabels& labels, const CorvexaLevels& levels, int64_t nRecordedMs,
                    int64_t nElapsedMs, const CurrentFile& file, bool bDetect);
// An event of the capture's devices (pmcGetStatus): a followed default, a replaced device, the
// server lost or back, the capture ended; with the devices recorded now.
void ShowJsonDeviceEvent(int32_t nEvent, const std::string& text, const std::string& systemSound,
                         const std::string& microphone);

// The last object, written by EndJson: how the program ends (the reason of an end it was asked
// for, or the error) and every file with its recorded time and size.
void ShowJsonEnd(int nExit, const std::string& why, const std::vector<RecordedFile>& files);

}  // namespace corvexa_rec

#endif
