// The four-lane gammachirp kernels for the baseline instruction set (SSE2 on x86-64).
#define PGCLANES_NAMESPACE pgclanes_baseline
#include "gammachirp/PGClanesKernels.inc"
