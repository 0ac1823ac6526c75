/*
 * Finds the kernel driver's present interfaces through SetupAPI, opens each as an overlapped file
 * wrapped in a DeviceLink, and keeps them in the process-wide Boards list. refresh reconciles that
 * list with the paths now present, reopening boxes whose link is no longer attached, and at maps
 * the exports' 1-based index onto it. transfer builds the setup packet for each vendor request.
 */
#include "Boards.h"

#include <algorithm>
#include <cstddef>
#include <cstring>

#include "pexavo/platform/box_ids.h"

namespace pexavodrv {
namespace {

// The interface class under which the kernel driver offers a box that runs
// the older code.
constexpr const GUID& KernelInterfaceClass = platform::KernelDriverInterfaceGuid;

// Yields nothing when the class query fails, so refresh then releases every listed box.
std::vector<std::string> presentPaths() {
    std::vector<std::string> paths;
    HDEVINFO set = SetupDiGetClassDevsA(&KernelInterfaceClass, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) return paths;
    for (DWORD index = 0;; ++index) {
        SP_DEVICE_INTERFACE_DATA data{};
        data.cbSize = sizeof data;
        if (!SetupDiEnumDeviceInterfaces(set, nullptr, &KernelInterfaceClass, index, &data)) break;
        DWORD required = 0;
        // This call only learns the size; its failure with no buffer is expected and ignored.
        SetupDiGetDeviceInterfaceDetailA(set, &data, nullptr, 0, &required, nullptr);
        // A size that ends at or before DevicePath leaves no room for a path, so that interface is
        // skipped.
        if (required <= offsetof(SP_DEVICE_INTERFACE_DETAIL_DATA_A, DevicePath)) continue;
        std::vector<char> storage(required, '\0');
        auto* detail = reinterpret_cast<PSP_DEVICE_INTERFACE_DETAIL_DATA_A>(storage.data());
        // cbSize takes the fixed struct size, not the larger allocated size.
        detail->cbSize = sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A);
        if (!SetupDiGetDeviceInterfaceDetailA(set, &data, detail, required, nullptr, nullptr)) continue;
        // The path ends at its terminator, which the required size includes.
        storage.back() = '\0';
        paths.emplace_back(detail->DevicePath);
    }
    SetupDiDestroyDeviceInfoList(set);
    return paths;
}

// Drops the link before closing the file it was made from; a second call closes nothing.
void release(Board& board) {
    board.link.reset();
    if (board.file != INVALID_HANDLE_VALUE) CloseHandle(board.file);
    board.file = INVALID_HANDLE_VALUE;
}

bool open(Board& board) {
    HANDLE file = CreateFileA(board.path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                              nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OVERLAPPED, nullptr);
    if (file == INVALID_HANDLE_VALUE) return false;
    auto link = platform::DeviceLink::ofFile(file);
    // The board is left untouched on any failure, so refresh drops it.
    if (!link) {
        CloseHandle(file);
        return false;
    }
    board.file = file;
    board.link = std::move(link);
    return true;
}

}  // namespace

bool transfer(Board& board, std::uint8_t request_type, std::uint8_t request, std::uint8_t* data,
              std::uint16_t length, std::uint32_t& moved) {
    moved = 0;
    if (!board.link) return false;
    // wValue and wIndex are zero and wLength is little-endian: a length of 518 gives bytes 0x06,
    // 0x02.
    const std::uint8_t setup[8] = {request_type, request, 0, 0, 0, 0, static_cast<std::uint8_t>(length & 0xFFu),
                                   static_cast<std::uint8_t>(length >> 8)};
    const bool done = board.link->controlTransfer(setup, data, length, moved);
    // The clamp keeps callers from copying more than their buffer.
    if (moved > length) moved = length;
    // A transfer the link reports as failed still counts when it moved bytes.
    return done || moved != 0;
}

Boards& Boards::instance() {
    // Never destroyed: a call may still come in while the process exits.
    static Boards* const boards = new Boards;
    return *boards;
}

void Boards::refresh() {
    const std::vector<std::string> paths = presentPaths();
    const auto present = [&](const std::string& path) {
        return std::find(paths.begin(), paths.end(), path) != paths.end();
    };
    // Removing a box shifts every later index down by one.
    for (auto it = boards_.begin(); it != boards_.end();) {
        Board& board = *it;
        bool keep = present(board.path);
        // A handle of an earlier attachment reaches nothing: the box restarted
        // and is back under its path, so it is opened afresh in its place.
        if (keep && !(board.link && board.link->attached())) {
            release(board);
            keep = open(board);
        }
        if (keep) {
            ++it;
        } else {
            release(board);
            it = boards_.erase(it);
        }
    }
    // New paths are appended in enumeration order after the kept boxes.
    for (const std::string& path : paths) {
        const bool listed = std::any_of(boards_.begin(), boards_.end(), [&](const Board& b) { return b.path == path; });
        if (listed) continue;
        Board board;
        board.path = path;
        if (open(board)) boards_.push_back(std::move(board));
    }
}

void Boards::releaseAll() {
    for (Board& board : boards_) release(board);
    boards_.clear();
}

Board* Boards::at(std::uint16_t device_index) {
    // Index 1 maps to the first entry; 0 and anything past the end give null.
    if (device_index == 0 || device_index > boards_.size()) return nullptr;
    return &boards_[device_index - 1u];
}

namespace {

// Unloading the library gives its handles back.
__attribute__((destructor)) void releaseOnUnload() {
    // The lock keeps an export still running from seeing the list half released.
    Boards& boards = Boards::instance();
    std::lock_guard lock(boards.mutex);
    boards.releaseAll();
}

}  // namespace
}  // namespace pexavodrv
