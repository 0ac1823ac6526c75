// Kernel objects behind HANDLE values. Every handle the layer gives out is
// registered, so a stale or foreign handle is refused instead of followed.
#pragma once

#include <memory>

#include "pexavo/platform/win32.h"

namespace platform::detail {

class KernelObject {
public:
    // What the waits and ReleaseMutex tell apart without a dynamic cast.
    enum class Kind : unsigned char { Other, Mutex, Thread };

    KernelObject() = default;
    explicit KernelObject(Kind kind) : kind_(kind) {}
    virtual ~KernelObject() = default;
    // Called by CloseHandle before the object is destroyed.
    virtual void close() {}
    Kind kind() const { return kind_; }

private:
    Kind kind_ = Kind::Other;
};

HANDLE registerObject(std::shared_ptr<KernelObject> object);
// The object behind a live handle, or null.
std::shared_ptr<KernelObject> lookupObject(HANDLE handle);
template <class T>
std::shared_ptr<T> lookup(HANDLE handle) {
    return std::dynamic_pointer_cast<T>(lookupObject(handle));
}
// Removes the handle from the registry; returns its object, or null.
std::shared_ptr<KernelObject> unregisterObject(HANDLE handle);

}  // namespace platform::detail
