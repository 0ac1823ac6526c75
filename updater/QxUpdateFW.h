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

class WriterHost;

constexpr std::size_t ImageSize = 65536;

// `driver_state`: which libraries the watchers use.
enum DriverState : std::int32_t {
    DriverWinUsbOnly = 0,  // pexavowin alone
    DriverKernelBox = 1,   // pexavodrv reached a box: the re-read counts both libraries
    DriverBoxLost = 255,   // the next box-count tick returns to the box check
};

// LoadFirmwareImages.
enum ImagesLoadResult : std::int32_t {
    ImagesLoaded = 0,
    ImageFileMissing = 1,
    FirmwareFileBroken = 2,
    BootLoaderFileBroken = 3,
};

// The low 16 bits of a device-index member: what the libraries are passed.
inline std::uint16_t IndexOf(std::int32_t device_index) { return static_cast<std::uint16_t>(device_index & 0xFFFF); }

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
    std::atomic<std::int32_t> driver_state{DriverWinUsbOnly};
    std::string new_bootloader_version;
    std::string new_firmware_version;
    std::vector<std::uint8_t> firmware_image;    // ImageSize bytes
    std::vector<std::uint8_t> bootloader_image;  // ImageSize bytes
    OSVERSIONINFOEXA os_version_info{};

    // Whether each image was filled from its file by the last load; an update
    // never writes an image that was not.
    bool firmware_loaded = false;
    bool bootloader_loaded = false;

    // Which file a path names and its size and times: any write, rename or
    // replacement of the file changes at least one of them.
    struct FileStamp {
        bool exists = false;
        std::uint64_t device = 0, inode = 0, size = 0;
        std::int64_t modified_ns = 0, changed_ns = 0;
        bool operator==(const FileStamp&) const = default;
    };
    static FileStamp StampOf(const std::string& path);

    // An image file as it was when its load failed and its dialog was shown.
    // Every automatic offer of an update loads a failed image again; the same
    // failure of a file that has not changed since shows no second dialog.
    std::optional<FileStamp> firmware_failure;
    std::optional<FileStamp> bootloader_failure;

    // The settings file and the images as the window last took them in: the
    // settings when read, each image file when a load began.
    std::string settings_path;
    FileStamp settings_stamp;
    FileStamp firmware_stamp;
    FileStamp bootloader_stamp;
    // Reads the settings (caption, versions and their labels, automatic
    // update, image paths) from the open file.
    void ReadSettings(const vcl::TIniFile& settings);

    // An update wrote the box, which then reported other versions than the
    // settings name: written again it would end the same way, for ever. Holds
    // the instance of that box (empty: not known, any box). The automatic
    // update does not start for it until the settings file or an image file
    // changes, another box takes its place, or the user clicks the button.
    std::optional<std::string> unmatched_box;
    // Whether the automatic update is held now. A change of the files (or
    // another box) ends the hold: the changed files are read again and the
    // offer is withdrawn until a watcher makes it against them, so nothing
    // starts at this tick either.
    bool AutomaticUpdateHeld();

    // Worker threads alive now; the window stays until they have ended.
    std::atomic<int> live_workers{0};
    // Watcher workers whose completion handler has not run yet (user-interface
    // thread only): each of them still arms a timer. A worker stays alive a
    // little after its handler, so live_workers cannot tell this.
    int watchers_pending = 0;

    // The update worker while it exists, as the flash writers see it: the
    // writers that take the form show their progress through it.
    std::atomic<WriterHost*> update_worker{nullptr};

    // The caption of the update button while no update runs, and while one does.
    static constexpr const char* UpdateCaption = "Update Firmware";
    static constexpr const char* LoadingCaption = "Loading Firmware";
    // Whether an update runs: the button's caption tells it (user-interface thread).
    bool UpdateRunning() const;
    // Whether the firmware label shows the marker caption: the box was last
    // shown answering only in its boot-loader (user-interface thread).
    bool ShowsBootLoaderMarker() const;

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
// CheckWinUsbBoxCount: the WinUSB road follows one box; with none the kernel-driver road is taken.
enum WinUsbCountResult : std::int32_t { WinUsbSeveralBoxes = -1, WinUsbNoBox = 0, WinUsbOneBox = 1 };
std::int32_t CheckWinUsbBoxCount(TUpdateFW* form);
// CheckKernelBoxCount: only one box goes on.
enum KernelCountResult : std::int32_t { KernelOneBox = 0, KernelSeveralBoxes = 2, KernelNoBox = 3, KernelCountFailed = 4 };
std::int32_t CheckKernelBoxCount(TUpdateFW* form);
// ShowKernelBoxVersions and ShowWinUsbBoxVersions.
enum VersionsShownResult : std::int32_t { VersionsShown = 0, VersionsNotShown = 2 };
// `read`, when given, gets the record the versions were read into, on success.
std::int32_t ShowKernelBoxVersions(TUpdateFW* form, BoxVersionRecord* read = nullptr);
// `read` as above; `tell_failure` false leaves a failed read to the caller's own dialog.
std::int32_t ShowWinUsbBoxVersions(TUpdateFW* form, BoxVersionRecord* read = nullptr, bool tell_failure = true);

// A modal error dialog with one OK button at the form's left + 30, top + 80,
// shown on the user-interface thread (the caller waits until it is closed).
void ShowErrorDialog(TUpdateFW* form, const std::string& text);
// The same with a dialog type of the caller's.
void ShowDialogAtForm(TUpdateFW* form, vcl::TMsgDlgType type, const std::string& text);
// The start-up's error dialogs (library start, image files): one OK button,
// placed by the dialog itself, as they come before the window is shown.
void ShowStartDialog(const std::string& text);
