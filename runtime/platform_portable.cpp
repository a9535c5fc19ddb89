// Portable stand-ins for the system calls of the runtime, used by the native
// build: compiler atomics, a small per-thread id, the temporary directory from
// TMPDIR, a fixed main-module handle and an in-process table of window classes.
#include "runtime/platform.h"

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <thread>

namespace vork::detail {

// spinAcquire depends on the result being the new value: the caller that moves the word from 0 to
// 1 gets 1 and holds the lock, while one that finds it at 1 gets 2 and must take its step back.
int32_t platformIncrement(volatile int32_t* word) {
    return __atomic_add_fetch(word, 1, __ATOMIC_SEQ_CST);
}

int32_t platformDecrement(volatile int32_t* word) {
    return __atomic_sub_fetch(word, 1, __ATOMIC_SEQ_CST);
}

// On other processors the body is empty, and waitWhileHeld then simply reads its word again.
void platformPause() {
#if defined(__i386__) || defined(__x86_64__)
    __builtin_ia32_pause();
#endif
}

namespace {
volatile int32_t yieldCount = 0;
volatile int32_t sleepCount = 0;
}  // namespace

// Counted before the yield, as platformSleep counts before it sleeps, so a test can see the wait
// while the waiter is still in it.
void platformYield() {
    platformIncrement(&yieldCount);
    std::this_thread::yield();
}

void platformSleep(uint32_t milliseconds) {
    platformIncrement(&sleepCount);
    std::this_thread::sleep_for(std::chrono::milliseconds(milliseconds));
}

// Two separate atomic loads: each count is whole, but a wait may fall between them, so the pair is
// no single snapshot.
PortableWaits portableWaits() {
    return PortableWaits{uint32_t(__atomic_load_n(&yieldCount, __ATOMIC_SEQ_CST)),
                         uint32_t(__atomic_load_n(&sleepCount, __ATOMIC_SEQ_CST))};
}

// Ids are handed out in order of first use and never reused, so a thread that
// ends cannot pass its entries on to a later one by accident.
namespace {
thread_local uint32_t overrideId = 0;
}

uint32_t platformThreadId() {
    static volatile int32_t lastId = 0;
    // 0 means no id yet. The first thread to ask gets 1, the next 2. An override is returned
    // before this is looked at, so it uses up no id.
    thread_local uint32_t id = 0;
    if (overrideId != 0) return overrideId;
    if (id == 0) id = static_cast<uint32_t>(platformIncrement(&lastId));
    return id;
}

void portableOverrideThreadId(uint32_t id) { overrideId = id; }

uint32_t platformTempPath(uint32_t size, char* buffer) {
    const char* directory = std::getenv("TMPDIR");
    if (directory == nullptr || directory[0] == '\0') directory = "/tmp/";
    size_t length = std::strlen(directory);
    // Reading the last character needs a non-empty string, which the fallback above ensures.
    bool slash = directory[length - 1] != '/';
    size_t needed = length + (slash ? 1 : 0);
    // With "/tmp" the result is "/tmp/": needed is 5 and the buffer must hold 6 bytes. Given 5,
    // the call returns 6 and leaves the buffer untouched; on success it returns 5, without the
    // terminator.
    if (needed + 1 > size) return static_cast<uint32_t>(needed + 1);
    std::memcpy(buffer, directory, length);
    if (slash) buffer[length] = '/';
    buffer[needed] = '\0';
    return static_cast<uint32_t>(needed);
}

namespace {
// Only its address matters, as a handle that is never null.
char mainModuleStandIn;

struct RegisteredClass {
    char name[64];
    void* instance;
    // Null marks a free row.
    PlatformWindowProc procedure;
};

enum { kClassCapacity = 16 };
RegisteredClass classTable[kClassCapacity];
std::mutex classTableMutex;

// The caller holds classTableMutex, which is not recursive, so it must not be locked again here.
RegisteredClass* findClass(const char* className, void* instance) {
    for (RegisteredClass& entry : classTable) {
        if (entry.procedure != nullptr && entry.instance == instance &&
            std::strcmp(entry.name, className) == 0) {
            return &entry;
        }
    }
    return nullptr;
}
}  // namespace

void* platformMainModule() { return &mainModuleStandIn; }

int32_t platformRegisterClass(const char* className, PlatformWindowProc procedure, void* instance) {
    std::lock_guard<std::mutex> hold(classTableMutex);
    // A name has at most 63 characters, which leaves room for the terminator that strcpy writes.
    if (procedure == nullptr || std::strlen(className) >= sizeof classTable[0].name) return 0;
    if (findClass(className, instance) != nullptr) return 0;  // a duplicate is refused
    for (RegisteredClass& entry : classTable) {
        if (entry.procedure == nullptr) {
            std::strcpy(entry.name, className);
            entry.instance = instance;
            entry.procedure = procedure;
            return 1;
        }
    }
    return 0;
}

void platformUnregisterClass(const char* className, void* instance) {
    std::lock_guard<std::mutex> hold(classTableMutex);
    RegisteredClass* entry = findClass(className, instance);
    // Clearing the row nulls its procedure, which frees it for the next registration.
    if (entry != nullptr) *entry = RegisteredClass{};
}

intptr_t platformDefWindowProc(void*, uint32_t, uintptr_t, intptr_t) { return 0; }

PlatformWindowProc portableRegisteredClass(const char* className, void* instance) {
    std::lock_guard<std::mutex> hold(classTableMutex);
    RegisteredClass* entry = findClass(className, instance);
    return entry != nullptr ? entry->procedure : nullptr;
}

}  // namespace vork::detail
