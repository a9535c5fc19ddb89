// Inside the stand-in kernel: the control table that kernelControl() hands out
// natively and that VKERNEL.DLL publishes through its environment.
#pragma once

#include "kernel/standin/kernel_control.h"

namespace vork::detail {

const KernelControl* vkernelControlTable();

// Makes the kernel's tables; called once before any other function.
void vkernelInitialise();

}  // namespace vork::detail
