// The C# declarations against the engine itself: every declaration resolves to an export of the
// libraries, the structures have the headers' sizes, and a recording of the file source set up
// through the declarations holds what the input held.
// Usage: RecordTest.exe <input> <output>
using System;
using System.Runtime.InteropServices;
using System.Threading;
using Corvexa;

static class RecordTest
{
    static int s_nNotified;
    static long s_nLastMs;
    // Kept in a field: the engine calls it for as long as the recorder lives.
    static readonly NotifyCallback s_notify = (long nTimeMs, ref QuanPoint point) => {
        Interlocked.Increment(ref s_nNotified);
        Interlocked.Exchange(ref s_nLastMs, nTimeMs);
    };

    static int Fail(string why)
    {
        Console.Error.WriteLine("RecordTest: " + why);
        return 1;
    }

    static int Main(string[] args)
    {
        // A name or a signature that is not exported fails here, before any call.
        Marshal.PrelinkAll(typeof(Native));
        Marshal.PrelinkAll(typeof(Pelmora));
        if (Marshal.SizeOf(typeof(AudioRecordParam)) != 56) return Fail("AudioRecordParam is not 56 bytes");
        if (Marshal.SizeOf(typeof(QuanPoint)) != 16) return Fail("QuanPoint is not 16 bytes");
        if (Marshal.SizeOf(typeof(CorvexaLevels)) != 56) return Fail("CorvexaLevels is not 56 bytes");
        if (Marshal.OffsetOf(typeof(AudioRecordParam), "fVolGain").ToInt32() != 48)
            return Fail("fVolGain is not at 48");
        if (Marshal.SizeOf(typeof(CorvexaFileInfo)) != 24) return Fail("CorvexaFileInfo is not 24 bytes");

        IntPtr hRecorder = Native.apiCreateAudioReocrder(s_notify);
        if (hRecorder == IntPtr.Zero) return Fail("no recorder");
        if (Native.apiAudioRecorderSetCaptureSetting(hRecorder, "option", "9") != 0)
            return Fail("option 9 was accepted");
        if (Native.apiAudioRecorderSetCaptureSetting(hRecorder, "backend", "file") != 1 ||
            Native.apiAudioRecorderSetCaptureSetting(hRecorder, "pace", "fast") != 1)
            return Fail("the file source was refused");
        if (Native.apiAudioRecorderSetTag(hRecorder, "title", "Grüße") != 1) return Fail("the tag was refused");
        Native.apiAudioRecorderSetRecordingOpt(hRecorder, 3);
        Native.apiAudioRecorderGetLevels(hRecorder, out CorvexaLevels levels);

        // A Start without input says why, in the capture library's words.
        Native.apiAudioRecorderSetCaptureSetting(hRecorder, "file", args[0] + ".absent");
        var param = new AudioRecordParam { szEncoder = "", nBitrate = 128000, nSamples = 48000,
                                           nChannels = 2, fVolGain = 1.0 };
        if (Native.apiAudioRecorderStart(hRecorder, args[1], ref param) != 0) return Fail("a missing input started");
        string reason = Native.LastError(hRecorder);
        if (!reason.StartsWith("pelmora: ") || !reason.Contains(".absent")) return Fail("reason: " + reason);
        Native.apiAudioRecorderStop(hRecorder);

        Native.apiAudioRecorderSetCaptureSetting(hRecorder, "file", args[0]);
        if (Native.apiAudioRecorderStart(hRecorder, args[1], ref param) != 1)
            return Fail("the recording did not start: " + Native.LastError(hRecorder));
        if (Native.LastError(hRecorder) != "") return Fail("a reason after a success");
        for (int i = 0; i < 3000 && Pelmora.pmcIsFinished() == 0; ++i) Thread.Sleep(10);
        bool bFinished = Pelmora.pmcIsFinished() != 0;
        Native.apiAudioRecorderStop(hRecorder);
        Native.apiAudioRecorderGetLevels(hRecorder, out levels);
        Native.apiAudioRecoderGetQuanPoint(hRecorder, out QuanPoint peaks);
        byte[] path = new byte[1024];
        int nFiles = Native.apiAudioRecorderGetFileCount(hRecorder);
        int nPath = Native.apiAudioRecorderGetFile(hRecorder, 0, out CorvexaFileInfo file, path, path.Length);
        if (nFiles != 1 || nPath <= 0 || file.nPlace != (int)CorvexaFilePlace.AtPath || file.nTimeMs < 1900 ||
            System.Text.Encoding.UTF8.GetString(path, 0, nPath) != args[1])
            return Fail(nFiles + " files, the first " + file.nTimeMs + " ms at place " + file.nPlace);
        Native.apiCloseAudioReocrder(hRecorder);
        foreach (string key in new[] { "backend", "pace", "file" })
            Native.apiAudioRecorderSetCaptureSetting(IntPtr.Zero, key, null);
        if (!bFinished) return Fail("the file source did not finish within 30 s");
        if (s_nNotified == 0 || s_nLastMs < 1900) return Fail("notified " + s_nNotified + " times, last at " + s_nLastMs + " ms");
        if (levels.nBuffer == 0 || levels.dbPeak[0] > -10 || levels.dbPeak[0] < -30)
            return Fail("levels: buffer " + levels.nBuffer + ", peak " + levels.dbPeak[0] + " dB");
        Console.WriteLine("recorded " + s_nLastMs + " ms in " + s_nNotified + " notifications; peak " +
                          levels.dbPeak[0].ToString("F1") + " dB, max " + peaks.nMax1);
        return 0;
    }
}
