// The simulator in one include.
#pragma once

#include "pexavo/sim/boot.h"
#include "pexavo/sim/box.h"
#include "pexavo/sim/flash.h"
#include "pexavo/sim/targets.h"
