// PpmMeter: one channel's peak-programme meter (IEC 60268-10), a pure function of the samples fed to
// it. The rectified signal charges the reading with the meter's integration time constant and the
// reading falls back linearly in decibels at the meter's return rate; a peak hold keeps the highest
// reading for two seconds.
//
//   Type IIa (the default): a 10 ms burst reads 4 dB below the steady tone (a time constant of about
//            10 ms); the reading falls 24 dB in 2.8 s.
//   Type I:  a 5 ms burst reads 2 dB below (about 3.2 ms); it falls 20 dB in 1.7 s.
#pragma once

#include <cstddef>
#include <cstdint>

enum class PpmType : uint8_t { TypeIIa, TypeI };

inline constexpr float MeterFloorDb = -120.0f; // what silence reads
inline constexpr double PeakHoldSeconds = 2.0;
// A sample at or above -0.1 dBFS counts as a clip.
inline constexpr float ClipThreshold = 0.98855309f;
// Below this, a channel counts as silent.
inline constexpr float SilenceThresholdDb = -60.0f;

struct PpmBallistics {
    double burstMs;        // a constant-level burst this long ...
    double burstReadingDb; // ... reads this far below the steady level
    double fallDb;         // the reading falls this many decibels ...
    double fallSeconds;    // ... in this long
};
PpmBallistics ppmBallistics(PpmType type);

class PpmMeter {
public:
    explicit PpmMeter(PpmType type = PpmType::TypeIIa, double sampleRate = 48000.0);
    // frames samples of one channel: samples[0], samples[stride], ...
    void process(const float* samples, size_t frames, size_t stride);
    float levelDb() const; // the reading, MeterFloorDb for silence
    float holdDb() const;  // the highest reading of the last PeakHoldSeconds
    void reset();

private:
    double mAttack = 0.0;     // share of the distance to the signal closed per sample
    double mFall = 1.0;       // factor per sample while the signal is below the reading
    double mEnvelope = 0.0;   // the reading, linear
    double mHold = 0.0;
    uint64_t mHoldAge = 0;    // samples since the hold was set
    uint64_t mHoldSamples = 0;
};
