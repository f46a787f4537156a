// The fast compensation kernels for AVX2 (this file is built with -mavx2 -mno-fma).
#define HPACFAST_NAMESPACE hpacfast_avx2
#define HPACFAST_LAUNDER 1
#include "compensation/HPACfastKernels.inc"
