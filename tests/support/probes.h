// Small readings of the process that several tests take.
#pragma once

#include <dirent.h>

#include "pexavowin.h"

namespace testing_support {

// The library's box count, -1 if the call did not write it.
inline int deviceCount() {
    int32_t count = -1;
    WUGetDeviceCount(&count);
    return count;
}

inline int threadCount() {
    int n = 0;
    if (DIR* dir = opendir("/proc/self/task")) {
        while (dirent* entry = readdir(dir))
            if (entry->d_name[0] != '.') ++n;
        closedir(dir);
    }
    return n;
}

}  // namespace testing_support
