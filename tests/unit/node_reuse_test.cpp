// A box takes the place, in memory, of the selected box that went. The
// allocator is free to give a freed node's memory to the next node, and this
// one does so on purpose: the process's calloc and free are replaced by ones
// that hand the freed node straight to the next node. The new box's first
// exchange must select it anew and talk to it, not to the handle of the box
// that went.
#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <cstring>
#include <memory>

#include "pexavo/platform/devices.h"
#include "pexavowin.h"
#include "plugged.h"
#include "probes.h"
#include "wait.h"

#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define PEXAVO_OWN_ALLOCATOR 0  // the sanitizers bring their own allocator
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
#define PEXAVO_OWN_ALLOCATOR 0
#endif
#endif
#ifndef PEXAVO_OWN_ALLOCATOR
#define PEXAVO_OWN_ALLOCATOR 1
#endif

namespace {

// The library's node: next, the WinUSB handle, vendor and product id, 240
// characters of path, the file handle.
struct NodeLayout {
    void* next;
    void* winusb_handle;
    std::uint32_t vendor_id;
    std::uint32_t product_id;
    char interface_path[240];
    void* file_handle;
};
constexpr std::size_t NodeSize = sizeof(NodeLayout);

std::atomic<bool> keeping{false};  // the next node freed is kept
std::atomic<bool> handing{false};  // the kept node goes to the next node
std::atomic<void*> kept{nullptr};
// The latest blocks handed out for a node.
std::atomic<void*> nodes[8];
std::atomic<unsigned> next_node{0};

[[maybe_unused]] bool wasNode(void* block) {
    for (auto& node : nodes)
        if (node.load() == block) return true;
    return false;
}

}  // namespace

#if PEXAVO_OWN_ALLOCATOR
extern "C" {
void* __libc_calloc(std::size_t count, std::size_t size);
void __libc_free(void* block);

void free(void* block) {
    if (block != nullptr && keeping.load() && wasNode(block)) {
        void* expected = nullptr;
        if (kept.compare_exchange_strong(expected, block)) return;
    }
    __libc_free(block);
}

void* calloc(std::size_t count, std::size_t size) {
    if (count != 1 || size != NodeSize) return __libc_calloc(count, size);
    void* block = handing.load() ? kept.exchange(nullptr) : nullptr;
    if (block != nullptr)
        std::memset(block, 0, size);
    else
        block = __libc_calloc(count, size);
    nodes[next_node.fetch_add(1) % 8].store(block);
    return block;
}
}
#endif

namespace {

using testing_support::deviceCount;
using testing_support::plugStub;
using testing_support::stubBoxPath;
using testing_support::waitUntil;

class CountingStub : public testing_support::StubDevice {
public:
    bool controlTransfer(const std::uint8_t* setup, std::uint8_t* data, std::uint32_t length,
                         std::uint32_t& moved) override {
        ++transfers;
        return StubDevice::controlTransfer(setup, data, length, moved);
    }
    std::atomic<int> transfers{0};
};

// Box A is selected and goes; box C comes and is listed first, in a node of
// its own, and may well get A's old WinUSB handle; box B comes next and is
// listed in A's old node. An exchange with B must reach B.
TEST(NodeReuse, TheBoxInTheSelectedBoxsPlaceIsSelectedAnew) {
    if (!PEXAVO_OWN_ALLOCATOR) GTEST_SKIP() << "needs the process's own allocator";
    auto a = std::make_shared<CountingStub>();
    const auto a_id = plugStub(stubBoxPath("A"), a);
    ASSERT_EQ(WUInitDevice(), PEXAVOWIN_OK);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    EXPECT_NE(WUGeneral_NumberDisplay(7, 1), PEXAVOWIN_SEND_FAILED);
    ASSERT_GT(a->transfers.load(), 0);

    keeping.store(true);
    platform::DeviceTree::instance().unplug(a_id);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 0; }));
    keeping.store(false);
    ASSERT_NE(kept.load(), nullptr);

    auto c = std::make_shared<CountingStub>();
    plugStub(stubBoxPath("C"), c);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 1; }));
    handing.store(true);
    auto b = std::make_shared<CountingStub>();
    plugStub(stubBoxPath("B"), b);
    ASSERT_TRUE(waitUntil([] { return deviceCount() == 2; }));
    handing.store(false);
    ASSERT_EQ(kept.load(), nullptr) << "B's node did not take A's place";

    EXPECT_NE(WUGeneral_NumberDisplay(7, 2), PEXAVOWIN_SEND_FAILED);
    EXPECT_GT(b->transfers.load(), 0);
    EXPECT_EQ(c->transfers.load(), 0);
    platform::DeviceTree::instance().unplugAll();
}

}  // namespace
