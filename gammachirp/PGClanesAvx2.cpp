// The four-lane gammachirp kernels for AVX2 (this file is built with -mavx2 -mno-fma).
#define PGCLANES_NAMESPACE pgclanes_avx2
#define PGCLANES_LAUNDER 1
#include "gammachirp/PGClanesKernels.inc"
