// The library's exports behind a box that answers anything: whether each
// transfer succeeds, how many bytes it moved and what they are all come from
// the fuzzer's input. No export may crash, leak or hang; an export writes the
// caller's buffer only when it succeeds, and never past what the box moved.
//
// An input: one byte picks the export, the next six give its arguments (two
// 16-bit values and a byte) and whether to address the box or a bad index;
// the rest answers the transfers, three bytes of head each (outcome, 16-bit
// count moved) and then, for an IN, the bytes moved. An input used up
// answers every further transfer with a stall.
#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <thread>

#include "pexavo/platform/devices.h"
#include "pexavowin.h"

namespace {

class AnyBox : public platform::UsbDevice {
public:
    void play(const std::uint8_t* data, std::size_t size) {
        data_ = data;
        size_ = size;
        at_ = 0;
        last_in_moved_ = 0;
    }
    // Bytes moved by the last IN of the call being played.
    std::uint32_t lastInMoved() const { return last_in_moved_; }

    bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override {
        moved = 0;
        if (at_ + 3 > size_) return false;
        const bool ok = (data_[at_] & 1) != 0;
        moved = static_cast<std::uint32_t>(data_[at_ + 1] | (data_[at_ + 2] << 8));
        at_ += 3;
        if ((setup[0] & 0x80) != 0) {
            const std::uint32_t landed = std::min(moved, length);
            for (std::uint32_t i = 0; i < landed; ++i) data[i] = at_ < size_ ? data_[at_++] : 0;
            last_in_moved_ = landed;
        }
        return ok;
    }

private:
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
    std::size_t at_ = 0;
    std::uint32_t last_in_moved_ = 0;
};

struct Args {
    std::uint16_t a;
    std::uint16_t b;
    std::uint8_t c;
    std::uint16_t index;
};

// What one export may write on success: `fixed` bytes, or `per_count` bytes
// per count it was given (`b` cut to the width of its count parameter); a
// block read writes no more than its IN moved.
struct Export {
    std::int32_t (*call)(const Args&, std::uint8_t* buffer);
    std::uint32_t fixed;
    std::uint32_t per_count;
    bool block_read;
    std::uint16_t count_mask = 0xFFFF;
};

constexpr std::size_t BufferSize = 4096;
constexpr std::uint8_t Canary = 0xA5;

// clang-format off
const Export Exports[] = {
    {[](const Args& x, std::uint8_t* p) { return WUGeneral_GetVersion(p, p + 3, p + 14, p + 18, x.index); }, 22, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUGeneral_GetFWVersion(p, x.index); }, 4, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUGeneral_ReadVcc(x.c, reinterpret_cast<int32_t*>(p), x.index); }, 4, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUGeneral_BoxSNRead(p, x.index); }, 8, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUGeneral_BoxExternalSNRead(p, x.index); }, 16, 0, false},
    {[](const Args& x, std::uint8_t*) { return WUGeneral_ResetTestBoard(x.index); }, 0, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUMCU_Read_Register(x.a, p, x.index); }, 1, 0, false},
    {[](const Args& x, std::uint8_t*) { return WUMCU_Write_Register(x.a, x.c, x.index); }, 0, 0, false},
    {[](const Args& x, std::uint8_t*) { return WUMCU_Set_Register(x.a, x.c, x.index); }, 0, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUI2C_ReadArray(static_cast<uint8_t>(x.a), x.c, x.b, p, x.index); }, 0, 1, false},
    {[](const Args& x, std::uint8_t* p) { return WUI2C_ReadArray_OPT1(static_cast<uint8_t>(x.a), x.c, x.b, p, x.c, x.index); }, 0, 1, false},
    {[](const Args& x, std::uint8_t* p) { return WUISP_ReadDeviceID(p, x.index); }, 3, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUISP_ReadFlashWords(x.a, static_cast<uint8_t>(x.b), p, x.index); }, 0, 2, false, 0xFF},
    {[](const Args& x, std::uint8_t* p) { return WUC2_ReadFlash(x.a, x.b, p, x.index); }, 0, 1, false},
    {[](const Args& x, std::uint8_t* p) { return WUPDI_ReadFlashBytes(x.a * 7u, x.b, p, x.index); }, 0, 1, false},
    {[](const Args& x, std::uint8_t* p) { return WUPDI_ReadFuseBits(p, x.index); }, 6, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUPin_Read_Module_In(p, p + 1, p + 2, x.index); }, 3, 0, false},
    {[](const Args& x, std::uint8_t* p) { return WUBL_ReadDeviceID(p, x.index); }, 3, 0, true},
    {[](const Args& x, std::uint8_t* p) { return WUBL_ReadFlashBytes(x.a, x.b, p, x.index); }, 0, 1, true},
    {[](const Args& x, std::uint8_t* p) { return WUFW_ReadEEPROMBytes(x.a, x.b, p, x.index); }, 0, 1, true},
    {[](const Args& x, std::uint8_t* p) { return WUBL_WriteFlashBytes(x.a, x.b, p, x.index); }, 0, 0, false},
    {[](const Args& x, std::uint8_t*) { return WUBL_Run(x.index); }, 0, 0, false},
};
// clang-format on

AnyBox* box = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    auto device = std::make_shared<AnyBox>();
    box = device.get();
    platform::DeviceTree::instance().plug(platform::BoxInterfaceGuid,
                                          "\\\\?\\usb#vid_04d8&pid_ed1e#fuzz#{423980e8-e1c8-407c-8d5e-aaa9bff390e3}",
                                          std::move(device));
    if (WUInitDevice() != 0) std::abort();
    int32_t count = 0;
    for (int tries = 0; tries < 500 && count != 1; ++tries) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        WUGetDeviceCount(&count);
    }
    if (count != 1) std::abort();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 7) return 0;
    const Export& chosen = Exports[data[0] % (sizeof Exports / sizeof Exports[0])];
    Args args{static_cast<std::uint16_t>(data[1] | (data[2] << 8)),
              // Counts mostly near the limits of the exports, now and then anything.
              static_cast<std::uint16_t>((data[6] & 0x80) != 0 ? data[3] | (data[4] << 8) : (data[3] | ((data[4] & 3) << 8))),
              data[5], static_cast<std::uint16_t>((data[6] & 0x07) == 0x07 ? 2 : (data[6] & 0x07) == 0x06 ? 0 : 1)};
    static std::uint8_t buffer[BufferSize];
    std::memset(buffer, Canary, sizeof buffer);
    // A write reads its data from the buffer too; any bytes do.
    box->play(data + 7, size - 7);
    const std::int32_t result = chosen.call(args, buffer);

    std::size_t limit = 0;
    if (result == 0) {
        limit = chosen.fixed + static_cast<std::size_t>(chosen.per_count) * (args.b & chosen.count_mask);
        if (chosen.block_read) limit = std::min<std::size_t>(limit, box->lastInMoved());
    }
    if (limit > BufferSize) std::abort();
    static std::uint8_t untouched[BufferSize];
    std::memset(untouched, Canary, sizeof untouched);
    if (std::memcmp(buffer + limit, untouched + limit, BufferSize - limit) != 0) std::abort();
    return 0;
}
