// The meter's ballistics against the standard's step responses, and its reading of a known tone.
#include "audio/PpmMeter.h"

#include <gtest/gtest.h>

#include <cmath>
#include <vector>

namespace {

// Synthetic single-channel signals at 48 kHz go straight into a PpmMeter, and its reading is
// checked after the last sample. Time exists only as a number of samples, so nothing waits on a
// clock. The meter keeps its state between calls of feed, which lets a test build a burst and its
// decay, or a held peak and its release, from several buffers.
constexpr double Rate = 48000.0;

std::vector<float> constant(double seconds, float value) {
    return std::vector<float>(static_cast<size_t>(seconds * Rate), value);
}

std::vector<float> sine(double seconds, double hz, double dbfs) {
    std::vector<float> out(static_cast<size_t>(seconds * Rate));
    const double amplitude = std::pow(10.0, dbfs / 20.0);
    for (size_t i = 0; i < out.size(); ++i) out[i] = float(amplitude * std::sin(2.0 * M_PI * hz * double(i) / Rate));
    return out;
}

void feed(PpmMeter& meter, const std::vector<float>& samples) { meter.process(samples.data(), samples.size(), 1); }

TEST(PpmMeter, StepResponsesMatchTheStandardsTimes) {
    struct Case {
        const char* what;
        PpmType type;
        double burstSeconds; // a full-scale burst this long from silence ...
        double afterSeconds; // ... then this long of silence ...
        double expectDb;     // ... reads this, within 0.5 dB
    };
    // Bursts shorter than the attack read low: 5 ms at full scale gives -8.1 dB on type IIa but -2
    // on type I. The two IIa decay rows, 12 dB in 1.4 s and 24 dB in 2.8 s, pin a fall that is
    // linear in decibels.
    const std::vector<Case> cases = {
        {"IIa steady", PpmType::TypeIIa, 1.0, 0.0, 0.0},
        {"IIa 10 ms burst", PpmType::TypeIIa, 0.010, 0.0, -4.0},
        {"IIa 5 ms burst", PpmType::TypeIIa, 0.005, 0.0, -8.1},
        {"IIa falls 24 dB in 2.8 s", PpmType::TypeIIa, 1.0, 2.8, -24.0},
        {"IIa falls 12 dB in 1.4 s", PpmType::TypeIIa, 1.0, 1.4, -12.0},
        {"I steady", PpmType::TypeI, 1.0, 0.0, 0.0},
        {"I 5 ms burst", PpmType::TypeI, 0.005, 0.0, -2.0},
        {"I 10 ms burst", PpmType::TypeI, 0.010, 0.0, -0.4},
        {"I falls 20 dB in 1.7 s", PpmType::TypeI, 1.0, 1.7, -20.0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new meter for each case, so no decay from the previous one is left in the reading.
        PpmMeter meter(c.type);
        feed(meter, constant(c.burstSeconds, 1.0f));
        if (c.afterSeconds > 0) feed(meter, constant(c.afterSeconds, 0.0f));
        EXPECT_NEAR(meter.levelDb(), c.expectDb, 0.5);
    }
}

TEST(PpmMeter, KnownTonesReadTheirLevel) {
    for (const PpmType type : {PpmType::TypeIIa, PpmType::TypeI}) {
        for (const double dbfs : {-18.0, -9.0, -40.0}) {
            // At 100 Hz the reading must not sag between crests 5 ms apart; at 10 kHz there are
            // fewer than five samples to a cycle.
            for (const double hz : {100.0, 1000.0, 10000.0}) {
                PpmMeter meter(type);
                feed(meter, sine(0.5, hz, dbfs));
                EXPECT_NEAR(meter.levelDb(), dbfs, 0.5) << dbfs << " dBFS at " << hz << " Hz";
            }
        }
    }
    PpmMeter silent;
    feed(silent, constant(0.1, 0.0f));
    // Exactly the floor: digital silence has no finite level in decibels.
    EXPECT_EQ(silent.levelDb(), MeterFloorDb);
}

TEST(PpmMeter, PeakHoldKeepsTheHighestReadingForTwoSeconds) {
    PpmMeter meter;
    feed(meter, sine(0.5, 1000.0, -6.0));
    // 1.9 s and the later 0.2 s fall on either side of the two-second hold. At the type IIa rate
    // 1.9 s takes off about 16 dB, so the level is near -22 while the hold stays at -6.
    feed(meter, constant(1.9, 0.0f));
    EXPECT_NEAR(meter.holdDb(), -6.0, 0.5) << "held";
    EXPECT_LT(meter.levelDb(), -20.0);
    feed(meter, constant(0.2, 0.0f));
    // Once released, the hold follows the falling level instead of dropping to the floor.
    EXPECT_NEAR(meter.holdDb(), meter.levelDb(), 0.1) << "released after two seconds";
    // A louder peak takes the hold over at once, in whatever batch it comes.
    feed(meter, sine(0.2, 1000.0, -3.0));
    EXPECT_NEAR(meter.holdDb(), -3.0, 0.5);
}

} // namespace
