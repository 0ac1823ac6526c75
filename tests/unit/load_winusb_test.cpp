// Loading the library into a process: binding WinUSB when it is there, when it
// is missing and when it lacks an entry point, and unloading and loading again.
#include <dlfcn.h>
#include <link.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "passes.h"
#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"
#include "plugged.h"
#include "wait.h"

namespace fs = std::filesystem;
using testing_support::plugStub;
using testing_support::stubBoxPath;
using testing_support::waitUntil;

namespace {

const char* const WinUsbMessage = "Error: WINUSB.DLL could not be loaded !!";

// The tests sit in the build's one output folder, beside the libraries.
fs::path binDir() { return fs::read_symlink("/proc/self/exe").parent_path(); }

// The library copied into `folder`, so that WINUSB.DLL is looked for there.
fs::path libraryIn(const fs::path& folder) {
    fs::create_directories(folder);
    fs::path copy = folder / "libpexavowin.so";
    fs::copy_file(binDir() / "libpexavowin.so", copy, fs::copy_options::overwrite_existing);
    return copy;
}

int messagesWith(const std::string& text) {
    int n = 0;
    for (const auto& m : platform::shownMessages())
        if (m.text == text) ++n;
    return n;
}

struct Library {
    explicit Library(const fs::path& path) : handle(dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL)) {}
    ~Library() {
        if (handle != nullptr) dlclose(handle);
    }
    template <class F>
    F* get(const char* name) {
        return reinterpret_cast<F*>(dlsym(handle, name));
    }
    int count() {
        int32_t n = -1;
        get<int32_t(int32_t*)>("WUGetDeviceCount")(&n);
        return n;
    }
    void* handle;
};

// Whether a shared object of this file name is mapped into the process.
bool loaded(const std::string& file) {
    struct Search {
        std::string suffix;
        bool found = false;
    } search{"/" + file};
    dl_iterate_phdr(
        [](dl_phdr_info* info, size_t, void* data) {
            auto* s = static_cast<Search*>(data);
            const std::string name = info->dlpi_name != nullptr ? info->dlpi_name : "";
            if (name.size() >= s->suffix.size() && name.compare(name.size() - s->suffix.size(), s->suffix.size(), s->suffix) == 0)
                s->found = true;
            return 0;
        },
        &search);
    return search.found;
}

class Loading : public ::testing::Test {
protected:
    void TearDown() override { platform::DeviceTree::instance().unplugAll(); }
    fs::path scratch = fs::temp_directory_path() / ("pexavo-load-" + std::to_string(getpid()));
    ~Loading() override { fs::remove_all(scratch); }
};

TEST_F(Loading, WithoutWinUsbTheLibraryLoadsShowsItsMessageOnceAndListsNoBox) {
    plugStub(stubBoxPath("A"));
    testing_support::PassWatcher passes;
    const fs::path path = libraryIn(scratch);
    {
        Library library(path);
        ASSERT_NE(library.handle, nullptr) << dlerror();
        EXPECT_EQ(messagesWith(WinUsbMessage), 1);

        ASSERT_EQ(library.get<int32_t()>("WUInitDevice")(), 0);
        ASSERT_TRUE(passes.waitFullPasses(3));
        EXPECT_EQ(library.count(), 0);
        EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), 0u);
        EXPECT_EQ(messagesWith(WinUsbMessage), 1);
    }
    // The message belongs to one load: the next load tries again and says so again.
    Library again(path);
    ASSERT_NE(again.handle, nullptr) << dlerror();
    EXPECT_EQ(messagesWith(WinUsbMessage), 2);
    EXPECT_FALSE(loaded("libwinusb.so"));
}

TEST_F(Loading, UnloadStopsTheMonitorReleasesTheBoxesAndALaterLoadStartsAfresh) {
    plugStub(stubBoxPath("A"));
    const fs::path path = binDir() / "libpexavowin.so";
    {
        Library library(path);
        ASSERT_NE(library.handle, nullptr) << dlerror();
        EXPECT_TRUE(loaded("libwinusb.so"));
        ASSERT_EQ(library.get<int32_t()>("WUInitDevice")(), 0);
        ASSERT_TRUE(waitUntil([&] { return library.count() == 1; }));
    }
    EXPECT_FALSE(loaded("libpexavowin.so"));
    EXPECT_FALSE(loaded("libwinusb.so"));  // the exit hook freed it
    EXPECT_EQ(platform::DeviceTree::instance().openFileHandles(), 0u);
    EXPECT_EQ(platform::DeviceTree::instance().openWinUsbHandles(), 0u);

    Library again(path);
    ASSERT_NE(again.handle, nullptr) << dlerror();
    EXPECT_EQ(again.count(), 0);
    ASSERT_EQ(again.get<int32_t()>("WUInitDevice")(), 0);
    EXPECT_TRUE(waitUntil([&] { return again.count() == 1; }));
    EXPECT_EQ(messagesWith(WinUsbMessage), 0);
}

TEST_F(Loading, AMissingEntryPointStopsTheStartWithTheAssertion) {
    // The build puts a WinUSB stand-in without WinUsb_QueryPipe in its own folder.
    const fs::path folder = binDir() / "winusb_missing_entry";
    ASSERT_TRUE(fs::exists(folder / "libwinusb.so"));
    const fs::path library = libraryIn(folder);
    EXPECT_EXIT(dlopen(library.c_str(), RTLD_NOW | RTLD_LOCAL), ::testing::ExitedWithCode(127),
                "Assertion failure \\(WinUsb, line [0-9]+\\)");
}

}  // namespace
