// Inside the stand-in kernel: the control table that kernelControl() hands out
// natively and that VKERNEL.DLL publishes through its environment.
#pragma once

#include "vkernel/kernel_control.h"

const KernelControl* vkernelControlTable();

// Makes the kernel's tables; called once before any other function.
void vkernelInitialise();
