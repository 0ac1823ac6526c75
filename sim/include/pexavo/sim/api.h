// Symbol visibility of the simulator library: everything is hidden unless it
// is marked as part of the simulator's interface.
#pragma once

#define PEXAVO_SIM_API __attribute__((visibility("default")))
