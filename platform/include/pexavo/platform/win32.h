// The kernel, loader and SetupAPI calls that the library and the updater make,
// offered by our own platform layer on Linux. Only the calls the system uses are
// here, with the names, arguments and results the callers rely on.
#pragma once

#include <cstddef>
#include <cstdint>

#if defined(__i386__)
#define WINAPI __attribute__((stdcall))
#else
#define WINAPI
#endif

#include "pexavo/platform/export.h"

using BOOL = int;
using BYTE = std::uint8_t;
using UCHAR = std::uint8_t;
using USHORT = std::uint16_t;
using WORD = std::uint16_t;
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using PULONG = ULONG*;
using LONG = std::int32_t;
using UINT = unsigned int;
using ULONG_PTR = std::uintptr_t;
using CHAR = char;
using WCHAR = wchar_t;
using LPSTR = char*;
using LPCSTR = const char*;
using PCSTR = const char*;
using LPCWSTR = const wchar_t*;
using LPVOID = void*;
using PVOID = void*;
using HANDLE = void*;
using HMODULE = void*;
using HINSTANCE = void*;
using HWND = void*;
using HDEVINFO = void*;
using FARPROC = void (*)();

#define TRUE 1
#define FALSE 0
#define INVALID_HANDLE_VALUE (reinterpret_cast<HANDLE>(static_cast<std::intptr_t>(-1)))
#define INFINITE 0xFFFFFFFFu

// Wait results.
#define WAIT_OBJECT_0 0x00000000u
#define WAIT_ABANDONED 0x00000080u
#define WAIT_TIMEOUT 0x00000102u
#define WAIT_FAILED 0xFFFFFFFFu

// Error codes reported by GetLastError.
#define ERROR_SUCCESS 0u
#define ERROR_FILE_NOT_FOUND 2u
#define ERROR_ACCESS_DENIED 5u
#define ERROR_INVALID_HANDLE 6u
#define ERROR_NOT_ENOUGH_MEMORY 8u
#define ERROR_GEN_FAILURE 31u
#define ERROR_SHARING_VIOLATION 32u
#define ERROR_NOT_SUPPORTED 50u
#define ERROR_INVALID_PARAMETER 87u
#define ERROR_SEM_TIMEOUT 121u
#define ERROR_INSUFFICIENT_BUFFER 122u
#define ERROR_BUSY 170u
#define ERROR_MOD_NOT_FOUND 126u
#define ERROR_PROC_NOT_FOUND 127u
#define ERROR_NO_MORE_ITEMS 259u
#define ERROR_DEVICE_NOT_CONNECTED 1167u
#define ERROR_INVALID_WINDOW_HANDLE 1400u
#define ERROR_NOT_ENOUGH_QUOTA 1816u

// Process error mode.
#define SEM_FAILCRITICALERRORS 0x0001u
#define SEM_NOOPENFILEERRORBOX 0x8000u

// CreateFileA.
#define GENERIC_READ 0x80000000u
#define GENERIC_WRITE 0x40000000u
#define FILE_SHARE_READ 0x00000001u
#define FILE_SHARE_WRITE 0x00000002u
#define OPEN_EXISTING 3u
#define FILE_ATTRIBUTE_NORMAL 0x00000080u
#define FILE_FLAG_OVERLAPPED 0x40000000u

// SetupAPI.
#define DIGCF_PRESENT 0x00000002u
#define DIGCF_DEVICEINTERFACE 0x00000010u

struct GUID {
    std::uint32_t Data1;
    std::uint16_t Data2;
    std::uint16_t Data3;
    std::uint8_t Data4[8];
};

inline bool operator==(const GUID& a, const GUID& b) {
    if (a.Data1 != b.Data1 || a.Data2 != b.Data2 || a.Data3 != b.Data3) return false;
    for (int i = 0; i < 8; ++i)
        if (a.Data4[i] != b.Data4[i]) return false;
    return true;
}

struct SECURITY_ATTRIBUTES;
using LPSECURITY_ATTRIBUTES = SECURITY_ATTRIBUTES*;
struct OVERLAPPED;
using LPOVERLAPPED = OVERLAPPED*;

using LPTHREAD_START_ROUTINE = DWORD(WINAPI*)(LPVOID);

struct SP_DEVICE_INTERFACE_DATA {
    DWORD cbSize;
    GUID InterfaceClassGuid;
    DWORD Flags;
    ULONG_PTR Reserved;
};
using PSP_DEVICE_INTERFACE_DATA = SP_DEVICE_INTERFACE_DATA*;

// Packed like the 32-bit original, so the fixed part is 5 bytes: the size
// field and the first character of the path.
#pragma pack(push, 1)
struct SP_DEVICE_INTERFACE_DETAIL_DATA_A {
    DWORD cbSize;
    CHAR DevicePath[1];
};
#pragma pack(pop)
using PSP_DEVICE_INTERFACE_DETAIL_DATA_A = SP_DEVICE_INTERFACE_DETAIL_DATA_A*;
static_assert(sizeof(SP_DEVICE_INTERFACE_DETAIL_DATA_A) == 5);

struct SP_DEVINFO_DATA {
    DWORD cbSize;
    GUID ClassGuid;
    DWORD DevInst;
    ULONG_PTR Reserved;
};
using PSP_DEVINFO_DATA = SP_DEVINFO_DATA*;

// Errors and process state.
PEXAVO_PLATFORM_API DWORD WINAPI GetLastError();
PEXAVO_PLATFORM_API void WINAPI SetLastError(DWORD code);
PEXAVO_PLATFORM_API UINT WINAPI SetErrorMode(UINT mode);

// Library loading by name. "NAME.DLL" resolves to the shared object
// "libname.so" in the folder of the module that asks for it.
PEXAVO_PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR name);
PEXAVO_PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name);
PEXAVO_PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE module);

// Mutexes (process-private, recursive, taken over when their owner died),
// threads and waits. Every wait and sleep runs under the time scale.
PEXAVO_PLATFORM_API HANDLE WINAPI CreateMutexA(LPSECURITY_ATTRIBUTES attributes, BOOL initial_owner,
                                               LPCSTR name);
PEXAVO_PLATFORM_API BOOL WINAPI ReleaseMutex(HANDLE mutex);
PEXAVO_PLATFORM_API DWORD WINAPI WaitForSingleObject(HANDLE object, DWORD milliseconds);
PEXAVO_PLATFORM_API HANDLE WINAPI CreateThread(LPSECURITY_ATTRIBUTES attributes, std::size_t stack_size,
                                               LPTHREAD_START_ROUTINE start, LPVOID parameter,
                                               DWORD creation_flags, DWORD* thread_id);
PEXAVO_PLATFORM_API DWORD WINAPI GetCurrentThreadId();
PEXAVO_PLATFORM_API void WINAPI Sleep(DWORD milliseconds);
PEXAVO_PLATFORM_API BOOL WINAPI CloseHandle(HANDLE object);

namespace platform {

// A client's callback with one 32-bit argument, as the device library calls them.
using ClientCallback = void(WINAPI*)(std::uint32_t argument);

// Calls `callback(argument)` for a library that the callback may unload (a
// callback may unload the library that calls it). When the library says, while
// it is unloaded on this thread during the call, that it is gone
// (leaveAfterClientCall), the thread does not return into it: a thread of
// CreateThread ends as if its start routine had returned 0.
PEXAVO_PLATFORM_CXX void callClient(ClientCallback callback, std::uint32_t argument);
// True when the calling thread is inside callClient: it will then leave when
// the call returns. False, and nothing changes, otherwise.
PEXAVO_PLATFORM_CXX bool leaveAfterClientCall();

}  // namespace platform

// Device interfaces opened by path.
PEXAVO_PLATFORM_API HANDLE WINAPI CreateFileA(LPCSTR path, DWORD access, DWORD share_mode,
                                              LPSECURITY_ATTRIBUTES attributes, DWORD disposition,
                                              DWORD flags_and_attributes, HANDLE template_file);

// SetupAPI.
PEXAVO_PLATFORM_API HDEVINFO WINAPI SetupDiGetClassDevsA(const GUID* class_guid, PCSTR enumerator,
                                                         HWND parent, DWORD flags);
PEXAVO_PLATFORM_API BOOL WINAPI SetupDiEnumDeviceInterfaces(HDEVINFO set, PSP_DEVINFO_DATA device_info,
                                                            const GUID* interface_guid, DWORD member_index,
                                                            PSP_DEVICE_INTERFACE_DATA interface_data);
PEXAVO_PLATFORM_API BOOL WINAPI SetupDiGetDeviceInterfaceDetailA(
    HDEVINFO set, PSP_DEVICE_INTERFACE_DATA interface_data, PSP_DEVICE_INTERFACE_DETAIL_DATA_A detail,
    DWORD detail_size, DWORD* required_size, PSP_DEVINFO_DATA device_info);
PEXAVO_PLATFORM_API BOOL WINAPI SetupDiEnumDeviceInfo(HDEVINFO set, DWORD member_index,
                                                      PSP_DEVINFO_DATA device_info);
PEXAVO_PLATFORM_API BOOL WINAPI SetupDiDestroyDeviceInfoList(HDEVINFO set);

// ---- Named shared memory, OS version and window services (the updater) ----

#define ERROR_ALREADY_EXISTS 183u
#define PAGE_READWRITE 0x04u
#define FILE_MAP_ALL_ACCESS 0x000F001Fu
#define DIGCF_PROFILE 0x00000008u
#define WM_SYSCOMMAND 0x0112u
#define SC_RESTORE 0xF120u

using WPARAM = std::uintptr_t;
using LPARAM = std::intptr_t;

// Named objects live in the namespace of the user's session: the environment
// variable PEXAVO_SESSION names it (default: the user id), so that programs
// started in one session, and only those, see each other's objects.
// A mapping backed by the paging file (file INVALID_HANDLE_VALUE); it exists
// while any process holds a handle to it. GetLastError gives
// ERROR_ALREADY_EXISTS when it existed before.
PEXAVO_PLATFORM_API HANDLE WINAPI CreateFileMappingA(HANDLE file, LPSECURITY_ATTRIBUTES attributes, DWORD protect,
                                                     DWORD size_high, DWORD size_low, LPCSTR name);
PEXAVO_PLATFORM_API LPVOID WINAPI MapViewOfFile(HANDLE mapping, DWORD access, DWORD offset_high, DWORD offset_low,
                                                std::size_t bytes);
PEXAVO_PLATFORM_API BOOL WINAPI UnmapViewOfFile(LPVOID view);

struct OSVERSIONINFOEXA {
    DWORD dwOSVersionInfoSize;
    DWORD dwMajorVersion;
    DWORD dwMinorVersion;
    DWORD dwBuildNumber;
    DWORD dwPlatformId;
    CHAR szCSDVersion[128];
    WORD wServicePackMajor;
    WORD wServicePackMinor;
    WORD wSuiteMask;
    BYTE wProductType;
    BYTE wReserved;
};
static_assert(sizeof(OSVERSIONINFOEXA) == 156);
// Reports what the platform reports to a program without a compatibility
// manifest: 6.2, build 9200. PEXAVO_OS_VERSION ("major.minor.build[ service
// pack text]", or "fail") sets another answer.
PEXAVO_PLATFORM_API BOOL WINAPI GetVersionExA(OSVERSIONINFOEXA* info);

// Windows of any process of the session, by handle.
PEXAVO_PLATFORM_API BOOL WINAPI IsWindowVisible(HWND window);
PEXAVO_PLATFORM_API BOOL WINAPI PostMessageA(HWND window, UINT message, WPARAM wparam, LPARAM lparam);
PEXAVO_PLATFORM_API BOOL WINAPI SetForegroundWindow(HWND window);
PEXAVO_PLATFORM_API BOOL WINAPI BringWindowToTop(HWND window);
