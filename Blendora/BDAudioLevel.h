#pragma once

#include "BDExport.h"

// A loudness in dB with a floor of -60 dB, convertible to and from a linear gain.
class BD_EXPORT BDAudioLevel {
public:
    BDAudioLevel() = default; // the floor

    static BDAudioLevel levelWithdB(float dB);
    static BDAudioLevel levelWithLinear(float linear);
    static BDAudioLevel minimalLevel() { return BDAudioLevel(); }
    static float mindBLevel() { return -60.0f; }
    // 20 log10(value); 0 gives minus infinity (which a level stores as the floor).
    static float linearLevelToDB(float value);
    // Exactly 0 at the floor, else 10^(dB / 20).
    static float dBLevelToLinear(float dB);

    float dB() const { return m_dB; }
    void setDB(float dB);
    float linear() const { return dBLevelToLinear(m_dB); }
    void setLinear(float linear) { setDB(linearLevelToDB(linear)); }

private:
    float m_dB = -60.0f;
};
