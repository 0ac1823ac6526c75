"""A Python client that forks with multiprocessing while its own threads keep
the library busy on four boxes; each child counts the boxes and ends. No child
may hang. Arguments: the library's path. Status 0 when every child ended well."""
import ctypes
import multiprocessing
import sys
import threading
import time

BOXES = 4
CHILDREN = 100
CHILD_DEADLINE = 30  # seconds; a child still running then hangs

library = ctypes.CDLL(sys.argv[1])
Bytes = ctypes.POINTER(ctypes.c_uint8)
library.WUGeneral_GetVersion.argtypes = [Bytes, Bytes, Bytes, Bytes, ctypes.c_uint16]


def listed():
    count = ctypes.c_int32(-1)
    library.WUGetDeviceCount(ctypes.byref(count))
    return count.value


def child():
    sys.exit(0 if listed() == BOXES else 1)


def client(index, stop):
    buffers = [(ctypes.c_uint8 * size)() for size in (3, 11, 4, 4)]
    while not stop.is_set():
        library.WUGeneral_GetVersion(*buffers, index)


def main():
    library.WUInitDevice()
    deadline = time.monotonic() + 60
    while listed() != BOXES:
        if time.monotonic() > deadline:
            print(f"{listed()} boxes listed, not {BOXES}")
            return 2
        time.sleep(0.01)
    stop = threading.Event()
    clients = [threading.Thread(target=client, args=(index, stop)) for index in range(1, BOXES + 1)]
    for thread in clients:
        thread.start()
    # The start method that Linux has long used by default.
    context = multiprocessing.get_context("fork")
    hung = failed = 0
    for _ in range(CHILDREN):
        process = context.Process(target=child)
        process.start()
        process.join(CHILD_DEADLINE)
        if process.is_alive():
            process.kill()
            process.join()
            hung += 1
        elif process.exitcode != 0:
            failed += 1
    stop.set()
    for thread in clients:
        thread.join()
    print(f"of {CHILDREN} children {hung} hung and {failed} failed")
    return 0 if hung == 0 and failed == 0 else 1


if __name__ == "__main__":
    sys.exit(main())
