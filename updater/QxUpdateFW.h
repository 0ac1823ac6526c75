// The updater's main window and the shared state every worker works on.
#pragma once

#include <chrono>

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "pexavo/forms.h"
#include "pexavo/platform/win32.h"

struct BoxVersionRecord;

class UpdateFWThread;

constexpr std::size_t ImageSize = 65536;

class TUpdateFW : public vcl::TForm {
public:
    explicit TUpdateFW(vcl::TApplication* owner);
    // Waits, running the message loop, until every worker has ended.
    ~TUpdateFW() override;
    // Runs the message loop until every worker has ended, at most `limit`;
    // false when one still runs then (it waits on a box that does not answer).
    bool AwaitWorkers(std::chrono::milliseconds limit);

    // Controls, in their order of declaration.
    vcl::TLabel* lab_firmware_version;
    vcl::TLabel* lab_bootloader_version;
    vcl::TProgressBar* ProgressBar1;
    vcl::TLabel* lab_process;
    vcl::TCnButton* btn_update_fw;
    vcl::TLabel* lab_current_fw_version;
    vcl::TLabel* lab_current_bl_version;
    vcl::TCnTimer* CnTimerDriverCheck;
    vcl::TCnTimer* CnTimerBoxCount;
    vcl::TLabel* lab_sysinfo;
    vcl::TLabel* lab_notes;

    // Published handlers.
    void FormCreate(vcl::TObject* sender);
    void btn_update_fwClick(vcl::TObject* sender);
    void CnTimerDriverCheckTimer(vcl::TObject* sender);
    void CnTimerBoxCountTimer(vcl::TObject* sender);

    // Completion handlers of the workers.
    void UpdateThreadTerminated(vcl::TObject* sender);
    void CheckBoxThreadTerminated(vcl::TObject* sender);
    void BoxReadingThreadTerminated(vcl::TObject* sender);

    // Refuses to close while an update runs, and closes once it has ended.
    void FormCloseQuery(bool& can_close);
    bool close_when_updated = false;
    static constexpr const char* CloseDuringUpdateText =
        "The firmware is being written to the box.\r\nThe window closes when the update has ended.";

    void ShowWindowsVersion();
    std::int32_t LoadFirmwareImages();

    // Members, in their order of declaration.
    std::int32_t last_result = 0;
    std::int32_t kernel_device_index = 0;
    std::int32_t auto_update = 0;
    std::string firmware_path;
    std::string bootloader_path;
    std::int32_t winusb_device_index = 0;
    std::atomic<std::int32_t> driver_state{0};
    std::string new_bootloader_version;
    std::string new_firmware_version;
    std::vector<std::uint8_t> firmware_image;    // ImageSize bytes
    std::vector<std::uint8_t> bootloader_image;  // ImageSize bytes
    OSVERSIONINFOEXA os_version_info{};

    // Whether each image was filled from its file by the last load; an update
    // never writes an image that was not.
    bool firmware_loaded = false;
    bool bootloader_loaded = false;

    // An image file as it was when its load failed and its dialog was shown.
    // Every automatic offer of an update loads a failed image again; the same
    // failure of a file that has not changed since shows no second dialog.
    struct ImageFileStamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const ImageFileStamp&) const = default;
    };
    std::optional<ImageFileStamp> firmware_failure;
    std::optional<ImageFileStamp> bootloader_failure;

    // Worker threads alive now; the window stays until they have ended.
    std::atomic<int> live_workers{0};
    // Watcher workers whose completion handler has not run yet (user-interface
    // thread only): each of them still arms a timer. A worker stays alive a
    // little after its handler, so live_workers cannot tell this.
    int watchers_pending = 0;

    // The update worker while it exists: the writers that take the form hand
    // their progress to its SyncShowProgress through it.
    std::atomic<UpdateFWThread*> update_worker{nullptr};

    // The caption of the update button while no update runs, and while one does.
    static constexpr const char* UpdateCaption = "Update Firmware";
    static constexpr const char* LoadingCaption = "Loading Firmware";
    bool UpdateRunning() const;

    // Back to watching as the end of an update leaves the window: the
    // box-check timer while driver_state is not 0, else the box-count timer.
    void ArmWatchTimer();
};

// The program's main window.
extern TUpdateFW* UpdateFW;

// The running program's full path (vcl::ParamStr(0)); the settings file and
// the FW folder lie beside it. Tests set another one; an empty path restores
// the program's own.
std::string ProgramPath();
void SetProgramPath(const std::string& path);

// Routines beside the form that the update sequence calls.
std::int32_t CheckWinUsbBoxCount(TUpdateFW* form);
std::int32_t CheckKernelBoxCount(TUpdateFW* form);
// `read`, when given, gets the record the versions were read into, on success.
std::int32_t ShowKernelBoxVersions(TUpdateFW* form, BoxVersionRecord* read = nullptr);
std::int32_t ShowWinUsbBoxVersions(TUpdateFW* form);

// The flash writers. Beside their own result codes they refuse an image that
// was not loaded from its file, and the firmware writers fail when a block
// never verified in its 16 tries.
constexpr std::int32_t WriteBlockNotVerified = 6;
constexpr std::int32_t WriteImageNotLoaded = 7;
// The box back from the reset is not the one the update chose; nothing was erased.
constexpr std::int32_t WriteOtherBox = 8;
std::int32_t WriteFirmwareWinUsb(UpdateFWThread* worker, std::uint16_t device_index);
std::int32_t WriteFirmwareKernel(TUpdateFW* form);
std::int32_t WriteBootLoaderWinUsb(TUpdateFW* form);
std::int32_t WriteBootLoaderPage(TUpdateFW* form, std::uint16_t address, const std::uint8_t* page);

// A modal error dialog with one OK button at the form's left + 30, top + 80,
// shown on the user-interface thread (the caller waits until it is closed).
void ShowErrorDialog(TUpdateFW* form, const std::string& text);
// The same with a dialog type of the caller's.
void ShowDialogAtForm(TUpdateFW* form, vcl::TMsgDlgType type, const std::string& text);
// The start-up's error dialogs (library start, image files): one OK button,
// placed by the dialog itself, as they come before the window is shown.
void ShowStartDialog(const std::string& text);
