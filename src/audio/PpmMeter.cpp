#include "audio/PpmMeter.h"

#include <cmath>

PpmBallistics ppmBallistics(PpmType type) {
    return type == PpmType::TypeI ? PpmBallistics{5.0, 2.0, 20.0, 1.7} : PpmBallistics{10.0, 4.0, 24.0, 2.8};
}

PpmMeter::PpmMeter(PpmType type, double sampleRate) {
    const PpmBallistics b = ppmBallistics(type);
    // A first-order charge reaches 10^(-reading/20) of the steady level after the burst:
    // 1 - exp(-burst / tau) = 10^(-reading / 20).
    const double tauSeconds = b.burstMs / 1000.0 / -std::log(1.0 - std::pow(10.0, -b.burstReadingDb / 20.0));
    mAttack = 1.0 - std::exp(-1.0 / (tauSeconds * sampleRate));
    mFall = std::pow(10.0, -(b.fallDb / b.fallSeconds) / 20.0 / sampleRate);
    mHoldSamples = static_cast<uint64_t>(PeakHoldSeconds * sampleRate);
}

void PpmMeter::process(const float* samples, size_t frames, size_t stride) {
    double envelope = mEnvelope;
    double hold = mHold;
    uint64_t age = mHoldAge;
    for (size_t i = 0; i < frames; ++i) {
        const double x = std::fabs(static_cast<double>(samples[i * stride]));
        envelope = x > envelope ? envelope + (x - envelope) * mAttack : envelope * mFall;
        if (envelope >= hold) {
            hold = envelope;
            age = 0;
        } else if (age <= mHoldSamples) {
            ++age;
        } else {
            hold = envelope; // released: the hold follows the reading down
        }
    }
    // Far below the floor the reading is silence; stop the denormals there.
    mEnvelope = envelope < 1e-7 ? 0.0 : envelope;
    mHold = hold < 1e-7 ? 0.0 : hold;
    mHoldAge = age;
}

namespace {
float toDb(double linear) {
    return linear <= 1e-6 ? MeterFloorDb : static_cast<float>(20.0 * std::log10(linear));
}
} // namespace

float PpmMeter::levelDb() const { return toDb(mEnvelope); }
float PpmMeter::holdDb() const { return toDb(mHold); }

void PpmMeter::reset() {
    mEnvelope = 0.0;
    mHold = 0.0;
    mHoldAge = 0;
}
