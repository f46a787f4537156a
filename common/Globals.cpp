/*
 * Starts both process-wide values at the fixed configuration's block length and rate.
 */
#include "common/Globals.h"

std::int32_t CNUMSAMPLESINBUFFER = kBlockSamples;
double CTS = 1.0 / kSampleRate;
