// The OS version query. Without a compatibility manifest the platform reports
// 6.2, build 9200, whatever it really is; PEXAVO_OS_VERSION sets another
// answer ("major.minor.build[ service pack text]"), or "fail" a failing query.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "pexavo/platform/win32.h"
#include "pexavo/platform/thread_end.h"

namespace {

// The second size dwOSVersionInfoSize may hold; the service-pack and product fields are written
// only for the full OSVERSIONINFOEXA size.
constexpr DWORD kBasicRecordSize = 148;  // the record without the service-pack numbers and product fields
constexpr DWORD kPlatformNt = 2;
constexpr BYTE kWorkstation = 1;
constexpr WORD kSingleUserTerminalServices = 0x0100;

// A default-built Answer is the 6.2.9200 reply, with no service-pack text, and it succeeds.
struct Answer {
    bool fails = false;
    DWORD major = 6, minor = 2, build = 9200;
    std::string service_pack;
};

// Reads decimal digits and moves text past them. It fails without a leading digit or above 32
// bits, e.g. "4294967296", and then leaves value as it was.
bool parseNumber(const char*& text, DWORD& value) {
    if (*text < '0' || *text > '9') return false;
    unsigned long long number = 0;
    while (*text >= '0' && *text <= '9') {
        number = number * 10 + static_cast<unsigned>(*text - '0');
        if (number > 0xFFFFFFFFull) return false;
        ++text;
    }
    value = static_cast<DWORD>(number);
    return true;
}

// A malformed setting such as "10.0" or "10.0.19041x" prints a warning and gives the default.
// "10.0.19041 Service Pack 1" gives 10, 0, 19041 and the text "Service Pack 1".
Answer answerFromEnvironment() {
    Answer answer;
    const char* text = std::getenv("PEXAVO_OS_VERSION");
    if (text == nullptr || *text == '\0') return answer;
    if (std::strcmp(text, "fail") == 0) {
        answer.fails = true;
        return answer;
    }
    Answer given;
    const char* p = text;
    // Each *p++ steps past the dot it checks; the && chain stops at the first mismatch.
    bool ok = parseNumber(p, given.major) && *p++ == '.' && parseNumber(p, given.minor) && *p++ == '.' &&
              parseNumber(p, given.build) && (*p == '\0' || *p == ' ');
    if (!ok) {
        std::fprintf(stderr, "PEXAVO_OS_VERSION=\"%s\" is not major.minor.build[ text]; reporting 6.2.9200\n", text);
        return answer;
    }
    // Everything after the first space is kept, further spaces included.
    if (*p == ' ') given.service_pack = p + 1;
    return given;
}

// "Service Pack 1" gives 1; other texts give 0.
WORD servicePackNumber(const std::string& text) {
    const std::string prefix = "Service Pack ";
    if (text.rfind(prefix, 0) != 0) return 0;
    const char* p = text.c_str() + prefix.size();
    DWORD value = 0;
    // Digits after the prefix must fit a WORD, or the result is 0. Trailing text is ignored, so
    // "Service Pack 2a" gives 2.
    if (!parseNumber(p, value) || value > 0xFFFF) return 0;
    return static_cast<WORD>(value);
}

}  // namespace

PEXAVO_PLATFORM_API PEXAVO_LETS_THREADS_END BOOL WINAPI GetVersionExA(OSVERSIONINFOEXA* info) {
    if (info == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return FALSE;
    }
    DWORD size = info->dwOSVersionInfoSize;
    if (size != sizeof(OSVERSIONINFOEXA) && size != kBasicRecordSize) {
        SetLastError(ERROR_INSUFFICIENT_BUFFER);
        return FALSE;
    }
    Answer answer;
    // Reading the setting can throw on allocation; such errors give the default answer. A forced
    // unwind has to be rethrown, since swallowing it aborts the process.
    try {
        answer = answerFromEnvironment();
    } catch (abi::__forced_unwind&) {
        throw;  // a cancellation or pthread_exit: the thread ends
    } catch (...) {
        answer = Answer{};
    }
    if (answer.fails) {
        SetLastError(ERROR_GEN_FAILURE);
        return FALSE;
    }
    info->dwMajorVersion = answer.major;
    info->dwMinorVersion = answer.minor;
    info->dwBuildNumber = answer.build;
    info->dwPlatformId = kPlatformNt;
    // Zeroing the buffer and copying at most its size minus one keeps szCSDVersion nul-terminated,
    // and longer text is cut.
    std::memset(info->szCSDVersion, 0, sizeof info->szCSDVersion);
    std::size_t length = answer.service_pack.size() < sizeof info->szCSDVersion - 1 ? answer.service_pack.size()
                                                                                     : sizeof info->szCSDVersion - 1;
    std::memcpy(info->szCSDVersion, answer.service_pack.data(), length);
    if (size == sizeof(OSVERSIONINFOEXA)) {
        info->wServicePackMajor = servicePackNumber(answer.service_pack);
        info->wServicePackMinor = 0;
        info->wSuiteMask = kSingleUserTerminalServices;
        info->wProductType = kWorkstation;
        info->wReserved = 0;
    }
    // Success also clears the last error.
    SetLastError(ERROR_SUCCESS);
    return TRUE;
}
