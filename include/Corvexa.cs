// Corvexa for C#: P/Invoke declarations of the engine's interface (corvexa.h), its extensions
// (corvexa_ext.h) and the capture library's calls a host needs beside them (pelmora.h). The
// names, types and layouts are those of the headers; the headers say what each call does.
//
// Corvexa.dll, Pelmora.dll and Tessaline.dll are 64-bit: the host runs as a 64-bit process
// (x64, not "Any CPU" with "Prefer 32-bit"). Narrow strings are the process's ANSI code page,
// as .NET marshals them on Windows (UnmanagedType.LPStr). A delegate given to the engine must be
// kept alive (in a field) for as long as the recorder may call it.
using System;
using System.Runtime.InteropServices;
using System.Text;

namespace Corvexa
{
    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct AudioRecordParam
    {
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 32)]
        public string szEncoder;  // codec name; empty: the container's own
        public int nBitrate;      // bits per second
        public int nSamples;      // sample rate of the encoded stream, Hz
        public int nChannels;     // channels of the encoded stream
        public int bPauseSlience; // non-zero: leave out quiet stretches longer than a second
        public double fVolGain;   // overall gain, 1.0 unity
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct QuanPoint
    {
        public int nMax1, nMin1, nMax2, nMin2;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct CorvexaLevels
    {
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public double[] dbPeak;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public double[] dbRms;
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 2)] public long[] nClipped;
        public long nBuffer;
    }

    public enum RecorderState { Idle = 0, Recording = 1, Paused = 2, Stopped = 3, Starting = 4 }

    public enum CorvexaStopReason
    {
        None = 0, TimeLimit = 1, SizeLimit = 2, Silence = 3, RollOverFailed = 4, EncoderFailed = 5,
        FinishFailed = 6
    }

    public enum CorvexaPathKind { Writing = 0, Final = 1 }

    public enum CorvexaFilePlace { AtPath = 1, Renamed = 2, Moved = 3, Temporary = 4 }

    [StructLayout(LayoutKind.Sequential)]
    public struct CorvexaFileInfo
    {
        public long nTimeMs;  // recorded time in the file
        public long nBytes;   // its size
        public int nPlace;    // a CorvexaFilePlace
        public int nReserved;
    }

    // Called on the capture thread with the recorded time in milliseconds, or -1 when the
    // recording must end; the QuanPoint is valid during the call only.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void NotifyCallback(long nTimeMs, ref QuanPoint point);

    // Receives a zero-filled buffer of 260 bytes into which it may write the next file's path.
    [UnmanagedFunctionPointer(CallingConvention.Cdecl)]
    public delegate void FilePathCallback(IntPtr szPath);

    public static class Native
    {
        public const string Library = "corvexa";
        public const int EN_SLA_PAUSE = 1, EN_SLA_NEW = 2, EN_SLA_STOP = 4;

        // ---- corvexa.h ----
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr apiCreateAudioReocrder(NotifyCallback pCBNotify);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern IntPtr apiCreateAudioReocrder2();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiCloseAudioReocrder(IntPtr hRecorder);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecoderGetQuanPoint(IntPtr hRecorder, out QuanPoint point);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int apiAudioRecoderSetMixAudio(IntPtr hRecorder,
                                                            [MarshalAs(UnmanagedType.LPStr)] string szPath);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetSteroVolGain(IntPtr hRecorder, double fGain);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetMicphoneVolGain(IntPtr hRecorder, double fGain);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetMixSteroMicphone(IntPtr hRecorder, int bMix);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetRecordingOpt(IntPtr hRecorder, int nRecordingOpt);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetUserSlienceDB(IntPtr hRecorder, double dbSlience);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderDoPauseWhenSlience(IntPtr hRecorder, long nTimeMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderDoNewWhenSlience(IntPtr hRecorder, long nTimeMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderDoStopWhenSlience(IntPtr hRecorder, long nTimeMs);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetLimitTime(IntPtr hRecorder, long nTimeMs,
                                                              int nReocrdAgain);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetLimitSize(IntPtr hRecorder, long nBytes,
                                                              int nReocrdAgain);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderEnableNs(IntPtr hRecorder);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderEnableNs2(IntPtr hRecorder, int bEnable, int nNsLevel,
                                                           int nAgcDb);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetNsLevel(IntPtr hRecorder, int nLevel);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetMp3VbrQuality(IntPtr hRecorder, int nQuality);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetAgcDb(IntPtr hRecorder, int nAgcDb);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetCBFilePath(IntPtr hRecorder,
                                                               FilePathCallback pCBFilePath);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int apiAudioRecorderStart(IntPtr hRecorder,
                                                       [MarshalAs(UnmanagedType.LPStr)] string szOutputPath,
                                                       ref AudioRecordParam param);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderPause(IntPtr hRecorder);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderContinue(IntPtr hRecorder);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderStop(IntPtr hRecorder);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecoderDetect(IntPtr hRecorder);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int pmcEnableVistaStereo();

        // ---- corvexa_ext.h ----
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int apiAudioRecorderGetStopReason(IntPtr hRecorder, StringBuilder szText,
                                                               int nSize);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderGetLevels(IntPtr hRecorder, out CorvexaLevels levels);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetTag(IntPtr hRecorder,
                                                        [MarshalAs(UnmanagedType.LPUTF8Str)] string szKey,
                                                        [MarshalAs(UnmanagedType.LPUTF8Str)] string szValue);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi)]
        public static extern int apiAudioRecorderSetContainer(IntPtr hRecorder,
                                                              [MarshalAs(UnmanagedType.LPStr)] string szContainer);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderSetReplaceExisting(IntPtr hRecorder, int bReplace);
        // Paths come back in the code page they were given in; read them as bytes.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderGetPath(IntPtr hRecorder, int nKind, byte[] szPath,
                                                         int nSize);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderGetFileCount(IntPtr hRecorder);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderGetFile(IntPtr hRecorder, int nIndex,
                                                         out CorvexaFileInfo info, byte[] szPath,
                                                         int nSize);
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl, CharSet = CharSet.Ansi,
                   BestFitMapping = false, ThrowOnUnmappableChar = true)]
        public static extern int apiAudioRecorderSetCaptureSetting(IntPtr hRecorder,
                                                                   [MarshalAs(UnmanagedType.LPStr)] string szKey,
                                                                   [MarshalAs(UnmanagedType.LPStr)] string szValue);
        // The reason is the libraries' own text: UTF-8 from the capture library, the code page's
        // for a path the host gave; read it as bytes and decode as the host needs.
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int apiAudioRecorderGetLastError(IntPtr hRecorder, byte[] szBuffer,
                                                              int nSize);

        // The reason of the latest failed Start, Detect or roll-over, empty after a success.
        public static string LastError(IntPtr hRecorder)
        {
            int nLength = apiAudioRecorderGetLastError(hRecorder, null, 0);
            if (nLength <= 0) return "";
            byte[] buffer = new byte[nLength + 1];
            apiAudioRecorderGetLastError(hRecorder, buffer, buffer.Length);
            return Encoding.UTF8.GetString(buffer, 0, nLength);
        }
    }

    // ---- pelmora.h: what a host of the engine may ask the capture library itself ----
    public static class Pelmora
    {
        public const string Library = "pelmora";

        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int pmcIsFinished();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int pmcIsLive();
        [DllImport(Library, CallingConvention = CallingConvention.Cdecl)]
        public static extern int pmcGetOption();
    }
}
