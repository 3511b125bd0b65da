#include "recorder/limits.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstring>

#include "outside/tessaline_contract.h"
#include "recorder/corvexa_imp.h"
#include "system/debuglog.h"

namespace {

// How far the collision suffix counts before the roll-over gives up on a folder.
constexpr int kMaxSuffix = 9999;

bool IsSeparator(char c) {
#if defined(_WIN32)
  return c == '\\' || c == '/';
#else
  return c == '/';
#endif
}

// Length of the folder part of szPath, its last separator included; 0 for a bare name.
size_t FolderLength(const char* szPath) {
  size_t nFolder = 0;
  for (size_t i = 0; szPath[i] != '\0'; ++i) {
    if (IsSeparator(szPath[i])) nFolder = i + 1;
  }
  return nFolder;
}

// The extension of szPath's file name, its '.' included; the empty tail when it has none.
const char* Extension(const char* szPath) {
  const char* pName = szPath + FolderLength(szPath);
  const char* pDot = std::strrchr(pName, '.');
  return pDot != nullptr ? pDot : pName + std::strlen(pName);
}

// Any directory entry counts, a dangling link included: the encoder would write through it.
bool PathExists(const char* szPath) {
#if defined(_WIN32)
  struct _stat64 info;
  return _stat64(szPath, &info) == 0;
#else
  struct stat info;
  return lstat(szPath, &info) == 0;
#endif
}

bool Taken(const char* szPath, const char* szCurrent) {
  return std::strcmp(szPath, szCurrent) == 0 || PathExists(szPath);
}

// Leaves szPath as it is when it names a new file, else adds "_1", "_2", ... before its
// extension until it does. False when no such name fits in nCapacity bytes.
bool MakeUnique(char* szPath, size_t nCapacity, const char* szCurrent) {
  if (!Taken(szPath, szCurrent)) return true;
  char szBase[kMaxPath];
  char szExtension[kMaxPath];
  const char* pExtension = Extension(szPath);
  std::snprintf(szExtension, sizeof(szExtension), "%s", pExtension);
  std::snprintf(szBase, sizeof(szBase), "%.*s", static_cast<int>(pExtension - szPath), szPath);
  for (int nSuffix = 1; nSuffix <= kMaxSuffix; ++nSuffix) {
    char szCandidate[kMaxPath];
    const int nLength =
        std::snprintf(szCandidate, sizeof(szCandidate), "%s_%d%s", szBase, nSuffix, szExtension);
    if (nLength < 0 || static_cast<size_t>(nLength) >= nCapacity) return false;
    if (!Taken(szCandidate, szCurrent)) {
      std::memcpy(szPath, szCandidate, static_cast<size_t>(nLength) + 1);
      return true;
    }
  }
  return false;
}

// The host's answer to the file-path callback, made unique against the current file and every
// existing entry, like a time-stamped name; false when there is no usable answer.
bool HostFilePath(FilePathCallback pCBFilePath, const char* szCurrent, char* szNext) {
  char szAnswer[kMaxPath] = {};
  pCBFilePath(szAnswer);
  if (szAnswer[0] == '\0') return false;
  if (std::memchr(szAnswer, '\0', sizeof(szAnswer)) == nullptr) {
    DebugLog("NextFilePath file-path callback answer not terminated, time stamp used");
    return false;
  }
  // An earlier file of the same recording, or any other, is never replaced by the next one.
  if (!MakeUnique(szAnswer, sizeof(szAnswer), szCurrent)) {
    DebugLogFormat("NextFilePath no free name beside %s, time stamp used", szAnswer);
    return false;
  }
  std::memcpy(szNext, szAnswer, std::strlen(szAnswer) + 1);
  return true;
}

LimitOutcome ReachLimit(CCorvexaImp& recorder, const QuanPoint& peaks, CorvexaStopReason nLimit,
                        const char* szFailedLine, const char* szStopLine) {
  if (recorder.m_nLimitContinue.load() != 0) {
    DebugLog("m_nLimitContinue true");
    if (RecordAgain(recorder) != 0) return LimitOutcome::kHandled;
    DebugLog(szFailedLine);
    recorder.SendStopNotification(peaks, CVX_STOP_ROLL_OVER_FAILED, recorder.m_szOutputPath);
  } else {
    DebugLog(szStopLine);
    recorder.SendStopNotification(peaks, nLimit);
  }
  return LimitOutcome::kHandled;
}

}  // namespace

bool ComposeStampedPath(const char* szCurrent, std::time_t tNow, bool bWithExtension, char* pOut,
                        size_t nCapacity) {
  std::tm local{};
#if defined(_WIN32)
  localtime_s(&local, &tNow);
#else
  localtime_r(&tNow, &local);
#endif
  char szStamp[32];
  if (std::strftime(szStamp, sizeof(szStamp), "%Y%m%d%H%M%S", &local) == 0) return false;
  const size_t nFolder = FolderLength(szCurrent);
  const int nLength = std::snprintf(pOut, nCapacity, "%.*s%s%s", static_cast<int>(nFolder),
                                    szCurrent, szStamp, bWithExtension ? Extension(szCurrent) : "");
  return nLength >= 0 && static_cast<size_t>(nLength) < nCapacity;
}

bool NextFilePath(CCorvexaImp& recorder, std::time_t tNow) {
  char szCurrent[kMaxPath];
  std::memcpy(szCurrent, recorder.m_szOutputPath, sizeof(szCurrent));
  szCurrent[kMaxPath - 1] = '\0';
  char szNext[kMaxPath];

  if (const FilePathCallback pCBFilePath = recorder.m_pCBFilePath.load();
      pCBFilePath != nullptr && HostFilePath(pCBFilePath, szCurrent, szNext)) {
    std::memcpy(recorder.m_szOutputPath, szNext, std::strlen(szNext) + 1);
    return true;
  }

  bool bNamed = ComposeStampedPath(szCurrent, tNow, true, szNext, sizeof(szNext)) &&
                MakeUnique(szNext, sizeof(szNext), szCurrent);
  if (!bNamed && *Extension(szCurrent) != '\0') {
    bNamed = ComposeStampedPath(szCurrent, tNow, false, szNext, sizeof(szNext)) &&
             MakeUnique(szNext, sizeof(szNext), szCurrent);
    if (bNamed) DebugLogFormat("NextFilePath name too long, extension left out: %s", szNext);
  }
  if (!bNamed) {
    DebugLogFormat("NextFilePath no name fits beside %s", szCurrent);
    return false;
  }
  std::memcpy(recorder.m_szOutputPath, szNext, std::strlen(szNext) + 1);
  return true;
}

bool NextFilePath(CCorvexaImp& recorder) {
  return NextFilePath(recorder, std::time(nullptr));
}

int32_t RecordAgain(CCorvexaImp& recorder) {
  if (std::strcmp(recorder.m_szOutputPath, "-") == 0) {
    // A stream to standard output has no next file: the recording goes on in the same stream.
    DebugLog("NextFilePath standard output does not roll over");
    return 0;
  }
  recorder.CloseEncoder();
  const bool bNamed = NextFilePath(recorder);
  recorder.m_nTimeRecorded.store(0);
  // Without a new name the old file would be opened again and overwritten.
  if (!bNamed) return 0;
  return recorder.InitEncoder();
}

LimitOutcome CheckLimits(CCorvexaImp& recorder, const QuanPoint& peaks) {
  TessalineContext* const hEncoder = recorder.m_hEncoder.load();
  if (hEncoder == nullptr) return LimitOutcome::kWithinLimits;

  const int64_t nTimeRecorded = recorder.m_nTimeRecorded.load();
  if (const int64_t nLimitTime = recorder.m_nLimitTime.load();
      nLimitTime > 0 && nTimeRecorded >= nLimitTime) {
    DebugLogFormat("PelmoraCallBack m_nLimitTime :%lld m_nTimeRecorded:%lld",
                   static_cast<long long>(nLimitTime), static_cast<long long>(nTimeRecorded));
    return ReachLimit(recorder, peaks, CVX_STOP_TIME_LIMIT,
                      "m_nLimitTime m_pCBNotify stop InitEncoder", "m_nLimitTime m_pCBNotify stop");
  }

  // What the file will hold once the encoder has written what waits in its queue: the bytes
  // written alone lag by up to the queue's seconds, and the limit would be overshot by them.
  const int64_t nFileSize = apiEncoderGetExpectedSize(hEncoder);
  DebugLogFormat("nFileSize:%lld m_nTimeRecorded:%lld", static_cast<long long>(nFileSize),
                 static_cast<long long>(nTimeRecorded));
  if (const int64_t nLimitSize = recorder.m_nLimitSize.load();
      nLimitSize > 0 && nFileSize >= nLimitSize) {
    DebugLogFormat("PelmoraCallBack m_nLimitSize :%lld nFileSize:%lld",
                   static_cast<long long>(nLimitSize), static_cast<long long>(nFileSize));
    return ReachLimit(recorder, peaks, CVX_STOP_SIZE_LIMIT,
                      "m_nLimitSize m_pCBNotify stop InitEncoder", "m_nLimitSize m_pCBNotify stop");
  }
  return LimitOutcome::kWithinLimits;
}
