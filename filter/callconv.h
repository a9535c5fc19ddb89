// Calling convention and target markers shared by every record and function
// exchanged with the host.
#pragma once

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

// Functions of the host kernel are imported; taking their address must give the
// kernel's own entry, not a thunk inside this module.
#if defined(_WIN32) && defined(VORK_IMPORTS_HOST_KERNEL)
#define VORK_HOST_IMPORT __declspec(dllimport)
#else
#define VORK_HOST_IMPORT
#endif
