/*
 * Synthesizes the speech, mixes it into tracks of equal length, and later compares a canceller's
 * output with those tracks by energy. The mix stays in double precision until the end, when each
 * track is rounded to 16 bits on its own. The stretches set while mixing must match the times at
 * which speech is placed, because the measurement relies on them alone to know who is talking. A
 * failure to make speech ends the build early with the error set and the tracks empty, so a caller
 * checks the error before measuring.
 */
#include "echo_signal.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <random>

#include "test_audio.h"

namespace pelmora_test {
namespace {

constexpr double kSpeechRms = 3000;  // about -20 dB below full scale
constexpr double kNoiseRms = 3;      // about -80 dB below full scale

// Speech of text in a voice, at nRate, mono, its level brought to kSpeechRms.
std::vector<double> Speak(const std::string& folder, const std::string& name,
                          const std::string& voice, const std::string& text, int nRate,
                          std::string* pError) {
  const std::string raw = folder + "/" + name + ".espeak.wav";
  const std::string wav = folder + "/" + name + ".wav";
  // Folder, name, voice and text stand inside single quotes in the shell command, so none of them
  // may contain an apostrophe.
  const std::string command = "espeak-ng -v '" + voice + "' -s 150 -w '" + raw + "' '" + text +
                              "' && ffmpeg -nostdin -loglevel error -y -i '" + raw +
                              "' -ac 1 -ar " + std::to_string(nRate) + " '" + wav + "'";
  if (std::system(command.c_str()) != 0) {
    *pError = "could not make speech with espeak-ng and ffmpeg: " + command;
    return {};
  }
  const Pcm pcm = DecodeFile(wav);
  // An empty result is refused here because the mean below and the modulo in Place both divide by
  // the sample count.
  if (pcm.nChannels != 1 || pcm.nRate != nRate || pcm.samples.empty()) {
    *pError = "the speech file did not decode: " + wav;
    return {};
  }
  std::vector<double> out(pcm.samples.begin(), pcm.samples.end());
  double sum = 0;
  for (const double v : out) sum += v * v;
  // Speech with an RMS of 1500, for example, is doubled.
  const double scale = kSpeechRms / std::sqrt(sum / static_cast<double>(out.size()));
  for (double& v : out) v *= scale;
  return out;
}

// speech repeated to fill [from, to) seconds of track.
void Place(std::vector<double>& track, const std::vector<double>& speech, int nRate, double from,
           double to) {
  const auto nFrom = static_cast<size_t>(from * nRate);
  const auto nTo = std::min(track.size(), static_cast<size_t>(to * nRate));
  // Adds to the track rather than overwriting it, and each call starts again at the first sample
  // of the speech.
  for (size_t i = nFrom; i < nTo; ++i) track[i] += speech[(i - nFrom) % speech.size()];
}

std::vector<int16_t> ToPcm(const std::vector<double>& track) {
  std::vector<int16_t> out(track.size());
  for (size_t i = 0; i < track.size(); ++i) {
    // Clamping comes before the cast, so a peak of 40000 becomes 32767 instead of wrapping to a
    // negative sample.
    out[i] = static_cast<int16_t>(std::clamp(std::lround(track[i]), -32768L, 32767L));
  }
  return out;
}

// Energy of x (minus y, when given) over the stretches, from `skip` seconds on, each stretch
// narrowed by `edge` at both ends.
double Energy(const std::vector<EchoSignal::Stretch>& stretches, int nRate, double skip,
              double edge, const std::vector<int16_t>& x,
              const std::vector<int16_t>* pMinus = nullptr) {
  double sum = 0;
  for (const auto& s : stretches) {
    // The skip counts from the start of the signal, not of each stretch: with skip 2 and edge 0.1,
    // {0, 8} is measured from 2 to 7.9 s and {18, 24} from 18.1 to 23.9 s.
    const auto nFrom = static_cast<size_t>(std::max(s.from + edge, skip) * nRate);
    const auto nTo = std::min(x.size(), static_cast<size_t>((s.to - edge) * nRate));
    for (size_t i = nFrom; i < nTo; ++i) {
      const double v = x[i] - (pMinus != nullptr ? (*pMinus)[i] : 0);
      sum += v * v;
    }
  }
  return sum;
}

double Db(double ratio) {
  // The factor is 10 because the ratios are of energies; the floor turns a ratio of zero into -300
  // dB instead of minus infinity.
  return 10 * std::log10(std::max(ratio, 1e-30));
}

}  // namespace

EchoSignal MakeEchoSignal(const std::string& folder, int nRate, int nDelayMs, int nTailMs,
                          uint32_t nSeed) {
  EchoSignal sig;
  sig.nRate = nRate;
  const std::vector<double> farSpeech =
      Speak(folder, "far", "en-us",
            "Good morning everyone. Let us look at the figures for the third quarter. Sales "
            "grew in every region, and the new product line is ahead of plan.",
            nRate, &sig.error);
  if (!sig.error.empty()) return sig;
  const std::vector<double> nearSpeech =
      Speak(folder, "near", "en+f3",
            "Thank you. I have a question about the northern region. Why did the costs rise "
            "faster than the sales there?",
            nRate, &sig.error);
  if (!sig.error.empty()) return sig;

  const double seconds = 24;
  const auto nFrames = static_cast<size_t>(seconds * nRate);
  sig.farOnly = {{0, 8}, {18, 24}};
  // Stretches follow what is played, so the echo of the far speech that ends at 8 s still rings
  // into this one for up to the delay plus the tail.
  sig.nearOnly = {{8, 12}};
  sig.doubleTalk = {{12, 18}};
  std::vector<double> far(nFrames, 0.0), near(nFrames, 0.0);
  Place(far, farSpeech, nRate, 0, 8);
  Place(far, farSpeech, nRate, 12, 24);
  Place(near, nearSpeech, nRate, 8, 18);

  // The room: a direct path after the delay, then reflections whose level decays by 60 dB
  // over the tail.
  std::mt19937 random(nSeed);
  // Reflections and microphone noise draw from the same generator, so changing the number or order
  // of draws changes the whole signal for a given seed.
  std::normal_distribution<double> gauss(0.0, 1.0);
  std::uniform_int_distribution<int> where(1, nTailMs * nRate / 1000);
  const auto nDelay = static_cast<size_t>(nDelayMs) * nRate / 1000;
  // With a 300 ms tail tau is about 43 ms, and at the tail's end exp(-6.9) gives 0.001, which is
  // -60 dB.
  const double tau = nTailMs / 1000.0 / std::log(1000.0);
  std::vector<std::pair<size_t, double>> taps = {{nDelay, 1.0}};
  for (int i = 0; i < 800; ++i) {
    const int at = where(random);
    taps.emplace_back(nDelay + static_cast<size_t>(at),
                      0.5 * gauss(random) * std::exp(-at / (tau * nRate)));
  }
  std::vector<double> echo(nFrames, 0.0);
  for (const auto& [nAt, gain] : taps) {
    // Starting at nAt keeps the index into far from going below zero; reflections that land on the
    // same delay simply add up.
    for (size_t i = nAt; i < nFrames; ++i) echo[i] += gain * far[i - nAt];
  }
  // About -6 dB of the far end.
  double farSum = 0, echoSum = 0;
  for (size_t i = 0; i < nFrames; ++i) {
    farSum += far[i] * far[i];
    echoSum += echo[i] * echo[i];
  }
  // Scaling by measured energy fixes the echo level whatever reflections the seed produced; half
  // the amplitude is -6 dB.
  const double echoScale = 0.5 * std::sqrt(farSum / echoSum);
  for (double& v : echo) v *= echoScale;

  std::vector<double> mic(nFrames);
  for (size_t i = 0; i < nFrames; ++i) mic[i] = near[i] + echo[i] + kNoiseRms * gauss(random);
  sig.far = ToPcm(far);
  sig.near = ToPcm(near);
  sig.echo = ToPcm(echo);
  sig.mic = ToPcm(mic);
  return sig;
}

EchoFigures MeasureEcho(const EchoSignal& sig, const std::vector<int16_t>& out,
                        double convergenceSeconds, double edgeSeconds) {
  const double skip = convergenceSeconds;
  const double edge = edgeSeconds;
  EchoFigures figures;
  figures.erleDb = Db(Energy(sig.farOnly, sig.nRate, skip, edge, sig.mic) /
                      Energy(sig.farOnly, sig.nRate, skip, edge, out));
  figures.nearLevelDb = Db(Energy(sig.nearOnly, sig.nRate, skip, edge, out) /
                           Energy(sig.nearOnly, sig.nRate, skip, edge, sig.mic));
  // Near speech is subtracted sample by sample, so this figure means something only when out is
  // aligned with the signal to the sample; the other three compare plain energies and tolerate a
  // small shift.
  figures.doubleTalkErleDb = Db(Energy(sig.doubleTalk, sig.nRate, skip, edge, sig.echo) /
                                Energy(sig.doubleTalk, sig.nRate, skip, edge, out, &sig.near));
  figures.doubleTalkNearDb = Db(Energy(sig.doubleTalk, sig.nRate, skip, edge, out) /
                                Energy(sig.doubleTalk, sig.nRate, skip, edge, sig.near));
  return figures;
}

}  // namespace pelmora_test
