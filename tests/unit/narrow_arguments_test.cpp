// Every argument of an export takes a 32-bit slot, and of a byte argument only
// the low 8 bits count, of a 16-bit address, count or device index only the
// low 16, whatever a caller leaves in the bits above. The exports are called
// here as such a caller sees them: through prototypes of 32-bit arguments,
// taken by name from the loaded library, with the high bits full of garbage.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <ostream>

#include "pexavo/sim/box.h"
#include "pexavowin.h"
#include "probes.h"
#include "wait.h"

using testing_support::deviceCount;
using testing_support::waitUntil;

namespace {

using Slot = std::uint32_t;

// A byte argument or a 16-bit one with garbage above it.
Slot byteSlot(std::uint8_t value) { return 0xA5A5A500u | value; }
Slot wordSlot(std::uint16_t value) { return 0x5AA50000u | value; }
const Slot Box1 = wordSlot(1);

template <class Prototype>
Prototype* slotted(const char* name) {
    return reinterpret_cast<Prototype*>(dlsym(RTLD_DEFAULT, name));
}

struct SlotCase {
    const char* name;
    // Calls the export with garbage slots; checks the result and its effect.
    void (*run)(sim::Box& box);
};
void PrintTo(const SlotCase& c, std::ostream* os) { *os << c.name; }

const SlotCase Cases[] = {
    {"DeviceIndex",
     [](sim::Box& box) {
         auto get_version = slotted<std::int32_t PEXAVOWIN_CALL(std::uint8_t*, std::uint8_t*, std::uint8_t*,
                                                                std::uint8_t*, Slot)>("WUGeneral_GetVersion");
         std::uint8_t id[3] = {}, sn[11] = {}, fw[4] = {}, bl[4] = {};
         ASSERT_EQ(get_version(id, sn, fw, bl, Box1), 0);
         const auto expected = box.firmwareVersion();
         EXPECT_TRUE(std::equal(expected.begin(), expected.end(), fw));
     }},
    {"ByteParameter",
     [](sim::Box& box) {
         auto display = slotted<std::int32_t PEXAVOWIN_CALL(Slot, Slot)>("WUGeneral_NumberDisplay");
         ASSERT_EQ(display(byteSlot(0x37), Box1), 0);
         EXPECT_EQ(box.numberDisplay(), 0x37);
     }},
    {"TwoByteParameters",
     [](sim::Box& box) {
         auto led = slotted<std::int32_t PEXAVOWIN_CALL(Slot, Slot, Slot)>("WUGeneral_LEDControl");
         ASSERT_EQ(led(byteSlot(2), byteSlot(1), Box1), 0);
         EXPECT_EQ(box.led(2), std::optional<std::uint8_t>(1));
     }},
    // The level's limit (0 or 1) is tested on its low 8 bits.
    {"PinLevel",
     [](sim::Box& box) {
         auto tx_dis = slotted<std::int32_t PEXAVOWIN_CALL(Slot, Slot)>("WUPin_Control_Tx_Dis");
         ASSERT_EQ(tx_dis(byteSlot(1), Box1), 0);
         EXPECT_TRUE(box.targets().pin(sim::Pin::TxDis));
     }},
    // The count's limit (1024) is tested on its low 16 bits: 0x10010 is 16.
    {"AddressAndCount",
     [](sim::Box& box) {
         auto read = slotted<std::int32_t PEXAVOWIN_CALL(Slot, Slot, std::uint8_t*, Slot)>("WUFW_ReadFlashBytes");
         std::uint8_t buffer[32];
         std::fill(std::begin(buffer), std::end(buffer), 0xEE);
         ASSERT_EQ(read(wordSlot(0x0100), 0x00010010u, buffer, Box1), 0);
         const auto flash = box.flash();
         EXPECT_TRUE(std::equal(buffer, buffer + 16, flash.begin() + 0x100));
         EXPECT_EQ(buffer[16], 0xEE);
     }},
};

class NarrowArguments : public ::testing::TestWithParam<SlotCase> {
protected:
    void SetUp() override {
        box_ = sim::Box::create();
        box_->plug();
        ASSERT_EQ(WUInitDevice(), 0);
        ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    }
    void TearDown() override {
        box_->unplug();
        EXPECT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    }
    std::shared_ptr<sim::Box> box_;
};

TEST_P(NarrowArguments, CountByTheirLowBitsOnly) { GetParam().run(*box_); }

INSTANTIATE_TEST_SUITE_P(Slots, NarrowArguments, ::testing::ValuesIn(Cases),
                         [](const auto& param_info) { return std::string(param_info.param.name); });

}  // namespace
