// The framed command protocol as data: one table row per command says how its
// request is laid out, what reply it expects and what reaches the caller; one
// exchange function runs every row.
#pragma once

#include <cstddef>
#include <cstdint>

#include "Wire.h"
#include "pexavo/platform/thread_end.h"

namespace pexavo {

// Every framed command of the library; the value indexes the command table.
enum class Framed : std::uint8_t {
    General_GetVersion,
    General_ResetTestBoard,
    General_ReadVcc,
    General_NumberDisplay,
    General_LEDControl,
    General_SwitchCSFPMode,
    General_BoxSNRead,
    General_BoxExternalSNRead,
    General_BoxExternalSNWrite,
    Internal_SetResetFlag,
    Internal_BoxSNWrite,
    Legacy_Internal_SetResetFlag,
    MCU_Read_Register,
    MCU_Write_Register,
    MCU_Set_Register,
    MCU_Clear_Register,
    I2C_ReadArray,
    I2C_WriteArray,
    I2C_ReadArray_OPT1,
    I2C_WriteArray_OPT1,
    ISP_EnableInterface,
    ISP_DisableInterface,
    ISP_ReadDeviceID,
    ISP_EraseDevice,
    ISP_ReadCalibrationBytes,
    ISP_WriteLockBits,
    ISP_ReadLockBits,
    ISP_WriteExtendedFuseByte,
    ISP_ReadExtendedFuseByte,
    ISP_WriteHighFuseByte,
    ISP_ReadHighFuseByte,
    ISP_WriteFuseByte,
    ISP_ReadFuseByte,
    ISP_WriteFlashWords,
    ISP_ReadFlashWords,
    ISP_WriteEEPROMBytes,
    ISP_ReadEEPROMBytes,
    C2_EnableInterface,
    C2_DisableInterface,
    C2_ReadDeviceID,
    C2_EraseFlashPage,
    C2_EraseDevice,
    C2_WriteSFRReg,
    C2_ReadSFRReg,
    C2_WriteFlash,
    C2_ReadFlash,
    C2_WriteAddress,
    C2_ReadAddress,
    C2_WriteData,
    C2_ReadData,
    PDI_ReadDeviceID,
    PDI_EraseDevice,
    PDI_WriteLockBits,
    PDI_ReadLockBits,
    PDI_WriteFuseBits,
    PDI_ReadFuseBits,
    PDI_WriteFlashBytes,
    PDI_ReadFlashBytes,
    PDI_WriteEEPROMBytes,
    PDI_ReadEEPROMBytes,
    Count_,
};

// What one call hands to its row: the parameter values in wire order (the
// count excluded), the count, the bulk data of a write and the caller's
// output buffers in the order the row delivers into them.
struct FramedValues {
    std::uint32_t values[3];
};
struct FramedOutputs {
    void* buffers[4];
};

// Runs one framed exchange. Throws nothing but the forced unwind of a
// cancellation or pthread_exit, which ends the thread.
std::int32_t RunFramed(Framed command, std::uint16_t device_index, FramedValues values = {},
                       std::uint16_t count = 0, const void* data = nullptr, FramedOutputs outputs = {});

// Keeps any C++ exception on this side of the exported C interface. The
// forced unwind of a thread's cancellation or pthread_exit is no exception to
// report but the thread's end, and goes through: swallowed, it aborts the
// process, and so would a noexcept on its way.
template <class Body>
PEXAVO_LETS_THREADS_END std::int32_t Shielded(std::int32_t on_fault, Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        return on_fault;
    }
}

// What an export reports when its body failed in an unforeseen way: the
// exchange did not get through.
constexpr std::int32_t ResultOnFault = ResultSendFailed;

}  // namespace pexavo
