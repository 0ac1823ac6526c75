/* Binds the installed library by name and reads its version. */
#include <pexavowin.h>
#include <stdio.h>

int main(void) {
    uint32_t version[6] = {0};
    int32_t count = -1;
    if (WUGetDllVersion(version) != 0 || WUInitDevice() != 0 || WUGetDeviceCount(&count) != 0) return 1;
    printf("%u.%u.%u.%u %d\n", version[0], version[1], version[2], version[3], count);
    return version[0] == 1 && version[1] == 0 && version[2] == 5 && version[3] == 1 && count == 0 ? 0 : 1;
}
