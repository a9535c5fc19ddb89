// Natively the stand-in kernel is linked into the test itself.
#include "kernel/standin/kernel_control.h"
#include "kernel/standin/vkernel_internal.h"

namespace vork::detail {

const KernelControl* kernelControl() { return vkernelControlTable(); }

}  // namespace vork::detail
