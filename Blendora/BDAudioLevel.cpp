/*
 * Converts between dB and linear gain; both factories store through setDB, which applies the
 * floor.
 */
#include "BDAudioLevel.h"

#include <cmath>

BDAudioLevel BDAudioLevel::levelWithdB(float dB)
{
    BDAudioLevel level;
    level.setDB(dB);
    return level;
}

BDAudioLevel BDAudioLevel::levelWithLinear(float linear)
{
    BDAudioLevel level;
    level.setLinear(linear);
    return level;
}

float BDAudioLevel::linearLevelToDB(float value)
{
    return 20.0f * std::log10(value);
}

float BDAudioLevel::dBLevelToLinear(float dB)
{
    // Without this case the floor would give a gain of 0.001 instead of silence.
    if (dB == mindBLevel())
        return 0.0f;
    return std::pow(10.0f, dB / 20.0f);
}

void BDAudioLevel::setDB(float dB)
{
    // NaN passes through unchanged: it compares false with the floor.
    m_dB = dB < mindBLevel() ? mindBLevel() : dB;
}
