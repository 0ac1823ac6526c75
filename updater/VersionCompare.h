// The display and compare both watchers run on the user-interface thread
// after a successful version read.
#pragma once

#include <string>

#include "BoxVersionRecord.h"

class TUpdateFW;

enum class CompareOutcome {
    NotCompared,  // configured versions not usable: only the versions were shown
    Latest,
    Older,        // the update is offered
};

// Shows the box's versions (the boot-loader label under `bl_prefix`) and, when
// the configured versions are usable, runs the lower-byte scan: "Pexavo Version
// is Latest", or "Update New Version" with the button enabled unless an update
// runs. Never disables the button. User-interface thread only.
CompareOutcome ShowAndCompareVersions(TUpdateFW* form, const BoxVersionRecord& box, const std::string& bl_prefix);

// The lower-byte scan: older as soon as one box byte is below the configured
// byte at its position, the firmware byte tested before the boot-loader byte.
bool BoxIsOlder(const BoxVersionRecord& box, const std::string& firmware, const std::string& bootloader);
