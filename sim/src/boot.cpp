/*
 * Turns the value of PEXAVO_SIM_BOXES into simulated boxes and raw interfaces. The value is either
 * a list of descriptions separated by ';' or '@' followed by a file name, in which case each
 * non-blank line of that file that does not start with '#' is one description. A description is a
 * comma-separated list of key=value pairs that fill a BoxDescription. Each non-raw box is checked
 * so that the library can list it and no earlier box has its instance. bootFromEnvironment does
 * this once per process under the registry's mutex, plugs what it built and keeps the boxes; later
 * calls and bootedBoxes return that same list.
 */
#include "pexavo/sim/boot.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <sstream>
#include <stdexcept>

#include "pexavo/platform/devices.h"
#include "pexavo/platform/runtime.h"

namespace sim {

namespace {

// Strips spaces, tabs, CR and LF from both ends; text made only of these gives an empty string.
std::string trim(const std::string& text) {
    const auto first = text.find_first_not_of(" \t\r\n");
    if (first == std::string::npos) return {};
    const auto last = text.find_last_not_of(" \t\r\n");
    return text.substr(first, last - first + 1);
}

// Built on getline, so "a,,b" gives "a", "", "b" but "a," gives only "a", and empty text gives no
// parts; callers skip the empty parts.
std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::string part;
    std::istringstream stream(text);
    while (std::getline(stream, part, separator)) parts.push_back(part);
    return parts;
}

// Takes exactly 2 * N hex digits; parseHex throws for any other text, and a wrong length throws
// here, e.g. boxsn with 6 digits gives 3 bytes, not 8, and fails naming 16 digits.
template <std::size_t N>
std::array<std::uint8_t, N> hexArray(const std::string& key, const std::string& value) {
    const auto bytes = parseHex(value);
    if (bytes.size() != N)
        throw std::invalid_argument(key + " takes " + std::to_string(2 * N) + " hex digits: " + value);
    std::array<std::uint8_t, N> result{};
    std::copy(bytes.begin(), bytes.end(), result.begin());
    return result;
}

// Accepts only a whole decimal number no greater than limit: any stoul exception becomes used = 0,
// so every bad value gets the same message. "12ms" stops after 2 of 4 characters and "70000"
// against 0xFFFF is too large; both throw.
std::uint32_t number(const std::string& key, const std::string& value, std::uint32_t limit) {
    std::size_t used = 0;
    unsigned long parsed = 0;
    try {
        parsed = std::stoul(value, &used, 10);
    } catch (const std::exception&) {
        used = 0;
    }
    if (used == 0 || used != value.size() || parsed > limit)
        throw std::invalid_argument(key + " takes a decimal number up to " + std::to_string(limit) + ": " + value);
    return static_cast<std::uint32_t>(parsed);
}

// Only the exact lowercase words are accepted.
bool kernelChoice(const std::string& key, const std::string& value) {
    if (value == "kernel") return true;
    if (value == "winusb") return false;
    throw std::invalid_argument(key + " is winusb or kernel: " + value);
}

// Pairs are read in order, so a key given twice keeps its last value. Empty pairs are skipped, and
// key and value are trimmed. boxNumber only feeds the default instance, e.g. box 2 gets
// "6&1a2b3c4d&0&2" unless an instance key replaces it.
BoxDescription parseDescription(const std::string& text, std::size_t boxNumber) {
    BoxDescription description;
    description.options.instance = "6&1a2b3c4d&0&" + std::to_string(boxNumber);
    // guid may come before or after raw, so whether it belongs to a raw interface is only checked
    // once every pair has been read.
    bool sawGuid = false;
    for (const std::string& rawPair : split(text, ',')) {
        const std::string pair = trim(rawPair);
        if (pair.empty()) continue;
        const auto equals = pair.find('=');
        if (equals == std::string::npos) throw std::invalid_argument("not key=value: " + pair);
        const std::string key = trim(pair.substr(0, equals));
        const std::string value = trim(pair.substr(equals + 1));
        Box::Options& o = description.options;
        if (key == "raw") {
            description.raw = true;
            description.rawPath = value;
        } else if (key == "guid") {
            sawGuid = true;
            if (value == "box")
                description.rawGuid = BoxInterfaceGuid;
            else if (value == "kernel")
                description.rawGuid = KernelDriverInterfaceGuid;
            else
                throw std::invalid_argument("guid is box or kernel: " + value);
        } else if (key == "instance") {
            if (value.empty()) throw std::invalid_argument("empty instance");
            o.instance = value;
        } else if (key == "mode") {
            if (value == "firmware")
                o.mode = Mode::Firmware;
            else if (value == "bootloader")
                o.mode = Mode::BootLoader;
            else
                throw std::invalid_argument("mode is firmware or bootloader: " + value);
        } else if (key == "fw") {
            // "none" leaves no firmware version, and the Box constructor then starts from an
            // erased application section.
            if (value == "none")
                o.firmwareVersion.reset();
            else
                o.firmwareVersion = parseVersion(value);
        } else if (key == "bl") {
            o.bootLoaderVersion = parseVersion(value);
        } else if (key == "fwdriver") {
            o.kernelDriverFirmware = kernelChoice(key, value);
        } else if (key == "bldriver") {
            o.kernelDriverBootLoader = kernelChoice(key, value);
        } else if (key == "id") {
            o.deviceId = hexArray<DeviceIdSize>(key, value);
        } else if (key == "mcusn") {
            o.mcuSerial = hexArray<11>(key, value);
        } else if (key == "boxsn") {
            o.boxSerial = hexArray<8>(key, value);
        } else if (key == "extsn") {
            o.externalSerial = hexArray<16>(key, value);
        } else if (key == "vcc1") {
            o.vcc1 = static_cast<std::uint16_t>(number(key, value, 0xFFFF));
        } else if (key == "vcc3") {
            o.vcc3 = static_cast<std::uint16_t>(number(key, value, 0xFFFF));
        } else if (key == "vcc5") {
            o.vcc5 = static_cast<std::uint16_t>(number(key, value, 0xFFFF));
        } else if (key == "leave") {
            // Both delays are in milliseconds and capped at 600000.
            o.leaveDelayMs = number(key, value, 600000);
        } else if (key == "offbus") {
            o.offBusMs = number(key, value, 600000);
        } else if (key == "winusbdriver") {
            // Only the exact text "0" or "1" is accepted, here and for held.
            if (value != "0" && value != "1") throw std::invalid_argument("winusbdriver is 0 or 1: " + value);
            o.winUsbDriverInstalled = value == "1";
        } else if (key == "held") {
            if (value != "0" && value != "1") throw std::invalid_argument("held is 0 or 1: " + value);
            description.held = value == "1";
        } else {
            throw std::invalid_argument("unknown key " + key);
        }
    }
    // raw with an empty value reaches here with an empty path and is refused.
    if (description.raw && description.rawPath.empty()) throw std::invalid_argument("raw needs a path");
    if (sawGuid && !description.raw) throw std::invalid_argument("guid belongs to a raw interface");
    return description;
}

// The library lists a box only when its interface path has at most this
// many characters (its device node holds the path with a terminating zero in
// 240 bytes); a longer one is never listed.
constexpr std::size_t kLongestListedPath = 239;

// A box that the program would never reach is refused: one whose interface
// path is too long to be listed, or one whose instance another box has
// already. Device paths match without regard to case, so "A" and "a" name
// one device: the second would be opened as the first.
void checkReachable(const std::string& instance, const std::vector<BoxDescription>& earlier) {
    // The longer of the two paths decides, since the box can appear on either interface. Example:
    // a 50-character instance whose longer path has 250 characters is 11 over the limit, so the
    // message allows at most 39 characters.
    const std::size_t path = std::max(boxPath(instance).size(), kernelDriverPath(instance).size());
    if (path > kLongestListedPath) {
        const std::size_t longest = instance.size() - (path - kLongestListedPath);
        throw std::invalid_argument("instance of " + std::to_string(instance.size()) +
                                    " characters: its interface path would have " + std::to_string(path) +
                                    " characters, and a box is listed only with at most " +
                                    std::to_string(kLongestListedPath) + "; an instance has at most " +
                                    std::to_string(longest) + " characters");
    }
    // Counts only the earlier non-raw descriptions, so the message numbers boxes from 1 in the
    // order the list gives them, leaving raw interfaces out.
    std::size_t box = 0;
    for (const BoxDescription& other : earlier) {
        if (other.raw) continue;
        ++box;
        if (strcasecmp(other.options.instance.c_str(), instance.c_str()) != 0) continue;
        const std::string taken = "instance " + instance + " is already that of box " + std::to_string(box);
        throw std::invalid_argument(
            (other.options.instance == instance ? taken
                                                : taken + " (" + other.options.instance +
                                                      "): case does not tell instances apart") +
            "; each box needs an instance of its own");
    }
}

// booted is set once parsing has succeeded, even when the list is empty, so the environment is
// parsed successfully at most once.
struct Registry {
    std::mutex mutex;
    bool booted = false;
    std::vector<std::shared_ptr<Box>> boxes;
};

// Kept for the whole life of the process and never destroyed, so that boxes
// stay plugged through the process's own exit.
Registry& registry() {
    static Registry* const instance = new Registry;
    return *instance;
}

// A list is held to what a bus can carry (each box costs some hundreds of
// kilobytes), and a line to far more than a description with every key.
constexpr std::size_t kMostDescriptions = 127;
constexpr std::size_t kLongestLine = 4096;

// Boxes and raw interfaces both count toward the limit, so the 128th description throws before it
// is stored.
void keepDescription(std::vector<std::string>& lines, std::string line) {
    if (lines.size() == kMostDescriptions)
        throw std::invalid_argument("PEXAVO_SIM_BOXES: more than " + std::to_string(kMostDescriptions) +
                                    " boxes and interfaces");
    lines.push_back(std::move(line));
}

// The lines of a box list file. Opened without blocking, and read only when it
// is a regular file: a FIFO or a device at the name neither stalls the
// process nor fills its memory.
std::vector<std::string> readBoxList(const std::string& file) {
    // Every failure is reported as invalid_argument, with the errno text when the system call
    // fails.
    const int fd = ::open(file.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw std::invalid_argument("cannot read box list " + file + ": " + std::strerror(errno));
    // Closes the descriptor on every way out, including the throws below.
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat info {};
    if (::fstat(fd, &info) != 0 || !S_ISREG(info.st_mode))
        throw std::invalid_argument("cannot read box list " + file + ": not a regular file");

    std::vector<std::string> lines;
    std::string line;
    // Counts every line of the file, blank and comment lines included, so the number in an error
    // matches the line in the file.
    std::size_t number = 1;
    // Also runs for '#' lines and blank lines, which are dropped after trimming but still advance
    // the line number.
    auto endLine = [&] {
        line = trim(line);
        if (!line.empty() && line[0] != '#') keepDescription(lines, std::move(line));
        line.clear();
        ++number;
    };
    char buffer[4096];
    for (;;) {
        const ssize_t got = ::read(fd, buffer, sizeof buffer);
        // A read cut short by a signal is simply repeated.
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) throw std::invalid_argument("cannot read box list " + file + ": " + std::strerror(errno));
        if (got == 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            if (buffer[i] == '\n') {
                endLine();
                continue;
            }
            // The length is checked before each character is added, so a line of exactly 4096
            // characters passes and the 4097th character throws. A CR is counted here and removed
            // only when the line is trimmed.
            if (line.size() == kLongestLine)
                throw std::invalid_argument("box list " + file + ": line " + std::to_string(number) +
                                            " is longer than " + std::to_string(kLongestLine) + " characters");
            line.push_back(buffer[i]);
        }
    }
    // Keeps a last line that has no newline after it; after a final newline this line is empty and
    // is dropped.
    endLine();
    return lines;
}

}  // namespace

// '@' is recognised only after the whole value is trimmed. Default instances number only non-raw
// boxes, so raw lines do not take a number. Errors from parsing a description or checking
// reachability get the variable name and the offending line added; errors from reading the list
// file keep their own messages.
std::vector<BoxDescription> parseBoxDescriptions(const std::string& value) {
    std::vector<std::string> lines;
    const std::string text = trim(value);
    if (!text.empty() && text[0] == '@') {
        lines = readBoxList(text.substr(1));
    } else {
        for (const std::string& part : split(text, ';'))
            if (!trim(part).empty()) keepDescription(lines, trim(part));
    }
    std::vector<BoxDescription> descriptions;
    std::size_t boxes = 0;
    for (const std::string& line : lines) {
        try {
            BoxDescription description = parseDescription(line, boxes + 1);
            if (!description.raw) {
                checkReachable(description.options.instance, descriptions);
                ++boxes;
            }
            descriptions.push_back(std::move(description));
        } catch (const std::invalid_argument& e) {
            throw std::invalid_argument("PEXAVO_SIM_BOXES: " + std::string(e.what()) + " in \"" + line + "\"");
        }
    }
    return descriptions;
}

// An unset variable counts as empty and gives no boxes. If parsing throws, booted stays false and
// the next call parses again. Raw interfaces are plugged but not kept in the list that is
// returned.
std::vector<std::shared_ptr<Box>> bootFromEnvironment() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    if (r.booted) return r.boxes;
    const char* value = std::getenv("PEXAVO_SIM_BOXES");
    const std::vector<BoxDescription> descriptions = parseBoxDescriptions(value ? value : "");
    r.booted = true;
    for (const BoxDescription& description : descriptions) {
        if (description.raw) {
            plugRawInterface(description.rawPath, description.rawGuid);
            continue;
        }
        auto box = Box::create(description.options);
        // Set before plug, so the very first open of the device already fails as busy.
        if (description.held) box->setHeldElsewhere(true);
        box->plug();
        r.boxes.push_back(std::move(box));
    }
    return r.boxes;
}

// Returns a copy of the list; it is empty until bootFromEnvironment has run, and this call never
// reads the environment.
std::vector<std::shared_ptr<Box>> bootedBoxes() {
    Registry& r = registry();
    std::lock_guard<std::mutex> lock(r.mutex);
    return r.boxes;
}

}  // namespace sim
