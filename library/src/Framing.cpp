// The table of framed commands and the one exchange that runs them.
#include "Framing.h"

#include <cstring>

#include "Transport.h"

namespace pexavo {
namespace {

// One parameter field of a request, most significant byte first on the wire.
// Value fields take the call's values in order; count fields take its count.
enum class Field : std::uint8_t { End, Byte, Word, Long, Count16, Count8 };

// Where the bulk data of a write stand: right behind the parameters, or
// behind the 64-byte head of the programming families.
enum class DataAt : std::uint8_t { None, AfterParams, AfterHead };

// The register commands report the value before and after the operation in
// data bytes 2 and 3; the write is good only when "after" is what it should be.
enum class ReadBack : std::uint8_t { None, Equal, Or, AndNot };

// Selects how Exchange hands the reply to the caller: Bytes copies each output span into its
// buffer, while BigEndianValue combines the first two reply data bytes into one int32 and writes
// it to the first output buffer.
enum class Deliver : std::uint8_t { Bytes, BigEndianValue };

// A piece of the reply data that goes to one output buffer.
struct Span {
    // Byte offset into the reply data, counted from just after the reply header.
    std::uint16_t offset = 0;
    std::uint16_t length = 0;  // 0: no buffer
};
// Exchange resolves this length to ReplyLength at the call's count. For example,
// ISP_ReadFlashWords with count 10 and two bytes per count copies 20 bytes.
constexpr std::uint16_t AllData = 0xFFFF;  // the whole expected data, whatever its length

// Unset entries value-initialize to Field::End, so a row with fewer than five fields stops at its
// first End.
constexpr std::size_t MaxFields = 5;
// Exchange walks all four spans; spans left unset have length 0 and are skipped, so their buffers
// are never touched.
constexpr std::size_t MaxOutputs = 4;

// One command's complete description. Cmd creates a row and each builder method returns a modified
// copy, so every row of kCommands is built as a constant expression.
struct Row {
    // Must equal the row's index in kCommands, because RunFramed indexes the table by this value;
    // TableIsSound checks it.
    Framed id;
    std::uint8_t family;
    std::uint8_t command;
    Field fields[MaxFields]{};
    DataAt data_at = DataAt::None;
    // Bulk data bytes: fixed + per_count × count. The same rule gives the
    // expected reply data.
    std::uint16_t data_fixed = 0;
    // Size of each counted unit of bulk data; ISP flash writes use 2 because the count is in
    // words.
    std::uint8_t data_per_count = 0;
    // When false, Exchange returns straight after the send and reads nothing back.
    bool has_reply = true;
    // Expected reply data bytes for count 0, not counting the reply header.
    std::uint16_t reply_fixed = 0;
    std::uint8_t reply_per_count = 0;
    // Exchange refuses a larger count with ResultBadArgument, so a row that leaves this at 0
    // accepts only count 0.
    std::uint16_t max_count = 0;
    // Bit v set: v is an allowed first value; 0: any value.
    std::uint32_t allowed_first = 0;
    ReadBack read_back = ReadBack::None;
    Deliver deliver = Deliver::Bytes;
    Span outputs[MaxOutputs]{};

    template <class... F>
    constexpr Row Params(F... f) const {
        // Fields are filled from the front; any trailing entries keep Field::End.
        Row r = *this;
        const Field list[] = {f...};
        for (std::size_t i = 0; i < sizeof...(f); ++i) r.fields[i] = list[i];
        return r;
    }
    constexpr Row Reply(std::uint16_t bytes) const {
        Row r = *this;
        r.reply_fixed = bytes;
        return r;
    }
    constexpr Row ReplyPerCount(std::uint8_t per_count) const {
        Row r = *this;
        r.reply_per_count = per_count;
        return r;
    }
    constexpr Row NoReply() const {
        Row r = *this;
        r.has_reply = false;
        return r;
    }
    constexpr Row Data(DataAt at, std::uint16_t fixed, std::uint8_t per_count) const {
        Row r = *this;
        r.data_at = at;
        r.data_fixed = fixed;
        r.data_per_count = per_count;
        return r;
    }
    constexpr Row MaxCount(std::uint16_t limit) const {
        Row r = *this;
        r.max_count = limit;
        return r;
    }
    template <class... V>
    constexpr Row FirstValueIn(V... allowed) const {
        Row r = *this;
        // Folds the values into a bitmask, which requires every value to be below 32. For example,
        // FirstValueIn(1, 3, 5) gives 2 + 8 + 32 = 42.
        r.allowed_first = ((1u << allowed) | ...);
        return r;
    }
    constexpr Row Check(ReadBack rule) const {
        Row r = *this;
        r.read_back = rule;
        return r;
    }
    constexpr Row AsValue() const {
        Row r = *this;
        r.deliver = Deliver::BigEndianValue;
        // Requires two fixed reply bytes; TableIsSound checks this span against reply_fixed like
        // any other.
        r.outputs[0] = {0, 2};
        return r;
    }
    template <class... S>
    constexpr Row Out(S... spans) const {
        Row r = *this;
        const Span list[] = {spans...};
        for (std::size_t i = 0; i < sizeof...(spans); ++i) r.outputs[i] = list[i];
        return r;
    }
};

// Members not named in the initializer keep their defaults: a reply with no data, no fields, count
// 0 and no outputs.
constexpr Row Cmd(Framed id, std::uint8_t family, std::uint8_t command) { return Row{id, family, command}; }

// One-letter shorthands keep each table row on one line.
constexpr Field B = Field::Byte;
constexpr Field W = Field::Word;
constexpr Field L = Field::Long;
constexpr Field N16 = Field::Count16;
constexpr Field N8 = Field::Count8;
constexpr Span All{0, AllData};

using F = Framed;

// clang-format off
constexpr Row kCommands[] = {
    Cmd(F::General_GetVersion,          FamilyGeneral, 0).Reply(22).Out(Span{0, 3}, Span{3, 11}, Span{14, 4}, Span{18, 4}),
    Cmd(F::General_ResetTestBoard,      FamilyGeneral, 1).NoReply(),
    Cmd(F::General_ReadVcc,             FamilyGeneral, 2).Params(B).Reply(2).FirstValueIn(1, 3, 5).AsValue(),
    Cmd(F::General_NumberDisplay,       FamilyGeneral, 3).Params(B),
    Cmd(F::General_LEDControl,          FamilyGeneral, 4).Params(B, B),
    Cmd(F::General_SwitchCSFPMode,      FamilyGeneral, 5).Params(B).FirstValueIn(0, 1, 2),
    Cmd(F::General_BoxSNRead,           FamilyGeneral, 6).Reply(8).Out(All),
    Cmd(F::General_BoxExternalSNRead,   FamilyGeneral, 7).Reply(16).Out(All),
    Cmd(F::General_BoxExternalSNWrite,  FamilyGeneral, 8).Data(DataAt::AfterParams, 16, 0),
    Cmd(F::Internal_SetResetFlag,       FamilyInternal, 0),
    Cmd(F::Internal_BoxSNWrite,         FamilyInternal, 1).Data(DataAt::AfterParams, 8, 0),
    // The older name of the reset flag: General command 2 without the rail.
    Cmd(F::Legacy_Internal_SetResetFlag, FamilyGeneral, 2),

    Cmd(F::MCU_Read_Register,           FamilyMCU, 0).Params(W).Reply(3).Out(Span{2, 1}),
    Cmd(F::MCU_Write_Register,          FamilyMCU, 1).Params(W, B).Reply(4).Check(ReadBack::Equal),
    Cmd(F::MCU_Set_Register,            FamilyMCU, 2).Params(W, B).Reply(4).Check(ReadBack::Or),
    Cmd(F::MCU_Clear_Register,          FamilyMCU, 3).Params(W, B).Reply(4).Check(ReadBack::AndNot),

    // The I2C limits are what the request and reply buffers hold.
    Cmd(F::I2C_ReadArray,               FamilyI2C, 0).Params(B, B, N16).ReplyPerCount(1).Out(All).MaxCount(513),
    Cmd(F::I2C_WriteArray,              FamilyI2C, 1).Params(B, B, N16).Data(DataAt::AfterParams, 0, 1).MaxCount(570),
    Cmd(F::I2C_ReadArray_OPT1,          FamilyI2C, 2).Params(B, B, N16, B).ReplyPerCount(1).Out(All).MaxCount(513),
    Cmd(F::I2C_WriteArray_OPT1,         FamilyI2C, 3).Params(B, B, N16, B).Data(DataAt::AfterParams, 0, 1).MaxCount(569),

    // ISP counts are one byte, so no count can be refused; flash counts words.
    Cmd(F::ISP_EnableInterface,         FamilyISP, 0).Params(B),
    Cmd(F::ISP_DisableInterface,        FamilyISP, 1),
    Cmd(F::ISP_ReadDeviceID,            FamilyISP, 2).Reply(3).Out(All),
    Cmd(F::ISP_EraseDevice,             FamilyISP, 3),
    Cmd(F::ISP_ReadCalibrationBytes,    FamilyISP, 4).Reply(3).Out(All),
    Cmd(F::ISP_WriteLockBits,           FamilyISP, 5).Params(B),
    Cmd(F::ISP_ReadLockBits,            FamilyISP, 6).Reply(1).Out(All),
    Cmd(F::ISP_WriteExtendedFuseByte,   FamilyISP, 7).Params(B),
    Cmd(F::ISP_ReadExtendedFuseByte,    FamilyISP, 8).Reply(1).Out(All),
    Cmd(F::ISP_WriteHighFuseByte,       FamilyISP, 9).Params(B),
    Cmd(F::ISP_ReadHighFuseByte,        FamilyISP, 10).Reply(1).Out(All),
    Cmd(F::ISP_WriteFuseByte,           FamilyISP, 11).Params(B),
    Cmd(F::ISP_ReadFuseByte,            FamilyISP, 12).Reply(1).Out(All),
    Cmd(F::ISP_WriteFlashWords,         FamilyISP, 13).Params(W, N8).Data(DataAt::AfterHead, 0, 2).MaxCount(255),
    Cmd(F::ISP_ReadFlashWords,          FamilyISP, 14).Params(W, N8).ReplyPerCount(2).Out(All).MaxCount(255),
    Cmd(F::ISP_WriteEEPROMBytes,        FamilyISP, 15).Params(W, N8).Data(DataAt::AfterHead, 0, 1).MaxCount(255),
    Cmd(F::ISP_ReadEEPROMBytes,         FamilyISP, 16).Params(W, N8).ReplyPerCount(1).Out(All).MaxCount(255),

    // A C2 block of 256 bytes carries the count byte 0; only the lengths differ.
    Cmd(F::C2_EnableInterface,          FamilyC2, 0),
    Cmd(F::C2_DisableInterface,         FamilyC2, 1),
    Cmd(F::C2_ReadDeviceID,             FamilyC2, 2).Reply(1).Out(All),
    Cmd(F::C2_EraseFlashPage,           FamilyC2, 3).Params(W),
    Cmd(F::C2_EraseDevice,              FamilyC2, 4),
    Cmd(F::C2_WriteSFRReg,              FamilyC2, 5).Params(B, B),
    Cmd(F::C2_ReadSFRReg,               FamilyC2, 6).Params(B).Reply(1).Out(All),
    Cmd(F::C2_WriteFlash,               FamilyC2, 7).Params(W, N8).Data(DataAt::AfterHead, 0, 1).MaxCount(256),
    Cmd(F::C2_ReadFlash,                FamilyC2, 8).Params(W, N8).ReplyPerCount(1).Out(All).MaxCount(256),
    Cmd(F::C2_WriteAddress,             FamilyC2, 9).Params(B),
    Cmd(F::C2_ReadAddress,              FamilyC2, 10).Reply(1).Out(All),
    Cmd(F::C2_WriteData,                FamilyC2, 11).Params(B),
    Cmd(F::C2_ReadData,                 FamilyC2, 12).Reply(1).Out(All),

    Cmd(F::PDI_ReadDeviceID,            FamilyPDI, 0).Reply(3).Out(All),
    Cmd(F::PDI_EraseDevice,             FamilyPDI, 1),
    Cmd(F::PDI_WriteLockBits,           FamilyPDI, 2).Params(B),
    Cmd(F::PDI_ReadLockBits,            FamilyPDI, 3).Reply(1).Out(All),
    Cmd(F::PDI_WriteFuseBits,           FamilyPDI, 4).Params(B, B),
    Cmd(F::PDI_ReadFuseBits,            FamilyPDI, 5).Reply(6).Out(All),
    Cmd(F::PDI_WriteFlashBytes,         FamilyPDI, 6).Params(L, N16).Data(DataAt::AfterHead, 0, 1).MaxCount(512),
    Cmd(F::PDI_ReadFlashBytes,          FamilyPDI, 7).Params(L, N16).ReplyPerCount(1).Out(All).MaxCount(512),
    Cmd(F::PDI_WriteEEPROMBytes,        FamilyPDI, 8).Params(W, N16).Data(DataAt::AfterHead, 0, 1).MaxCount(512),
    Cmd(F::PDI_ReadEEPROMBytes,         FamilyPDI, 9).Params(W, N16).ReplyPerCount(1).Out(All).MaxCount(512),
};
// clang-format on

constexpr std::size_t FieldWidth(Field field) {
    // Count fields take the width of the integer they occupy on the wire; End has no width.
    switch (field) {
        case Field::Byte:
        case Field::Count8:
            return 1;
        case Field::Word:
        case Field::Count16:
            return 2;
        case Field::Long:
            return 4;
        case Field::End:
            break;
    }
    return 0;
}

// Sums all five slots. End adds 0, and TableIsSound forbids any field after an End, so the sum
// equals the bytes actually written.
constexpr std::size_t ParamBytes(const Row& row) {
    std::size_t bytes = 0;
    for (Field field : row.fields) bytes += FieldWidth(field);
    return bytes;
}

constexpr std::size_t DataStart(const Row& row) {
    // The 2 covers the family and command bytes. For example, I2C_WriteArray has fields B, B, N16,
    // so its data starts at 2 + 4 = 6. Data placed AfterHead always starts at CommandHeadSize.
    return row.data_at == DataAt::AfterHead ? CommandHeadSize : 2 + ParamBytes(row);
}

constexpr std::size_t DataLength(const Row& row, std::size_t count) {
    // For example, ISP_WriteFlashWords at its largest count of 255 with 2 bytes per count carries
    // 510 data bytes.
    return row.data_fixed + row.data_per_count * count;
}

constexpr std::size_t ReplyLength(const Row& row, std::size_t count) {
    return row.reply_fixed + row.reply_per_count * count;
}

// Every row, at its largest count, has to fit the packets; no call can then
// run past a buffer.
constexpr bool TableIsSound() {
    // The table must have exactly one row per enumerator.
    if (sizeof(kCommands) / sizeof(kCommands[0]) != static_cast<std::size_t>(Framed::Count_)) return false;
    for (std::size_t i = 0; i < sizeof(kCommands) / sizeof(kCommands[0]); ++i) {
        const Row& row = kCommands[i];
        // Row order must match the enum order, so that direct indexing finds the right row.
        if (static_cast<std::size_t>(row.id) != i) return false;
        std::size_t values = 0;
        bool ended = false;
        // Fields must form an unbroken prefix. Only Byte, Word and Long consume caller values;
        // count fields take the count instead.
        for (Field field : row.fields) {
            if (field == Field::End) ended = true;
            else if (ended) return false;
            if (field == Field::Byte || field == Field::Word || field == Field::Long) ++values;
        }
        // A row may not use more values than FramedValues holds.
        if (values > sizeof(FramedValues::values) / sizeof(std::uint32_t)) return false;
        // The family byte, command byte and parameters must fit inside the head.
        if (2 + ParamBytes(row) > CommandHeadSize) return false;
        const bool has_data = row.data_fixed != 0 || row.data_per_count != 0;
        // A row carries bulk data exactly when it names a place for it.
        if (has_data != (row.data_at != DataAt::None)) return false;
        // Checked at max_count, the largest size Exchange lets through, so no accepted count can
        // overflow the packet.
        if (DataStart(row) + DataLength(row, row.max_count) > CommandPacketSize) return false;
        if (ReplyLength(row, row.max_count) > MaxReplyData) return false;
        if (!row.has_reply && (row.reply_fixed != 0 || row.reply_per_count != 0)) return false;
        // ReadBackHolds reads data bytes 2 and 3 and the operand values[1], so a checked row needs
        // at least four reply bytes and two values.
        if (row.read_back != ReadBack::None && (row.reply_fixed < 4 || values < 2)) return false;
        // The first-value check reads values[0], so the row must take at least one value.
        if (row.allowed_first != 0 && values < 1) return false;
        for (const Span& span : row.outputs) {
            if (span.length == 0 || span.length == AllData) continue;
            // Spans with a fixed offset and length are only allowed on fixed-length replies, and
            // must lie inside them.
            if (span.offset + span.length > row.reply_fixed || row.reply_per_count != 0) return false;
        }
    }
    return true;
}
static_assert(TableIsSound(), "a framed command does not fit its packets");

// Writes the low `width` bytes of value, most significant byte first. For example, 0x1234 at width
// 2 gives 0x12 0x34, and a count of 256 at width 1 gives 0.
void PutBigEndian(std::uint8_t* at, std::uint32_t value, std::size_t width) {
    for (std::size_t i = 0; i < width; ++i)
        at[i] = static_cast<std::uint8_t>(value >> (8 * (width - 1 - i)));
}

// Checks the register's new value against the old one. For example, Or with before 0x0F and
// operand 0xF0 needs after 0xFF; AndNot with before 0xFF and operand 0x0F needs after 0xF0.
bool ReadBackHolds(ReadBack rule, const std::uint8_t* data, std::uint32_t operand) {
    const auto before = data[2];
    const auto after = data[3];
    const auto value = static_cast<std::uint8_t>(operand);
    switch (rule) {
        case ReadBack::None:
            return true;
        case ReadBack::Equal:
            return after == value;
        case ReadBack::Or:
            return after == static_cast<std::uint8_t>(before | value);
        case ReadBack::AndNot:
            return after == static_cast<std::uint8_t>(before & ~value);
    }
    return false;
}

// Validates the arguments, builds the request from the row, then sends it and receives the reply
// under the device lock. It then checks the echo, the status and the read-back before copying the
// reply data out. The result is the first failure met, or ResultOk.
ResultCode Exchange(const Row& row, std::uint16_t device_index, const FramedValues& values, std::uint16_t count,
                    const std::uint8_t* data, const FramedOutputs& outputs) {
    // Argument limits come before anything is selected or sent.
    if (count > row.max_count) return ResultBadArgument;
    // Testing against 32 first keeps the shift inside the width of the mask.
    if (row.allowed_first != 0 &&
        (values.values[0] >= 32 || ((row.allowed_first >> values.values[0]) & 1u) == 0))
        return ResultBadArgument;

    // Only the bytes that the OUT transfer carries are laid out, zero where
    // the row sets nothing; the rest of the packet is never sent.
    const std::size_t end =
        row.data_at == DataAt::None ? 2 + ParamBytes(row) : DataStart(row) + DataLength(row, count);
    CommandPacket packet;
    // Clears only the bytes that will be sent, so any field or data area the row leaves unset goes
    // out as zero.
    std::memset(packet.buffer, 0, end);
    packet.buffer[0] = row.family;
    packet.buffer[1] = row.command;
    std::size_t at = 2;
    std::size_t next_value = 0;
    for (Field field : row.fields) {
        if (field == Field::End) break;
        const bool from_count = field == Field::Count16 || field == Field::Count8;
        // Each count field gets the count, and the value fields take values.values in order. A C2
        // block of 256 written as Count8 therefore goes out as 0.
        const std::uint32_t value = from_count ? count : values.values[next_value++];
        PutBigEndian(packet.buffer + at, value, FieldWidth(field));
        at += FieldWidth(field);
    }
    if (row.data_at != DataAt::None) {
        const std::size_t length = DataLength(row, count);
        // The caller's data must hold at least `length` bytes; for a zero-length write it is not
        // read at all.
        if (length != 0) std::memcpy(packet.buffer + DataStart(row), data, length);
    }
    // The payload length counts everything after the family and command bytes, up to the end of
    // the data.
    packet.payload_length = static_cast<std::uint16_t>(end - 2);

    // The lock object lives until Exchange returns, so it covers both the send and the receive.
    DeviceLock lock;
    ResultCode result = SendCommand(packet, device_index);
    // A row without a reply ends here with the send's result.
    if (result != ResultOk || !row.has_reply) return result;

    // Of the reply, only what the IN transfer asks for is ever read.
    const std::size_t expected = ReplyLength(row, count);
    ReplyPacket reply;
    // Clears only the header and the expected data, which is all that is read back.
    std::memset(reply.buffer, 0, ReplyHeaderSize + expected);
    reply.expected_length = static_cast<std::uint16_t>(expected);
    std::uint32_t moved = 0;
    result = ReceiveReply(reply, device_index, &moved);
    if (result != ResultOk) return result;
    // A reply that stops short has not answered: what would follow its last
    // byte is not the box's.
    if (moved < ReplyHeaderSize + expected) return ResultReceiveFailed;
    // The reply must echo the request's family and command bytes.
    if (reply.buffer[0] != packet.buffer[0] || reply.buffer[1] != packet.buffer[1]) return ResultEchoMismatch;
    // A nonzero status byte means the box reports failure, even though the reply arrived whole.
    if (reply.buffer[2] != 0) return ResultDeviceStatus;
    const std::uint8_t* reply_data = reply.buffer + ReplyHeaderSize;
    // For the register rows, values[1] is the byte operand that follows the word address. Rows
    // with no rule pass this check.
    if (!ReadBackHolds(row.read_back, reply_data, values.values[1])) return ResultDeviceStatus;

    if (row.deliver == Deliver::BigEndianValue) {
        *static_cast<std::int32_t*>(outputs.buffers[0]) = reply_data[0] * 256 + reply_data[1];
        return ResultOk;
    }
    for (std::size_t i = 0; i < MaxOutputs; ++i) {
        const Span& span = row.outputs[i];
        const std::size_t length = span.length == AllData ? expected : span.length;
        // Each span with a nonzero length needs a caller buffer at its position, large enough for
        // that length.
        if (length != 0) std::memcpy(outputs.buffers[i], reply_data + span.offset, length);
    }
    return ResultOk;
}

}  // namespace

// The command must be below Framed::Count_, because it indexes kCommands directly. Any exception
// from the exchange becomes ResultOnFault through Shielded.
std::int32_t RunFramed(Framed command, std::uint16_t device_index, FramedValues values, std::uint16_t count,
                       const void* data, FramedOutputs outputs) {
    return Shielded(ResultOnFault, [&]() -> std::int32_t {
        return Exchange(kCommands[static_cast<std::size_t>(command)], device_index, values, count,
                        static_cast<const std::uint8_t*>(data), outputs);
    });
}

}  // namespace pexavo
