// The thread-local registry, driven from one thread that plays several threads by
// taking their ids. Every case starts with an empty registry and ends with the
// registry emptied and every block given back.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "runtime/platform.h"
#include "runtime/tls_registry.h"
#include "kernel/standin/kernel_control.h"

using namespace vork::detail;

namespace {

std::vector<uintptr_t> released;

void VORK_STDCALL recordRelease(uintptr_t value) { released.push_back(value); }

enum class Op {
    Create,           // slot[index] = tlsCreateSlot(recordRelease); expect 1 for a handle, 0 for -1
    CreateSilent,     // the same with a null release function
    CreateWithValue,  // slot[index] = tlsCreateSlotWithValue(recordRelease, value)
    Destroy,          // expect the result
    Set,              // expect the result
    Get,              // expect the value
    Detach,           // tlsDetach(0) as `thread`
    DetachAll,        // tlsDetach(1)
    FailNext,         // the next `value` allocations are refused
    Entries,          // expect the slot's entry count
    Slots,            // expect the number of listed slots
};

constexpr int kNone = -1;  // stands for the handle -1

struct Step {
    Op op;
    int slot = kNone;
    uint32_t thread = 1;
    uintptr_t value = 0;
    intptr_t expect = 0;
};

struct RegistryCase {
    std::string name;
    std::vector<Step> steps;
    std::vector<uintptr_t> releases;  // values released, in order, by the steps
};

void PrintTo(const RegistryCase& c, std::ostream* out) { *out << c.name; }

Step create(int slot, bool silent = false) { return {silent ? Op::CreateSilent : Op::Create, slot, 1, 0, 1}; }
Step set(int slot, uint32_t thread, uintptr_t value, intptr_t expect = 1) { return {Op::Set, slot, thread, value, expect}; }
Step get(int slot, uint32_t thread, intptr_t expect) { return {Op::Get, slot, thread, 0, expect}; }
Step destroy(int slot, intptr_t expect) { return {Op::Destroy, slot, 1, 0, expect}; }
Step detach(uint32_t thread) { return {Op::Detach, kNone, thread, 0, 0}; }
Step detachAll() { return {Op::DetachAll}; }
Step entries(int slot, intptr_t expect) { return {Op::Entries, slot, 1, 0, expect}; }
Step slots(intptr_t expect) { return {Op::Slots, kNone, 1, 0, expect}; }
Step failNext(uintptr_t count) { return {Op::FailNext, kNone, 1, count, 0}; }

// Thread ids of the played threads, far from those the stand-in hands out.
constexpr uint32_t T1 = 0x7000001, T2 = 0x7000002, T3 = 0x7000003;

const RegistryCase kCases[] = {
    {"EmptyRegistryRefusesEverything",
     {get(kNone, T1, 0), set(kNone, T1, 5, 0), destroy(kNone, 0), detach(T1), detachAll(), slots(0),
      // a handle that once named a slot is refused the same way once the registry is empty
      create(0), destroy(0, 1), get(0, T1, 0), set(0, T1, 5, 0), destroy(0, 0), slots(0)},
     {}},
    {"UnlistedHandlesAreRefusedWhileOthersLive",
     {create(0), create(1), set(0, T1, 10), destroy(1, 1), set(1, T1, 11, 0), get(1, T1, 0),
      destroy(1, 0), set(kNone, T1, 12, 0), get(kNone, T1, 0), destroy(kNone, 0), slots(1),
      get(0, T1, 10)},
     {}},
    {"SecondSetOverwritesWithoutRelease",
     {create(0), set(0, T1, 10), set(0, T1, 20), entries(0, 1), get(0, T1, 20), detachAll()},
     {20}},
    {"ValuesArePerThreadAndZeroLooksMissing",
     {create(0), set(0, T1, 11), set(0, T2, 0), get(0, T1, 11), get(0, T2, 0), get(0, T3, 0),
      entries(0, 2), detachAll()},
     {0, 11}},
    {"DetachOfAThreadWithoutEntriesDropsEmptySlots",
     {create(0), create(1), set(1, T1, 7), detach(T2), slots(1), set(0, T2, 1, 0), get(1, T1, 7),
      entries(1, 1), detachAll()},
     {7}},
    {"DetachReleasesTheCallersValuesNewestSlotFirst",
     {create(0), create(1), set(0, T1, 1), set(0, T2, 2), set(1, T1, 3), detach(T1), slots(1),
      entries(0, 1), get(0, T2, 2), get(0, T1, 0), set(1, T1, 4, 0), detachAll()},
     {3, 1, 2}},
    {"DetachAllReleasesInListOrder",
     {create(0), create(1), create(2), set(0, T1, 101), set(0, T2, 102), set(1, T1, 201),
      detachAll(), slots(0), get(0, T1, 0)},
     {201, 102, 101}},
    {"DestroyReleasesTheSlotsValuesNewestFirst",
     {create(0), create(1), set(0, T1, 1), set(0, T2, 2), set(0, T3, 3), set(1, T1, 9),
      destroy(0, 1), get(0, T1, 0), slots(1), get(1, T1, 9), detachAll()},
     {3, 2, 1, 9}},
    {"NullReleaseFunctionFreesSilently",
     {create(0, true), set(0, T1, 1), set(0, T2, 2), detach(T1), entries(0, 1), detachAll(),
      slots(0)},
     {}},
    {"ValuesAreKeyedByIdAlone",
     // T2 ends without a detach; a later thread that is given its id finds its value
     {create(0), set(0, T2, 22), detach(T1), get(0, T2, 22), set(0, T2, 23), entries(0, 1),
      detachAll()},
     {23}},
    {"AllocationFailureChangesNothing",
     {create(0), set(0, T1, 1), failNext(1), {Op::Create, 1, T1, 0, 0}, slots(1), failNext(1),
      set(0, T2, 2, 0), entries(0, 1), get(0, T2, 0),
      // an overwrite needs no allocation
      failNext(1), set(0, T1, 3, 1), get(0, T1, 3), detachAll()},
     {3}},
    {"SlotWithAValueIsMadeWhole",
     {{Op::CreateWithValue, 0, T1, 5, 1}, get(0, T1, 5), get(0, T2, 0), entries(0, 1),
      detach(T2), slots(1), failNext(1), {Op::CreateWithValue, 1, T1, 6, 0}, failNext(2),
      {Op::CreateWithValue, 1, T1, 6, 0}, slots(1), detach(T1), slots(0)},
     {5}},
};

class RegistryTest : public ::testing::TestWithParam<RegistryCase> {
protected:
    void SetUp() override {
        kernelControl()->reset();
        released.clear();
        ASSERT_EQ(tlsCountSlots(), 0);
    }
    void TearDown() override {
        portableOverrideThreadId(0);
        tlsDetach(1);
        kernelControl()->failAllocations(0, 0);
        KernelLedger ledger{};
        kernelControl()->ledger(&ledger);
        EXPECT_EQ(ledger.liveBlocks, 0) << "registry records left behind";
        EXPECT_EQ(ledger.badFrees, 0);
    }
};

TEST_P(RegistryTest, Steps) {
    const RegistryCase& c = GetParam();
    TlsHandle handles[4] = {kNoSlot, kNoSlot, kNoSlot, kNoSlot};
    auto handle = [&](int index) { return index == kNone ? kNoSlot : handles[index]; };
    int number = 0;
    for (const Step& step : c.steps) {
        SCOPED_TRACE("step " + std::to_string(number++));
        portableOverrideThreadId(step.thread);
        switch (step.op) {
            case Op::Create:
            case Op::CreateSilent: {
                TlsHandle h = tlsCreateSlot(step.op == Op::Create ? recordRelease : nullptr);
                EXPECT_EQ(h != kNoSlot, step.expect != 0);
                handles[step.slot] = h;
                break;
            }
            case Op::CreateWithValue: {
                TlsHandle h = tlsCreateSlotWithValue(recordRelease, step.value);
                EXPECT_EQ(h != kNoSlot, step.expect != 0);
                if (h != kNoSlot) handles[step.slot] = h;
                break;
            }
            case Op::Destroy: EXPECT_EQ(tlsDestroySlot(handle(step.slot)), step.expect); break;
            case Op::Set: EXPECT_EQ(tlsSetValue(handle(step.slot), step.value), step.expect); break;
            case Op::Get: EXPECT_EQ(tlsGetValue(handle(step.slot)), uintptr_t(step.expect)); break;
            case Op::Detach: tlsDetach(0); break;
            case Op::DetachAll: tlsDetach(1); break;
            case Op::FailNext: kernelControl()->failAllocations(1, int64_t(step.value)); break;
            case Op::Entries: EXPECT_EQ(tlsCountEntries(handle(step.slot)), step.expect); break;
            case Op::Slots: EXPECT_EQ(tlsCountSlots(), step.expect); break;
        }
    }
    EXPECT_EQ(released, c.releases);
}

INSTANTIATE_TEST_SUITE_P(Cases, RegistryTest, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<RegistryCase>& info) {
                             return info.param.name;
                         });

// With the release functions run outside the registry lock, a release function
// may itself use the registry; with them inside, this would wait for ever.
TlsHandle otherSlot = kNoSlot;
std::vector<uintptr_t> seenInRelease;

void VORK_STDCALL releaseThatUsesTheRegistry(uintptr_t value) {
    seenInRelease.push_back(value);
    seenInRelease.push_back(tlsGetValue(otherSlot));
    tlsSetValue(otherSlot, value + 1);
}

TEST(RegistryRelease, MayCallTheRegistry) {
    kernelControl()->reset();
    portableOverrideThreadId(T1);
    otherSlot = tlsCreateSlot(nullptr);
    TlsHandle slot = tlsCreateSlot(releaseThatUsesTheRegistry);
    ASSERT_NE(slot, kNoSlot);
    ASSERT_EQ(tlsSetValue(otherSlot, 40), 1);
    ASSERT_EQ(tlsSetValue(slot, 50), 1);
    EXPECT_EQ(tlsDestroySlot(slot), 1);
    EXPECT_EQ(seenInRelease, (std::vector<uintptr_t>{50, 40}));
    EXPECT_EQ(tlsGetValue(otherSlot), 51u);
    tlsDetach(1);
    portableOverrideThreadId(0);
    KernelLedger ledger{};
    kernelControl()->ledger(&ledger);
    EXPECT_EQ(ledger.liveBlocks, 0);
}

}  // namespace
