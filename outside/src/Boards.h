// The boxes the kernel driver offers, as this library keeps them: one open
// interface file per box, in the order they were found, and the vendor control
// transfers that reach a box through it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/win32.h"

namespace pexavodrv {

// The box's wire as this library knows it, apart from pexavowin's on purpose: each models the box on its own.
enum Result : std::int32_t {
    Ok = 0,
    BadIndex = 1,
    SendFailed = 2,
    ReceiveFailed = 3,
    EchoMismatch = 4,
    DeviceStatus = 5,
    BadArgument = 32,
};

// bmRequestType of the vendor requests to the interface, and the two requests.
constexpr std::uint8_t RequestTypeOut = 0x41;
constexpr std::uint8_t RequestTypeIn = 0xC1;
constexpr std::uint8_t RequestFramed = 0x00;
constexpr std::uint8_t RequestBlock = 0x01;

struct Board {
    std::string path;
    HANDLE file = INVALID_HANDLE_VALUE;
    std::shared_ptr<platform::DeviceLink> link;
};

// One vendor control transfer with wValue and wIndex 0. A transfer counts as
// done when the driver says so or when it moved bytes; `moved` gets the count.
bool transfer(Board& board, std::uint8_t request_type, std::uint8_t request, std::uint8_t* data,
              std::uint16_t length, std::uint32_t& moved);

// The process-wide list. Every export holds `mutex` for its whole call, so
// that the exchanges of two threads never interleave on a box.
class Boards {
public:
    static Boards& instance();

    std::mutex mutex;

    // Brings the list up to the bus (caller holds `mutex`): boxes whose
    // interface vanished are released, boxes that came back on the same path
    // (a restart) are opened again in their place, new ones are added at the
    // end. A box whose interface cannot be opened is not listed.
    void refresh();
    // Releases every box (caller holds `mutex`).
    void releaseAll();

    std::size_t count() const { return boards_.size(); }
    // The box at a 1-based index, or null.
    Board* at(std::uint16_t device_index);

private:
    Boards() = default;
    std::vector<Board> boards_;
};

}  // namespace pexavodrv
