#include "common/Globals.h"

std::int32_t CNUMSAMPLESINBUFFER = kBlockSamples;
double CTS = 1.0 / kSampleRate;
std::uint32_t CBUFFERSIZEBYTES = 0;
std::int32_t LR = 0;
std::int32_t RFS = 0;
