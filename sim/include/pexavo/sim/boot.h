// Boxes for a whole process, described in the environment: a process that
// links the simulator, or any program started through pexavo-sim-run (which
// preloads it), finds them on its bus.
//
// PEXAVO_SIM_BOXES holds either box descriptions separated by ';', or '@' and the
// path of a file with one description per line (blank lines and lines starting with
// '#' are skipped). The file must be a regular file, its lines at most 4096
// characters; a list holds at most 127 descriptions. A description is a
// ','-separated list of key=value pairs:
//
//   instance=TEXT        device instance (default "6&1a2b3c4d&0&N", N = 1, 2, ...
//                        the box's position among the descriptions); each box
//                        has its own, whatever the case of its letters, and
//                        its interface path (boxPath) at most 239 characters,
//                        as the library lists no box with a longer one
//   mode=firmware|bootloader
//   fw=8 hex digits|none firmware version in flash, or no firmware at all
//   bl=8 hex digits      boot-loader version in flash
//   fwdriver=winusb|kernel, bldriver=winusb|kernel
//                        which interface the firmware / boot-loader code uses
//   id=6 hex digits      device ID
//   mcusn=22, boxsn=16, extsn=32 hex digits
//   vcc1=, vcc3=, vcc5=  rails in millivolts (decimal)
//   leave=, offbus=      restart timing in milliseconds (decimal)
//   held=0|1             another process holds the box open
//   winusbdriver=0|1     whether the WinUSB driver is installed for the box
//                        (default 1)
//
// A description "raw=PATH" (optionally with guid=box|kernel) plugs an interface that
// is not a working box. Example:
//
//   PEXAVO_SIM_BOXES='instance=A,fw=01020304,bl=01000000;instance=B,mode=bootloader'
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "pexavo/sim/api.h"
#include "pexavo/sim/box.h"

namespace sim {

struct BoxDescription {
    Box::Options options;
    bool held = false;
    // A raw interface instead of a box.
    bool raw = false;
    std::string rawPath;
    GUID rawGuid = BoxInterfaceGuid;
};

// Parses the value of PEXAVO_SIM_BOXES (the '@file' form included); throws
// std::invalid_argument naming the bad description or key.
PEXAVO_SIM_API std::vector<BoxDescription> parseBoxDescriptions(const std::string& value);

// Plugs the boxes of PEXAVO_SIM_BOXES, once per process: later calls plug
// nothing more. The boxes live until the process ends. Returns them in description
// order. Throws std::invalid_argument on a bad description.
PEXAVO_SIM_API std::vector<std::shared_ptr<Box>> bootFromEnvironment();
// The boxes booted so far.
PEXAVO_SIM_API std::vector<std::shared_ptr<Box>> bootedBoxes();

}  // namespace sim
