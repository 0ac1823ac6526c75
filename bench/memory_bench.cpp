// What long runs cost in memory: a window whose controls change 300,000
// times, and the settings reader on a file with a 50 MB value line. Not a
// test: it prints the growth of the resident set and of its peak (run
// build/bin/memory_bench).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include "pexavo/forms.h"

namespace {

// A field of /proc/self/status in kB ("VmRSS", "VmHWM").
long statusKb(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    const std::string prefix = std::string(field) + ":";
    while (std::getline(status, line))
        if (line.rfind(prefix, 0) == 0) return std::strtol(line.c_str() + prefix.size(), nullptr, 10);
    return -1;
}

// Starts a new peak at the present resident set.
void resetPeak() { std::ofstream("/proc/self/clear_refs") << "5"; }

void windowLeftOpen(long changes) {
    vcl::TApplication application;
    auto* form = new vcl::TForm(&application, "UpdateFW");
    auto* label = new vcl::TLabel(form, "lab_process");
    // The lines are printed as ever; here into nothing.
    std::fflush(stdout);
    const int saved = dup(1);
    const int null = open("/dev/null", O_WRONLY | O_CLOEXEC);
    dup2(null, 1);
    label->SetCaption("warm-up");
    const long before = statusKb("VmRSS");
    for (long i = 0; i < changes; ++i) label->SetCaption(i % 2 == 0 ? "Wait Pexavo Insertion" : "0 Pexavo Attached");
    const long after = statusKb("VmRSS");
    std::fflush(stdout);
    dup2(saved, 1);
    close(null);
    close(saved);
    std::printf("window: %ld changes of a label: resident set grew by %ld kB; %zu of %llu lines kept\n", changes,
                after - before, form->Output().size(), static_cast<unsigned long long>(form->OutputLines()));
    delete form;
}

void longSettingsLine(std::size_t value_bytes) {
    const std::filesystem::path path =
        std::filesystem::temp_directory_path() / ("memory_bench_" + std::to_string(getpid()) + ".ini");
    {
        std::ofstream file(path, std::ios::binary);
        file << "[VortanUpdateTool]\r\nsoftware_version=";
        const std::string block(1 << 20, 'v');
        for (std::size_t written = 0; written < value_bytes; written += block.size()) file << block;
        file << "\r\nbox_firmware_version=F1920513\r\n";
    }
    resetPeak();
    const long before = statusKb("VmHWM");
    std::size_t read = 0;
    {
        const vcl::TIniFile settings(path.string());
        for (const char* key : {"software_version", "box_bootloader_version", "box_firmware_version",
                                "box_firmware_filename", "box_bootloader_filename "})
            read += settings.ReadString("VortanUpdateTool", key, "").size();
        read += static_cast<std::size_t>(settings.ReadInteger("VortanUpdateTool", "box_auto_update", 0));
    }
    const long peak = statusKb("VmHWM");
    std::filesystem::remove(path);
    std::printf("settings: a %zu MB value line: peak resident set grew by %ld kB (%zu characters read)\n",
                value_bytes >> 20, peak - before, read);
}

}  // namespace

int main() {
    setenv("QT_QPA_PLATFORM", "offscreen", 0);
    windowLeftOpen(300000);
    longSettingsLine(std::size_t{50} << 20);
    return 0;
}
