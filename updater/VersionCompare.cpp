/*
 * Shows the box's firmware and boot-loader versions on the form and decides whether an update is
 * offered. The version labels are filled first, and the comparison runs only when both configured
 * texts are usable. BoxIsOlder parses the configured texts into bytes and runs the lower-byte
 * scan.
 */
#include "VersionCompare.h"

#include "QxUpdateFW.h"
#include "Versions.h"

bool BoxIsOlder(const BoxVersionRecord& box, const std::string& firmware, const std::string& bootloader) {
    // For example, box firmware 1E 95 41 00 against configured "1E954200" is lower at byte 2 (41
    // below 42), so the box counts as older.
    return ScanLowerBytes(box.fw_version, box.bl_version, ParseConfiguredVersion(firmware),
                          ParseConfiguredVersion(bootloader))
        .Older();
}

CompareOutcome ShowAndCompareVersions(TUpdateFW* form, const BoxVersionRecord& box, const std::string& bl_prefix) {
    form->lab_current_fw_version->SetCaption("Current FW Version:  " + FormatVersionText(box.fw_version));
    form->lab_current_bl_version->SetCaption(bl_prefix + FormatVersionText(box.bl_version));
    if (!ConfiguredVersionsUsable(form->new_firmware_version, form->new_bootloader_version))
        return CompareOutcome::NotCompared;
    // This caption is set before comparing and is replaced below when the box is older.
    form->lab_process->SetCaption("Pexavo Version is Latest");
    if (!BoxIsOlder(box, form->new_firmware_version, form->new_bootloader_version)) return CompareOutcome::Latest;
    form->lab_process->SetCaption("Update New Version");
    // During an update the button stays disabled, so no second update can start.
    if (!form->UpdateRunning()) form->btn_update_fw->SetEnabled(true);
    return CompareOutcome::Older;
}
