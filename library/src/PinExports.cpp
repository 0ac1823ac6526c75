// The module pins: single bits of the box MCU's port registers, read and
// driven through the MCU register exports.
#include <cstddef>

#include "pexavowin.h"

#include "Framing.h"

namespace {

using pexavo::ResultBadIndex;
using pexavo::ResultOk;
using pexavo::ResultOnFault;
using pexavo::Shielded;

struct Pin {
    uint16_t input_register;
    uint8_t mask;
};

// A driven pin: its mask written into the set register gives level 1, into
// the clear register level 0.
struct Control {
    uint16_t set_register;
    uint16_t clear_register;
    uint8_t mask;
};

// Presence pins read 0 while a module sits in its cage.
constexpr Pin SfpPresent{0x0608, 0x10};
constexpr Pin XfpPresent{0x0608, 0x08};
constexpr Pin QsfpPresent{0x0668, 0x08};
constexpr Pin TxFault{0x0648, 0x04};
constexpr Pin RxLos{0x0648, 0x08};
constexpr Pin IntL{0x0668, 0x01};
constexpr Pin ModNr{0x07E8, 0x01};

// Tx_Dis shares its bit with ModSelL, LPMode with P_Down, RS0 with Mod_DeSel.
constexpr Control TxDis{0x0685, 0x0686, 0x01};
constexpr Control LpMode{0x07E5, 0x07E6, 0x02};
constexpr Control Rs0{0x0645, 0x0646, 0x40};

enum class Sense { Level, Presence };

constexpr int32_t PresenceFailed = -1;

uint8_t Bit(const Pin& pin, uint8_t value, Sense sense) {
    const bool set = (value & pin.mask) != 0;
    return static_cast<uint8_t>(sense == Sense::Presence ? !set : set);
}

int32_t ReadPresence(const Pin& pin, uint16_t device_index) {
    return Shielded(PresenceFailed, [&]() -> int32_t {
        uint8_t value = 0;
        if (WUMCU_Read_Register(pin.input_register, &value, device_index) != ResultOk) return PresenceFailed;
        return Bit(pin, value, Sense::Presence);
    });
}

// A level cannot be told from a failure by its value: ResultBadIndex is 1 too.
int32_t ReadLevel(const Pin& pin, uint16_t device_index) {
    return Shielded(ResultOnFault, [&]() -> int32_t {
        uint8_t value = 0;
        const int32_t result = WUMCU_Read_Register(pin.input_register, &value, device_index);
        if (result != ResultOk) return result;
        return Bit(pin, value, Sense::Level);
    });
}

// Reads several pins, each register once, in the order the pins first name
// it; the outputs are written only when every read succeeded.
template <std::size_t N>
int32_t ReadPins(const Pin (&pins)[N], uint8_t* const (&outputs)[N], Sense sense, uint16_t device_index) {
    return Shielded(ResultOnFault, [&]() -> int32_t {
        uint16_t registers[N];
        uint8_t values[N];
        std::size_t reads = 0;
        uint8_t bits[N];
        for (std::size_t i = 0; i < N; ++i) {
            std::size_t read = 0;
            while (read < reads && registers[read] != pins[i].input_register) ++read;
            if (read == reads) {
                registers[read] = pins[i].input_register;
                const int32_t result = WUMCU_Read_Register(registers[read], &values[read], device_index);
                if (result != ResultOk) return result;
                ++reads;
            }
            bits[i] = Bit(pins[i], values[read], sense);
        }
        for (std::size_t i = 0; i < N; ++i) *outputs[i] = bits[i];
        return ResultOk;
    });
}

int32_t Drive(const Control& control, bool high, uint16_t device_index) {
    return WUMCU_Write_Register(high ? control.set_register : control.clear_register, control.mask, device_index);
}

// Level 0 or 1; anything else is refused before the box is addressed.
int32_t DriveLevel(const Control& control, uint8_t level, uint16_t device_index) {
    return Shielded(ResultOnFault, [&]() -> int32_t {
        if (level > 1) return ResultBadIndex;
        return Drive(control, level == 1, device_index);
    });
}

int32_t DriveFlag(const Control& control, uint8_t flag, uint16_t device_index) {
    return Shielded(ResultOnFault, [&]() -> int32_t { return Drive(control, flag != 0, device_index); });
}

// Drives each pin whose level is 0 or 1 in turn and stops at the first failed
// write; pins already driven stay so.
int32_t DriveLowSpeed(const uint8_t (&levels)[3], uint16_t device_index) {
    return Shielded(ResultOnFault, [&]() -> int32_t {
        const Control* const controls[3] = {&TxDis, &LpMode, &Rs0};
        for (std::size_t i = 0; i < 3; ++i) {
            if (levels[i] > 1) continue;
            const int32_t result = Drive(*controls[i], levels[i] == 1, device_index);
            if (result != ResultOk) return result;
        }
        return ResultOk;
    });
}

}  // namespace

extern "C" {

int32_t PEXAVOWIN_CALL WUPin_Read_SFP_In(uint16_t device_index) { return ReadPresence(SfpPresent, device_index); }
int32_t PEXAVOWIN_CALL WUPin_Read_XFP_In(uint16_t device_index) { return ReadPresence(XfpPresent, device_index); }
int32_t PEXAVOWIN_CALL WUPin_Read_QSFP_In(uint16_t device_index) {
    return ReadPresence(QsfpPresent, device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Read_Module_In(uint8_t* sfp_in, uint8_t* xfp_in, uint8_t* qsfp_in,
                                            uint16_t device_index) {
    return ReadPins({SfpPresent, XfpPresent, QsfpPresent}, {sfp_in, xfp_in, qsfp_in}, Sense::Presence,
                    device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Read_Tx_Fault(uint16_t device_index) { return ReadLevel(TxFault, device_index); }
int32_t PEXAVOWIN_CALL WUPin_Read_Rx_LOS(uint16_t device_index) { return ReadLevel(RxLos, device_index); }
int32_t PEXAVOWIN_CALL WUPin_Read_IntL(uint16_t device_index) { return ReadLevel(IntL, device_index); }
int32_t PEXAVOWIN_CALL WUPin_Read_Interrupt(uint16_t device_index) { return ReadLevel(IntL, device_index); }
int32_t PEXAVOWIN_CALL WUPin_Read_Mod_NR(uint16_t device_index) { return ReadLevel(ModNr, device_index); }
int32_t PEXAVOWIN_CALL WUPin_Low_Speed_Read(uint8_t* tx_fault, uint8_t* rx_los, uint8_t* intl, uint8_t* mod_nr,
                                            uint16_t device_index) {
    return ReadPins({TxFault, RxLos, IntL, ModNr}, {tx_fault, rx_los, intl, mod_nr}, Sense::Level, device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Control_Tx_Dis(uint8_t level, uint16_t device_index) {
    return DriveLevel(TxDis, level, device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Control_LPMode(uint8_t level, uint16_t device_index) {
    return DriveLevel(LpMode, level, device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Control_P_Down(uint8_t level, uint16_t device_index) {
    return DriveLevel(LpMode, level, device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Control_RS0(uint8_t level, uint16_t device_index) {
    return DriveLevel(Rs0, level, device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Control_ModSelL(uint8_t flag, uint16_t device_index) {
    return DriveFlag(TxDis, flag, device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Control_Mod_DeSel(uint8_t flag, uint16_t device_index) {
    return DriveFlag(Rs0, flag, device_index);
}
int32_t PEXAVOWIN_CALL WUPin_Low_Speed_Control(uint8_t tx_dis, uint8_t lp_mode, uint8_t rs0,
                                               uint16_t device_index) {
    return DriveLowSpeed({tx_dis, lp_mode, rs0}, device_index);
}

}  // extern "C"
