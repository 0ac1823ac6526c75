/* Binds the installed library by name, reads its version, and counts the
   boxes: as many as the first argument says (default none), which the
   library's monitor may take a few seconds to list. */
#include <pexavowin.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

int main(int argc, char** argv) {
    const int32_t expected = argc > 1 ? (int32_t)atoi(argv[1]) : 0;
    const struct timespec pause = {0, 50 * 1000 * 1000};
    uint32_t version[6] = {0};
    int32_t count = -1;
    if (WUGetDllVersion(version) != 0 || WUInitDevice() != 0 || WUGetDeviceCount(&count) != 0) return 1;
    for (int tries = 0; count != expected && tries < 400; ++tries) {
        nanosleep(&pause, NULL);
        if (WUGetDeviceCount(&count) != 0) return 1;
    }
    printf("%u.%u.%u.%u %d\n", version[0], version[1], version[2], version[3], count);
    return version[0] == 1 && version[1] == 0 && version[2] == 5 && version[3] == 1 && count == expected ? 0 : 1;
}
