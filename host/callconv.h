// Calling convention and target markers shared by every record and function
// exchanged with the host.
#pragma once

namespace vork::detail {

// Every function that crosses the host boundary, in either direction, uses the
// 32-bit Windows convention in which the callee removes its arguments. On other
// targets the attribute means nothing, so it is left out to keep the compiler quiet.
#if defined(__i386__) || defined(_M_IX86)
#define VORK_STDCALL __attribute__((stdcall))
#else
#define VORK_STDCALL
#endif

// Defined on the real target, a 32-bit Windows process, where the host records
// have their fixed layouts and every offset is checked at compile time.
#if defined(_WIN32) && !defined(_WIN64)
#define VORK_HOST_LAYOUT 1
#endif

// The host kernel's functions. On Win32 they are C functions of VKERNEL.DLL,
// imported by ordinal under their stdcall names; in the DLL taking their address
// must give the kernel's own entry, not a thunk inside this module. Elsewhere
// they are ordinary C++ functions of our namespace, so that a program linking one
// of our kernels meets no global C symbol of ours.
#if defined(_WIN32) && defined(VORK_IMPORTS_HOST_KERNEL)
#define VORK_HOST_KERNEL_API extern "C" __declspec(dllimport)
#elif defined(_WIN32)
#define VORK_HOST_KERNEL_API extern "C"
#else
#define VORK_HOST_KERNEL_API
#endif

}  // namespace vork::detail
