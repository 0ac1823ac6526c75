// Library loading by name. A Windows library name "NAME.DLL" stands for the
// shared object "libname.so" in the folder of the module that asks for it, as
// Windows looks in the program's own folder first.
#include <dlfcn.h>

#include <cwctype>
#include <string>

#include "pexavo/platform/win32.h"

namespace {

// Lowercases an ASCII name and drops a trailing ".dll", so L"Foo.DLL" gives "libfoo.so".
// Non-ASCII, '/' or '\\' gives an empty name, which keeps the result inside one folder, and so do
// an empty name, "." and "..".
std::string sharedObjectName(LPCWSTR name) {
    std::string narrow;
    for (const wchar_t* p = name; *p != L'\0'; ++p) {
        wchar_t c = *p;
        if (c > 0x7F || c == L'/' || c == L'\\') return {};
        narrow.push_back(static_cast<char>(std::towlower(static_cast<wint_t>(c))));
    }
    if (narrow.size() > 4 && narrow.compare(narrow.size() - 4, 4, ".dll") == 0) narrow.resize(narrow.size() - 4);
    if (narrow.empty() || narrow == "." || narrow == "..") return {};
    return "lib" + narrow + ".so";
}

// dladdr finds the loaded object that holds the address. The result is "." when its recorded file
// name has no slash, and empty when no object is found.
std::string folderOf(const void* address) {
    Dl_info info{};
    if (dladdr(address, &info) == 0 || info.dli_fname == nullptr) return {};
    std::string path = info.dli_fname;
    auto slash = path.rfind('/');
    return slash == std::string::npos ? std::string(".") : path.substr(0, slash);
}

}  // namespace

PEXAVO_PLATFORM_API HMODULE WINAPI LoadLibraryW(LPCWSTR name) {
    if (name == nullptr) {
        SetLastError(ERROR_INVALID_PARAMETER);
        return nullptr;
    }
    std::string file = sharedObjectName(name);
    // The return address lies in the caller, so the library is looked for beside the module that
    // called LoadLibraryW.
    std::string folder = folderOf(__builtin_return_address(0));
    if (file.empty() || folder.empty()) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    // RTLD_LOCAL keeps the library's symbols out of later global lookups, so GetProcAddress on
    // this handle is the way to reach them.
    void* module = dlopen((folder + "/" + file).c_str(), RTLD_NOW | RTLD_LOCAL);
    if (module == nullptr) {
        SetLastError(ERROR_MOD_NOT_FOUND);
        return nullptr;
    }
    return module;
}

PEXAVO_PLATFORM_API FARPROC WINAPI GetProcAddress(HMODULE module, LPCSTR name) {
    if (module == nullptr || name == nullptr) {
        SetLastError(ERROR_INVALID_HANDLE);
        return nullptr;
    }
    // Clears any pending dlerror state first; a symbol whose address is null still counts as not
    // found.
    dlerror();
    void* symbol = dlsym(module, name);
    if (symbol == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return nullptr;
    }
    return reinterpret_cast<FARPROC>(symbol);
}

PEXAVO_PLATFORM_API BOOL WINAPI FreeLibrary(HMODULE module) {
    // A null handle and a failing dlclose both give ERROR_INVALID_HANDLE.
    if (module == nullptr || dlclose(module) != 0) {
        SetLastError(ERROR_INVALID_HANDLE);
        return FALSE;
    }
    return TRUE;
}
