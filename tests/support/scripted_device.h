// A box whose answers a test scripts transfer by transfer, and which records
// every control transfer it sees.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "pexavo/platform/devices.h"
#include "wire.h"

namespace testing_support {

// One control transfer as the box saw it.
struct Transfer {
    std::array<std::uint8_t, 8> setup{};
    std::vector<std::uint8_t> out;  // the OUT data stage; empty for an IN

    bool in() const { return decoded().in(); }
    std::uint8_t request() const { return decoded().request; }
    std::uint16_t length() const { return decoded().length; }
    wire::Setup decoded() const { return wire::decodeSetup(setup.data()); }
};

// How the box answers one transfer. Left empty, a field takes its automatic
// value: all bytes moved, and for an IN the automatic reply.
struct Answer {
    bool fail = false;
    std::optional<std::uint32_t> moved;
    std::optional<std::vector<std::uint8_t>> bytes;  // the IN data stage

    // Automatic in every respect; holds a place in the script.
    static Answer automatic() { return {}; }
    // Reported failed after `moved` bytes.
    static Answer failure(std::uint32_t moved = 0) { return {true, moved, std::nullopt}; }
    // Reported done after `moved` bytes of the automatic answer.
    static Answer movedOnly(std::uint32_t moved) { return {false, moved, std::nullopt}; }
    static Answer data(std::vector<std::uint8_t> bytes) { return {false, std::nullopt, std::move(bytes)}; }
    // A framed reply: echoes, status, data.
    static Answer reply(std::uint8_t family, std::uint8_t command, std::uint8_t status,
                        std::vector<std::uint8_t> data = {});
};

class ScriptedDevice : public platform::UsbDevice {
public:
    // Builds the data stage of a framed IN from the last framed OUT request;
    // the default echoes family and command, reports status 0 and fills the
    // data with zeros.
    using FramedResponder = std::function<std::vector<std::uint8_t>(const std::vector<std::uint8_t>& request,
                                                                     std::uint16_t length)>;

    // Answers for the next transfers, in order; after them every transfer is
    // answered automatically.
    void script(std::vector<Answer> answers);
    void setFramedResponder(FramedResponder responder);
    // The automatic data of a block IN (zeros after them).
    void setBlockData(std::vector<std::uint8_t> data);

    std::vector<Transfer> transfers() const;
    void forget();

    bool controlTransfer(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override;

private:
    std::vector<std::uint8_t> automaticIn(std::uint8_t request, std::uint16_t length) const;

    mutable std::mutex mutex_;
    std::deque<Answer> script_;
    std::vector<Transfer> transfers_;
    std::vector<std::uint8_t> last_framed_request_;
    FramedResponder responder_;
    std::vector<std::uint8_t> block_data_;
};

struct ScriptedBox {
    std::shared_ptr<ScriptedDevice> device;
    std::uint64_t attachment = 0;
};

// Plugs a scripted box under the box interface GUID with a box path that
// carries `instance`.
ScriptedBox plugScriptedBox(const std::string& instance);

}  // namespace testing_support
