// The boot-loader and firmware block protocol on the wire, and where each
// export stops when a transfer fails.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "box_fixture.h"

using testing_support::Answer;
using testing_support::BoxFixture;
using testing_support::counting;
using testing_support::padded;
using testing_support::setupOf;

namespace {

using Bytes = std::vector<uint8_t>;

// One transfer as the box must see it: an OUT with its data stage, or an IN
// of `in_length` bytes.
struct Expected {
    // Set for an OUT and compared in full, data stage included; empty means an OUT with no data
    // stage.
    std::optional<Bytes> out;
    // Used only when out is empty: the length the IN asks for.
    uint16_t in_length = 0;
};
Expected out(Bytes bytes) { return {std::move(bytes), 0}; }
Expected in(uint16_t length) { return {std::nullopt, length}; }

struct BlockCase {
    std::string name;
    // The buffer is larger than the longest block of 1024 bytes, so any write past the block shows
    // as a changed 0xEE.
    std::function<int32_t(uint8_t* buffer)> call;  // device 1; buffer of 1100 bytes preset to 0xEE
    std::vector<Expected> transfers;
    // Stays 0 for writes, erases and runs, which put nothing in the buffer.
    std::size_t delivered = 0;  // bytes of the block data that reach the buffer
};

// Lets gtest print a case under its name.
std::ostream& operator<<(std::ostream& os, const BlockCase& c) { return os << c.name; }

// Each table has its own starting byte, so the data sent in a write never equals what the box
// answers.
const Bytes Data1024 = counting(1024, 1);
const Bytes Data256 = counting(256, 2);
const Bytes Data512 = counting(512, 3);
// What the box answers to every block IN.
const Bytes BoxBytes = counting(1024, 0x40);

// The block selection that starts each flash or EEPROM export, as one OUT.
const Bytes SelectFlashBL = {0x06, 0x03, 0x00, 0x00, 0x00, 0x00};
const Bytes SelectEepromBL = {0x06, 0x03, 0x00, 0x01, 0x00, 0x00};
const Bytes SelectFlashFW = {0x16, 0x13, 0x00, 0x00, 0x00, 0x00};
const Bytes SelectEepromFW = {0x16, 0x13, 0x00, 0x01, 0x00, 0x00};

// Bytes 2 and 3 of a range command hold the first address and bytes 4 and 5 the last, as start +
// count - 1 truncated to 16 bits. For example, 0x7C00 + 1024 - 1 = 0x7FFF; 0xFF00 + 512 - 1 =
// 0x100FF, which wraps to 0x00FF; and a count of 0 from 0x1000 gives 0x0FFF. The data of a write
// follows its 6 command bytes inside one padded OUT, whereas a read sends the range command and
// then asks for exactly count bytes by an IN.
const std::vector<BlockCase> Cases = {
    {"BLWriteFlash7C00x1024", [](uint8_t*) { return WUBL_WriteFlashBytes(0x7C00, 1024, Data1024.data(), 1); },
     {out(SelectFlashBL), out(padded({0x01, 0x00, 0x7C, 0x00, 0x7F, 0xFF}, 64, Data1024))}},
    {"FWWriteFlash8000x256", [](uint8_t*) { return WUFW_WriteFlashBytes(0x8000, 256, Data256.data(), 1); },
     {out(SelectFlashFW), out(padded({0x11, 0x10, 0x80, 0x00, 0x80, 0xFF}, 64, Data256))}},
    {"FWWriteFlashEndsAtFFFF", [](uint8_t*) { return WUFW_WriteFlashBytes(0xFF00, 256, Data256.data(), 1); },
     {out(SelectFlashFW), out(padded({0x11, 0x10, 0xFF, 0x00, 0xFF, 0xFF}, 64, Data256))}},
    {"FWWriteFlashEndWraps", [](uint8_t*) { return WUFW_WriteFlashBytes(0xFF00, 512, Data512.data(), 1); },
     {out(SelectFlashFW), out(padded({0x11, 0x10, 0xFF, 0x00, 0x00, 0xFF}, 64, Data512))}},
    {"BLWriteFlashCount0", [](uint8_t*) { return WUBL_WriteFlashBytes(0x1000, 0, nullptr, 1); },
     {out(SelectFlashBL), out(padded({0x01, 0x00, 0x10, 0x00, 0x0F, 0xFF}, 64))}},
    {"BLWriteEEPROM", [](uint8_t*) { return WUBL_WriteEEPROMBytes(0x0010, 256, Data256.data(), 1); },
     {out(SelectEepromBL), out(padded({0x01, 0x00, 0x00, 0x10, 0x01, 0x0F}, 64, Data256))}},
    {"FWWriteEEPROM", [](uint8_t*) { return WUFW_WriteEEPROMBytes(0x0010, 256, Data256.data(), 1); },
     {out(SelectEepromFW), out(padded({0x11, 0x10, 0x00, 0x10, 0x01, 0x0F}, 64, Data256))}},
    {"BLReadFlash0400x1024", [](uint8_t* b) { return WUBL_ReadFlashBytes(0x0400, 1024, b, 1); },
     {out(SelectFlashBL), out({0x03, 0x00, 0x04, 0x00, 0x07, 0xFF}), in(1024)}, 1024},
    {"BLReadFlashCount0", [](uint8_t* b) { return WUBL_ReadFlashBytes(0x1000, 0, b, 1); },
     {out(SelectFlashBL), out({0x03, 0x00, 0x10, 0x00, 0x0F, 0xFF}), in(0)}, 0},
    {"FWReadFlash", [](uint8_t* b) { return WUFW_ReadFlashBytes(0x7000, 256, b, 1); },
     {out(SelectFlashFW), out({0x13, 0x10, 0x70, 0x00, 0x70, 0xFF}), in(256)}, 256},
    {"BLReadEEPROM", [](uint8_t* b) { return WUBL_ReadEEPROMBytes(0x0000, 16, b, 1); },
     {out(SelectEepromBL), out({0x03, 0x00, 0x00, 0x00, 0x00, 0x0F}), in(16)}, 16},
    {"FWReadEEPROM", [](uint8_t* b) { return WUFW_ReadEEPROMBytes(0xFFF0, 32, b, 1); },
     {out(SelectEepromFW), out({0x13, 0x10, 0xFF, 0xF0, 0x00, 0x0F}), in(32)}, 32},
    {"BLReadDeviceID", [](uint8_t* b) { return WUBL_ReadDeviceID(b, 1); },
     {out({0x06, 0x03, 0x00, 0x02, 0x00, 0x00}), out({0x03, 0x00, 0x00, 0x00, 0x00, 0x02}), in(3)}, 3},
    {"FWReadDeviceID", [](uint8_t* b) { return WUFW_ReadDeviceID(b, 1); },
     {out({0x16, 0x13, 0x00, 0x02, 0x00, 0x00}), out({0x13, 0x10, 0x00, 0x00, 0x00, 0x02}), in(3)}, 3},
    {"BLEraseDevice", [](uint8_t*) { return WUBL_EraseDevice(1); }, {out({0x04, 0x00, 0x00, 0x00, 0x00, 0x00})}},
    {"FWEraseDevice", [](uint8_t*) { return WUFW_EraseDevice(1); }, {out({0x14, 0x10, 0x00, 0x00, 0x00, 0x00})}},
    {"BLEraseFlash", [](uint8_t*) { return WUBL_EraseFlash(1); }, {out({0x04, 0x01, 0x00, 0x00, 0x00, 0x00})}},
    {"FWEraseFlash", [](uint8_t*) { return WUFW_EraseFlash(1); }, {out({0x14, 0x11, 0x00, 0x00, 0x00, 0x00})}},
    {"BLRun", [](uint8_t*) { return WUBL_Run(1); }, {out({0x04, 0x03, 0x00, 0x00, 0x00, 0x00}), out({})}},
    {"BLRunFW", [](uint8_t*) { return WUBL_RunFW(1); }, {out({0x04, 0x03, 0x00, 0x00, 0x00, 0x00}), out({})}},
};

class BlockWire : public BoxFixture<::testing::TestWithParam<BlockCase>> {};

// Checks every transfer in order, its setup, its OUT data, and what reached the buffer.
TEST_P(BlockWire, SendsItsTransfersInOrder) {
    const BlockCase& c = GetParam();
    // Every block IN is answered from the front of BoxBytes.
    box().setBlockData(BoxBytes);
    Bytes buffer(1100, 0xEE);

    ASSERT_EQ(c.call(buffer.data()), 0);

    const auto transfers = sent();
    ASSERT_EQ(transfers.size(), c.transfers.size());
    for (std::size_t i = 0; i < transfers.size(); ++i) {
        SCOPED_TRACE("transfer " + std::to_string(i));
        const Expected& e = c.transfers[i];
        if (e.out) {
            // An OUT's setup length is the size of its data stage, while an IN's setup length is
            // the length it asks for.
            EXPECT_EQ(transfers[i].setup, setupOf(0x41, 0x01, static_cast<uint16_t>(e.out->size())));
            EXPECT_EQ(transfers[i].out, *e.out);
        } else {
            EXPECT_EQ(transfers[i].setup, setupOf(0xC1, 0x01, e.in_length));
        }
    }
    EXPECT_EQ(Bytes(buffer.begin(), buffer.begin() + static_cast<std::ptrdiff_t>(c.delivered)),
              Bytes(BoxBytes.begin(), BoxBytes.begin() + static_cast<std::ptrdiff_t>(c.delivered)));
    // Bytes beyond the block stay untouched, so a read writes no more than it asked for.
    for (std::size_t i = c.delivered; i < buffer.size(); ++i) ASSERT_EQ(buffer[i], 0xEE) << "byte " << i;
}

INSTANTIATE_TEST_SUITE_P(AllBlockExports, BlockWire, ::testing::ValuesIn(Cases),
                         [](const auto& row) { return row.param.name; });

// Where each export stops, and what its buffer holds then.
struct StopCase {
    std::string name;
    std::function<int32_t(uint8_t* buffer)> call;  // 16-byte buffer preset to 0xEE
    std::vector<Answer> script;
    // 1 for a bad device index before any transfer, 2 for a failed OUT, 3 for a failed IN, and 0
    // for success.
    int32_t result;
    // The number of transfers the box saw, counting the one that failed.
    std::size_t transfers;
    std::size_t delivered;  // leading bytes of the box's data that reach the buffer
};

std::ostream& operator<<(std::ostream& os, const StopCase& c) { return os << c.name; }

auto readFlash16 = [](uint8_t* b) { return WUBL_ReadFlashBytes(0x0100, 16, b, 1); };
auto writeFlash16 = [](uint8_t*) { return WUFW_WriteFlashBytes(0x0100, 16, Data256.data(), 1); };
auto readDeviceId = [](uint8_t* b) { return WUBL_ReadDeviceID(b, 1); };

// Answers a transfer as the box would without a script.
const Answer Ok = Answer::automatic();

// An IN that came back short, or that failed after moving some bytes, still counts as done and
// delivers those bytes. A write's program OUT that moved 1 byte before failing also counts as
// done. An index of 0, or one above the boxes plugged, fails before any transfer.
const std::vector<StopCase> Stops = {
    {"ReadIndexZero", [](uint8_t* b) { return WUBL_ReadFlashBytes(0, 16, b, 0); }, {}, 1, 0, 0},
    {"ReadIndexAboveCount", [](uint8_t* b) { return WUFW_ReadEEPROMBytes(0, 16, b, 2); }, {}, 1, 0, 0},
    {"RunIndexZero", [](uint8_t*) { return WUBL_Run(0); }, {}, 1, 0, 0},
    {"EraseIndexZero", [](uint8_t*) { return WUFW_EraseDevice(0); }, {}, 1, 0, 0},
    {"ReadSelectFails", readFlash16, {Answer::failure()}, 2, 1, 0},
    {"ReadRangeFails", readFlash16, {Ok, Answer::failure()}, 2, 2, 0},
    {"ReadInFails", readFlash16, {Ok, Ok, Answer::failure()}, 3, 3, 0},
    {"ReadInShortIsDone", readFlash16, {Ok, Ok, Answer::movedOnly(10)}, 0, 3, 10},
    {"ReadInFailsAfterBytesIsDone", readFlash16, {Ok, Ok, Answer::failure(5)}, 0, 3, 5},
    {"DeviceIdInFails", readDeviceId, {Ok, Ok, Answer::failure()}, 3, 3, 0},
    {"DeviceIdShort", readDeviceId, {Ok, Ok, Answer::movedOnly(2)}, 0, 3, 2},
    {"WriteSelectFails", writeFlash16, {Answer::failure()}, 2, 1, 0},
    {"WriteProgramFails", writeFlash16, {Ok, Answer::failure()}, 2, 2, 0},
    {"WriteProgramPartlyMovedIsDone", writeFlash16, {Ok, Answer::failure(1)}, 0, 2, 0},
    {"EraseFails", [](uint8_t*) { return WUBL_EraseFlash(1); }, {Answer::failure()}, 2, 1, 0},
    {"RunCommandFails", [](uint8_t*) { return WUBL_Run(1); }, {Answer::failure()}, 2, 1, 0},
    {"RunEmptyOutFails", [](uint8_t*) { return WUBL_RunFW(1); }, {Ok, Answer::failure()}, 2, 2, 0},
};

class BlockStop : public BoxFixture<::testing::TestWithParam<StopCase>> {};

TEST_P(BlockStop, AtItsFirstFailedTransfer) {
    const StopCase& c = GetParam();
    box().setBlockData(BoxBytes);
    // The script answers the transfers in order, from the first one sent.
    box().script(c.script);
    Bytes buffer(16, 0xEE);

    EXPECT_EQ(c.call(buffer.data()), c.result);

    EXPECT_EQ(sent().size(), c.transfers);
    // The box's first delivered bytes, followed by 0xEE up to the buffer's 16 bytes.
    Bytes expected(BoxBytes.begin(), BoxBytes.begin() + static_cast<std::ptrdiff_t>(c.delivered));
    expected.resize(16, 0xEE);
    EXPECT_EQ(buffer, expected);
}

INSTANTIATE_TEST_SUITE_P(Failures, BlockStop, ::testing::ValuesIn(Stops),
                         [](const auto& row) { return row.param.name; });

}  // namespace
