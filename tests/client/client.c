/* A first client of pexavowin: waits for a box, then prints the library's
 * version and the firmware and boot-loader versions of box 1.
 *
 *   cc -o client client.c $(pkg-config --cflags --libs pexavowin)
 *   pexavo-sim-run --boxes 'instance=A,fw=01020304,bl=01000000' ./client
 *
 * Usage: client [seconds], how long to wait for a box (default 10). */
#include <errno.h>
#include <pexavowin.h>
#include <semaphore.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

static sem_t box_arrived;

/* Runs on the library's monitor thread while the monitor's pass holds the
 * library's lock: it may call the exports itself, but must not wait for
 * another thread that uses the library. */
static void PEXAVOWIN_CALL on_arrival(uint32_t count) {
    (void)count; /* the new number of boxes, in the low 16 bits */
    sem_post(&box_arrived);
}

int main(int argc, char** argv) {
    const int seconds = argc > 1 ? atoi(argv[1]) : 10;
    uint32_t library[6] = {0};
    WUGetDllVersion(library);
    printf("pexavowin %u.%u.%u.%u\n", (unsigned)library[0], (unsigned)library[1], (unsigned)library[2],
           (unsigned)library[3]);

    /* The list of boxes stays empty until the monitor's first pass has ended,
     * 100 ms or more after this call: wait for the first arrival (or poll
     * WUGetDeviceCount). */
    sem_init(&box_arrived, 0, 0);
    WUInitDeviceFN(on_arrival, NULL);
    struct timespec limit;
    clock_gettime(CLOCK_REALTIME, &limit);
    limit.tv_sec += seconds;
    int waited;
    while ((waited = sem_timedwait(&box_arrived, &limit)) != 0 && errno == EINTR) {
    }
    if (waited != 0) {
        puts("no box");
        return 1;
    }

    uint8_t mcu_device_id[3], mcu_sn[11], fw[4], bl[4];
    const int32_t result = WUGeneral_GetVersion(mcu_device_id, mcu_sn, fw, bl, 1);
    if (result != PEXAVOWIN_OK) {
        printf("box 1: result %d\n", (int)result);
        return 1;
    }
    /* A version is 4 bytes in the order the box sends them, written first
     * byte first: 01 02 03 04 reads "01020304". */
    printf("box 1: firmware %02X%02X%02X%02X, boot-loader %02X%02X%02X%02X\n", fw[0], fw[1], fw[2], fw[3], bl[0],
           bl[1], bl[2], bl[3]);
    /* No WUOfflineDevice needed: the library releases the boxes when the
     * process ends. */
    return 0;
}
