// Every way a framed exchange can fail, against reads of every shape: the
// result code, where the exchange stops, and caller buffers left as they were.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <tuple>
#include <vector>

#include "box_fixture.h"

using testing_support::Answer;
using testing_support::BoxFixture;

namespace {

// One read export under test. `call` runs it with a caller buffer, an int slot and a device index,
// and each lambda ignores the arguments its export does not take. Family, command and reply_data
// describe the reply that goodReply builds for it, with the 3-byte header not counted in
// reply_data.
struct Read {
    std::string name;
    std::function<int32_t(uint8_t* out, int32_t* value, uint16_t device_index)> call;
    uint8_t family;
    uint8_t command;
    uint16_t reply_data;  // expected data length
};

// Lets gtest print a Read parameter by its name in failure output.
std::ostream& operator<<(std::ostream& os, const Read& r) { return os << r.name; }

const std::vector<Read> Reads = {
    {"GetVersion",
     [](uint8_t* o, int32_t*, uint16_t d) { return WUGeneral_GetVersion(o, o + 3, o + 14, o + 18, d); }, 0x00, 0x00,
     22},
    {"GetFWVersion", [](uint8_t* o, int32_t*, uint16_t d) { return WUGeneral_GetFWVersion(o, d); }, 0x00, 0x00, 22},
    {"ReadVcc", [](uint8_t*, int32_t* v, uint16_t d) { return WUGeneral_ReadVcc(1, v, d); }, 0x00, 0x02, 2},
    {"MCURead", [](uint8_t* o, int32_t*, uint16_t d) { return WUMCU_Read_Register(0x0608, o, d); }, 0x05, 0x00, 3},
    {"I2CRead", [](uint8_t* o, int32_t*, uint16_t d) { return WUI2C_ReadArray(0xA0, 0, 16, o, d); }, 0x01, 0x00, 16},
    {"ISPReadFlashWords", [](uint8_t* o, int32_t*, uint16_t d) { return WUISP_ReadFlashWords(0, 8, o, d); }, 0x02,
     0x0E, 16},
    {"C2ReadFlash", [](uint8_t* o, int32_t*, uint16_t d) { return WUC2_ReadFlash(0, 32, o, d); }, 0x04, 0x08, 32},
    {"PDIReadFuseBits", [](uint8_t* o, int32_t*, uint16_t d) { return WUPDI_ReadFuseBits(o, d); }, 0x03, 0x05, 6},
};

// One way an exchange can fail. `script` builds the fixture's answers for a given read, `result`
// is the code the export must return, and `transfers` is how many transfers the fixture must
// record before the export stops. The index rows script nothing because no transfer may happen.
struct Failure {
    std::string name;
    uint16_t device_index;
    std::function<std::vector<Answer>(const Read&)> script;
    int32_t result;
    std::size_t transfers;  // how far the exchange got
};

std::ostream& operator<<(std::ostream& os, const Failure& f) { return os << f.name; }

// A reply with good echoes, status 0 and data that would be visible if copied.
Answer goodReply(const Read& r) {
    // The 0x5A fill differs from the test's 0xEE preset, so any copy of this data would show.
    return Answer::reply(r.family, r.command, 0, std::vector<uint8_t>(r.reply_data, 0x5A));
}

// Result codes rise with the stage that fails: 1 for a bad index, 2 for the send, 3 for the
// receive or a short reply, 4 for a wrong echo and 5 for a nonzero status.
const std::vector<Failure> Failures = {
    {"IndexZero", 0, [](const Read&) { return std::vector<Answer>{}; }, 1, 0},
    {"IndexAboveCount", 2, [](const Read&) { return std::vector<Answer>{}; }, 1, 0},
    {"SendFails", 1, [](const Read&) { return std::vector<Answer>{Answer::failure()}; }, 2, 1},
    {"ReceiveFails", 1, [](const Read&) { return std::vector<Answer>{Answer::automatic(), Answer::failure()}; }, 3,
     2},
    {"ReplyOneByteShort", 1,
     [](const Read& r) {
         Answer reply = goodReply(r);
         // One byte short of header plus data. For ReadVcc that moves 3 + 2 - 1 = 4 of the 5
         // bytes.
         reply.moved = 3u + r.reply_data - 1u;
         return std::vector<Answer>{Answer::automatic(), reply};
     },
     3, 2},
    // Moves nothing yet reports done: the untouched reply bytes must not pass
    // for an answer (for General command 0 zeros would echo correctly).
    {"ReplyMovesNothing", 1,
     [](const Read&) { return std::vector<Answer>{Answer::automatic(), Answer::movedOnly(0)}; }, 3, 2},
    {"FamilyEchoWrong", 1,
     [](const Read& r) {
         // The data stays zero-filled, and only the family byte is off by one.
         return std::vector<Answer>{
             Answer::automatic(),
             Answer::reply(static_cast<uint8_t>(r.family + 1), r.command, 0, std::vector<uint8_t>(r.reply_data))};
     },
     4, 2},
    {"CommandEchoWrongWhateverTheStatus", 1,
     [](const Read& r) {
         // XOR 0x40 flips one command bit. The status is also wrong here, so expecting 4 rather
         // than 5 means the echoes are checked before the status.
         return std::vector<Answer>{
             Answer::automatic(),
             Answer::reply(r.family, static_cast<uint8_t>(r.command ^ 0x40), 3, std::vector<uint8_t>(r.reply_data))};
     },
     4, 2},
    {"StatusNotZero", 1,
     [](const Read& r) {
         return std::vector<Answer>{Answer::automatic(),
                                    Answer::reply(r.family, r.command, 3, std::vector<uint8_t>(r.reply_data, 0x5A))};
     },
     5, 2},
};

class FramedFailure : public BoxFixture<::testing::TestWithParam<std::tuple<Read, Failure>>> {};

TEST_P(FramedFailure, StopsAndLeavesTheBuffersAlone) {
    const auto& [read, failure] = GetParam();
    box().script(failure.script(read));
    // The 0xEE preset and the value -7 expose any write by a failing export.
    std::vector<uint8_t> out(64, 0xEE);
    int32_t value = -7;

    EXPECT_EQ(read.call(out.data(), &value, failure.device_index), failure.result);

    // sent() counts the transfer that failed, which is why SendFails expects 1.
    EXPECT_EQ(sent().size(), failure.transfers);
    EXPECT_EQ(out, std::vector<uint8_t>(64, 0xEE));
    EXPECT_EQ(value, -7);
}

// Crosses every read with every failure, 8 × 9 = 72 cases, each named read_failure.
INSTANTIATE_TEST_SUITE_P(ReadsTimesFailures, FramedFailure,
                         ::testing::Combine(::testing::ValuesIn(Reads), ::testing::ValuesIn(Failures)),
                         [](const auto& row) {
                             return std::get<0>(row.param).name + "_" + std::get<1>(row.param).name;
                         });

}  // namespace
