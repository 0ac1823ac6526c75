// The twelve functions of the library. Each takes the list's lock for its
// whole call, brings the list up to the bus (a box that restarted since the
// last call is found again under its new attachment), picks the box by its
// 1-based index and runs its exchange. Output buffers are written only when
// the call succeeds; no exception leaves a function.
#include <cstring>

#include "Boards.h"
#include "pexavodrv.h"
#include "pexavo/platform/thread_end.h"

namespace pexavodrv {
namespace {

// Its own family codes, not pexavowin's: the two libraries model the box apart.
constexpr std::uint8_t FamilyGeneral = 0x00;
constexpr std::uint8_t FamilyInternal = 0xC8;
constexpr std::size_t ReplyHeaderSize = 3;  // family echo, command echo, status
constexpr std::size_t VersionReplySize = 22;

constexpr std::size_t BlockCommandSize = 6;
constexpr std::size_t ProgramHeadSize = 64;  // block data follow the command from here
constexpr std::uint16_t MaxBlockCount = 1024;
constexpr std::uint16_t DeviceIdLength = 3;

enum class Unit : std::uint8_t { Flash = 0, DeviceId = 2 };

template <class Body>
PEXAVO_LETS_THREADS_END std::int32_t shielded(std::int32_t on_fault, Body&& body) {
    try {
        return body();
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        return on_fault;
    }
}

// Runs `body` on the box at `device_index` under the list's lock.
template <class Body>
std::int32_t onBoard(std::uint16_t device_index, Body&& body) {
    return shielded(SendFailed, [&]() -> std::int32_t {
        Boards& boards = Boards::instance();
        std::lock_guard lock(boards.mutex);
        boards.refresh();
        Board* board = boards.at(device_index);
        if (board == nullptr) return BadIndex;
        return body(*board);
    });
}

// A framed command without parameters; its reply, when it has one, carries
// `reply_length` data bytes, which land in `reply_data` only when the echoes
// and the status are right.
std::int32_t framed(Board& board, std::uint8_t family, std::uint8_t command, bool has_reply,
                    std::uint8_t* reply_data = nullptr, std::size_t reply_length = 0) {
    std::uint8_t request[2] = {family, command};
    std::uint32_t moved = 0;
    if (!transfer(board, RequestTypeOut, RequestFramed, request, sizeof request, moved)) return SendFailed;
    if (!has_reply) return Ok;
    std::uint8_t reply[ReplyHeaderSize + VersionReplySize]{};
    const auto length = static_cast<std::uint16_t>(ReplyHeaderSize + reply_length);
    if (!transfer(board, RequestTypeIn, RequestFramed, reply, length, moved)) return ReceiveFailed;
    // A reply that stops short has not answered.
    if (moved < length) return ReceiveFailed;
    if (reply[0] != family || reply[1] != command) return EchoMismatch;
    if (reply[2] != 0) return DeviceStatus;
    if (reply_length != 0) std::memcpy(reply_data, reply + ReplyHeaderSize, reply_length);
    return Ok;
}

std::int32_t sendBlock(Board& board, std::uint8_t* bytes, std::uint16_t length) {
    std::uint32_t moved = 0;
    return transfer(board, RequestTypeOut, RequestBlock, bytes, length, moved) ? Ok : SendFailed;
}

std::int32_t selectUnit(Board& board, Unit unit) {
    std::uint8_t select[BlockCommandSize] = {0x06, 0x03, 0x00, static_cast<std::uint8_t>(unit), 0x00, 0x00};
    return sendBlock(board, select, BlockCommandSize);
}

// Operation, sub-operation, start and inclusive end address (big-endian; the
// end wraps at 64 K like the box's addresses).
void putRange(std::uint8_t* command, std::uint8_t operation, std::uint16_t address, std::uint16_t count) {
    const auto end = static_cast<std::uint16_t>(address + count - 1u);
    command[0] = operation;
    command[1] = 0x00;
    command[2] = static_cast<std::uint8_t>(address >> 8);
    command[3] = static_cast<std::uint8_t>(address & 0xFFu);
    command[4] = static_cast<std::uint8_t>(end >> 8);
    command[5] = static_cast<std::uint8_t>(end & 0xFFu);
}

// Selects the unit, asks for the range and reads it back. Only a read that
// brought every byte asked for counts: the caller relies on `count` bytes.
std::int32_t readRange(Board& board, Unit unit, std::uint16_t address, std::uint16_t count, std::uint8_t* buffer) {
    if (const std::int32_t result = selectUnit(board, unit); result != Ok) return result;
    std::uint8_t command[BlockCommandSize]{};
    putRange(command, 0x03, address, count);
    if (const std::int32_t result = sendBlock(board, command, BlockCommandSize); result != Ok) return result;
    std::uint8_t arrived[MaxBlockCount];
    std::uint32_t moved = 0;
    if (!transfer(board, RequestTypeIn, RequestBlock, arrived, count, moved) || moved != count) return ReceiveFailed;
    std::memcpy(buffer, arrived, count);
    return Ok;
}

// The run command arms the start; the OUT without data that follows it starts
// the firmware.
std::int32_t run(Board& board) {
    std::uint8_t command[BlockCommandSize] = {0x04, 0x03, 0x00, 0x00, 0x00, 0x00};
    if (const std::int32_t result = sendBlock(board, command, BlockCommandSize); result != Ok) return result;
    return sendBlock(board, nullptr, 0);
}

std::int32_t countBoards(std::int32_t* count) {
    return shielded(SendFailed, [&]() -> std::int32_t {
        Boards& boards = Boards::instance();
        std::lock_guard lock(boards.mutex);
        boards.refresh();
        if (count == nullptr) return BadArgument;
        *count = static_cast<std::int32_t>(boards.count());
        return Ok;
    });
}

}  // namespace
}  // namespace pexavodrv

using namespace pexavodrv;

extern "C" {

int32_t PEXAVODRV_CALL InitDevice(void) {
    return shielded(BadIndex, []() -> std::int32_t {
        Boards& boards = Boards::instance();
        std::lock_guard lock(boards.mutex);
        boards.refresh();
        return boards.count() != 0 ? Ok : BadIndex;
    });
}

int32_t PEXAVODRV_CALL GetDeviceCount(int32_t* count) { return countBoards(count); }

int32_t PEXAVODRV_CALL GetTestBoardCount(int32_t* count) { return countBoards(count); }

int32_t PEXAVODRV_CALL General_GetVersion(uint8_t* mcu_device_id, uint8_t* mcu_sn, uint8_t* fw_version,
                                          uint8_t* bl_version, uint16_t device_index) {
    if (mcu_device_id == nullptr || mcu_sn == nullptr || fw_version == nullptr || bl_version == nullptr)
        return BadArgument;
    return onBoard(device_index, [&](Board& board) -> std::int32_t {
        std::uint8_t record[VersionReplySize];
        const std::int32_t result = framed(board, FamilyGeneral, 0x00, true, record, sizeof record);
        if (result != Ok) return result;
        std::memcpy(mcu_device_id, record, 3);
        std::memcpy(mcu_sn, record + 3, 11);
        std::memcpy(fw_version, record + 14, 4);
        std::memcpy(bl_version, record + 18, 4);
        return Ok;
    });
}

int32_t PEXAVODRV_CALL Internal_SetResetFlag(uint16_t device_index) {
    return onBoard(device_index, [](Board& board) { return framed(board, FamilyInternal, 0x00, true); });
}

int32_t PEXAVODRV_CALL General_ResetTestBoard(uint16_t device_index) {
    // The box restarts at once and sends no reply.
    return onBoard(device_index, [](Board& board) { return framed(board, FamilyGeneral, 0x01, false); });
}

int32_t PEXAVODRV_CALL BL_ReadDeviceID(uint8_t* device_id, uint16_t device_index) {
    if (device_id == nullptr) return BadArgument;
    return onBoard(device_index, [&](Board& board) {
        return readRange(board, Unit::DeviceId, 0, DeviceIdLength, device_id);
    });
}

int32_t PEXAVODRV_CALL BL_EraseFlash(uint16_t device_index) {
    return onBoard(device_index, [](Board& board) {
        std::uint8_t command[BlockCommandSize] = {0x04, 0x01, 0x00, 0x00, 0x00, 0x00};
        return sendBlock(board, command, BlockCommandSize);
    });
}

int32_t PEXAVODRV_CALL BL_WriteFlashBytes(uint16_t address, uint16_t count, const uint8_t* data,
                                          uint16_t device_index) {
    // An empty range cannot be put into a block command: its end is inclusive.
    if (count == 0 || count > MaxBlockCount || data == nullptr) return BadArgument;
    return onBoard(device_index, [&](Board& board) -> std::int32_t {
        if (const std::int32_t result = selectUnit(board, Unit::Flash); result != Ok) return result;
        std::uint8_t program[ProgramHeadSize + MaxBlockCount]{};
        putRange(program, 0x01, address, count);
        std::memcpy(program + ProgramHeadSize, data, count);
        return sendBlock(board, program, static_cast<std::uint16_t>(ProgramHeadSize + count));
    });
}

int32_t PEXAVODRV_CALL BL_ReadFlashBytes(uint16_t address, uint16_t count, uint8_t* buffer, uint16_t device_index) {
    if (count == 0 || count > MaxBlockCount || buffer == nullptr) return BadArgument;
    return onBoard(device_index, [&](Board& board) { return readRange(board, Unit::Flash, address, count, buffer); });
}

int32_t PEXAVODRV_CALL BL_Run(uint16_t device_index) { return onBoard(device_index, run); }

int32_t PEXAVODRV_CALL BL_RunFW(uint16_t device_index) { return onBoard(device_index, run); }

}  // extern "C"
