// Natively the stand-in kernel is linked into the test itself.
#include "vkernel/kernel_control.h"
#include "vkernel/vkernel_internal.h"

const KernelControl* kernelControl() { return vkernelControlTable(); }
