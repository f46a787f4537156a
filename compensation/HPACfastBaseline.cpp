// The fast compensation kernels for the baseline instruction set (SSE2 on x86-64).
#define HPACFAST_NAMESPACE hpacfast_baseline
#include "compensation/HPACfastKernels.inc"
