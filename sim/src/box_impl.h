// The state of one simulated box, shared by its life on the bus (box.cpp) and
// its answers to the transfers that reach it: faults, memories, the framed and
// the block protocol (protocol.cpp).
#pragma once

#include <array>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "pexavo/sim/box.h"

namespace sim {

enum class Phase {
    Off,      // cable out
    OnBus,    // answering
    Leaving,  // a reset or run was taken; about to leave the bus
    OffBus,   // restarting
};

enum class Start { PowerUp, Reset, Run };

struct Box::Impl : std::enable_shared_from_this<Box::Impl> {
    explicit Impl(Options opts) : options(std::move(opts)) {}

    Options options;
    Socket& socket() const { return options.socket ? *options.socket : treeSocket(); }
    std::string path;
    std::string kernelPath;
    std::unique_ptr<Targets> targets;

    mutable std::mutex mutex;
    mutable std::condition_variable changed;

    // Bus. `run` names the current stretch of the box's life: it moves on at
    // every power-up, unplug and accepted reset or run command, so that ports
    // and timer events of an earlier stretch find themselves stale.
    bool cable = false;
    Phase phase = Phase::Off;
    std::uint64_t run = 0;
    std::uint64_t attachment = 0;
    bool held = false;
    bool kernel = false;
    Mode mode = Mode::BootLoader;
    std::size_t restarts = 0;

    Image flash;
    std::vector<std::uint8_t> eeprom;

    bool resetFlag = false;
    std::uint8_t csfp = 0;
    std::uint8_t display = 0;
    std::map<std::uint8_t, std::uint8_t> leds;
    std::array<std::uint8_t, 8> boxSerial{};
    std::array<std::uint8_t, 16> externalSerial{};
    std::uint16_t vcc1 = 0, vcc3 = 0, vcc5 = 0;

    // Exchanges in progress.
    std::optional<std::vector<std::uint8_t>> reply;
    std::thread::id replyThread;
    struct PendingRead {
        MemoryUnit unit;
        std::uint16_t start;
        std::uint32_t length;
        std::thread::id thread;
    };
    std::optional<PendingRead> read;
    MemoryUnit unit = MemoryUnit::Flash;
    bool runArmed = false;

    // Torn-exchange watch: who selected the unit last, and whether another
    // thread's transfer came after that selection.
    bool selectionValid = false;
    std::thread::id selectionThread;
    bool foreignSinceSelection = false;
    std::size_t torn = 0;

    std::deque<Fault> faults;
    // The log is a ring: once full, each transfer is written over the oldest
    // record, into the buffers that record already has, so that a box in
    // steady use allocates nothing for its log.
    std::vector<Transfer> log;
    std::size_t logFirst = 0;  // the oldest record, once the ring is full
    std::size_t dropped = 0;
    std::uint64_t transfers = 0;

    // ---- life on the bus (callers hold `mutex` unless said otherwise) ----

    // The record for the next transfer: a new one while the log is short of
    // its limit, else the oldest, which is dropped.
    Transfer& nextLogRecord();
    void clearExchanges();

    // The microcontroller starts: the boot-loader decides whether to stay.
    void start(Start reason);

    // A reset or run command was taken: stop answering, leave the bus a little
    // later and come back after the off-bus time.
    void restart(Start reason);

    // Timer thread, no lock held.
    void leave(std::uint64_t stretch, Start reason);

    // A host sees every removal of a real box: its restart outlasts any delay of
    // the host's own threads. Scaled waits do not stretch those delays, so a box
    // that restarts off the WinUSB interface, which the library's monitor polls,
    // comes back only once that class has been enumerated without it (when
    // anybody has enumerated it at all), and at the latest MaxUnseenAbsence after
    // its off-bus time. The kernel-driver library looks only when it is called
    // and finds a returned box for itself.
    struct Absence {
        GUID left;
        std::uint64_t enumerationsWhenGone;
        std::chrono::steady_clock::time_point latest;
    };
    static constexpr std::chrono::milliseconds MaxUnseenAbsence{2000};
    static constexpr std::chrono::milliseconds UnseenPoll{1};

    static bool seenGone(const Absence& absence);

    // Timer thread, no lock held.
    void comeBack(std::uint64_t stretch, Start reason, const Absence& absence);

    // Plugs the box's interface for the current stretch. No lock held.
    void attach(std::uint64_t stretch, bool restarted);
    bool transfer(std::optional<std::uint64_t> stretch, const std::uint8_t setup[8], std::uint8_t* data,
                  std::uint32_t length, std::uint32_t& moved);

    // ---- one transfer, under `mutex` ----

    void noteTransferFrom(std::thread::id thread);
    void checkRangeCommand(std::thread::id thread);

    // `number`: the transfer's own number.
    bool faultApplies(const Fault& fault, std::uint64_t number, bool in, std::uint8_t request) const;
    std::optional<Fault> takeFault(std::uint64_t number, bool in, std::uint8_t request);

    // ---- memories ----

    std::uint8_t readByte(MemoryUnit from, std::uint32_t address) const;
    void program(std::uint16_t start, std::uint32_t count, const std::uint8_t* bytes);

    // Each program erases the other's section, never its own.
    void eraseFlash();
    void eraseDevice();

    // ---- the framed protocol (firmware) ----

    std::vector<std::uint8_t> generalCommand(const std::uint8_t* out, std::uint32_t n);
    std::vector<std::uint8_t> internalCommand(const std::uint8_t* out, std::uint32_t n);
    bool framedOut(const std::uint8_t* out, std::uint32_t n);

    // ---- the block protocol ----

    bool blockOut(const std::uint8_t* out, std::uint32_t n, bool armed);

    // ---- OUT and IN ----

    bool handleOut(const std::uint8_t setup[8], const std::uint8_t* out,
                   std::uint32_t n, const std::optional<Fault>& fault, std::uint32_t& moved, bool armed);

    bool handleIn(const std::uint8_t setup[8], std::uint8_t* data, std::uint32_t n,
                  const std::optional<Fault>& fault, std::uint32_t& moved, std::vector<std::uint8_t>& delivered);
};

}  // namespace sim
