// The WinUSB types the device access library declares for its run-time
// binding. The stand-in shared object exports the 22 functions by these names.
#pragma once

#include "pexavo/platform/win32.h"

using WINUSB_INTERFACE_HANDLE = void*;
using PWINUSB_INTERFACE_HANDLE = WINUSB_INTERFACE_HANDLE*;

#pragma pack(push, 1)
// The setup packet of a control transfer, with each 16-bit field of the USB standard split into
// its low and high byte in little-endian order (a length of 0x0102 is LLength 0x02, HLength 0x01).
// Packing keeps the eight fields at their wire offsets, and WinUsb_ControlTransfer_t takes the
// packet by value.
struct _WINUSB_SETUP_PACKET {
    UCHAR RequestType;
    UCHAR Request;
    UCHAR LValue;
    UCHAR HValue;
    UCHAR LIndex;
    UCHAR HIndex;
    UCHAR LLength;
    UCHAR HLength;
};
#pragma pack(pop)
using WINUSB_SETUP_PACKET = _WINUSB_SETUP_PACKET;
using PWINUSB_SETUP_PACKET = _WINUSB_SETUP_PACKET*;
// Any padding would move a field off its wire offset; the build stops here if the struct is not
// exactly eight bytes.
static_assert(sizeof(_WINUSB_SETUP_PACKET) == 8);

// The enumerators take their values from their order: Control 0, Isochronous 1, Bulk 2, Interrupt
// 3. These are the transfer-type values of a USB endpoint descriptor's bmAttributes.
enum USBD_PIPE_TYPE { UsbdPipeTypeControl, UsbdPipeTypeIsochronous, UsbdPipeTypeBulk, UsbdPipeTypeInterrupt };

// This struct lies outside the packed region, so the compiler may pad it after PipeId and
// Interval. It is filled in by a query and is never read from descriptor bytes.
struct WINUSB_PIPE_INFORMATION {
    USBD_PIPE_TYPE PipeType;
    UCHAR PipeId;
    USHORT MaximumPacketSize;
    UCHAR Interval;
};
using PWINUSB_PIPE_INFORMATION = WINUSB_PIPE_INFORMATION*;

#pragma pack(push, 1)
// Nine one-byte fields in the order of the USB standard interface descriptor, so a pointer into
// raw configuration bytes can be read through it. bLength gives the byte count to the next
// descriptor.
struct USB_INTERFACE_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    UCHAR bInterfaceNumber;
    UCHAR bAlternateSetting;
    UCHAR bNumEndpoints;
    UCHAR bInterfaceClass;
    UCHAR bInterfaceSubClass;
    UCHAR bInterfaceProtocol;
    UCHAR iInterface;
};
// Packing puts wTotalLength at byte offset 2 and makes the struct nine bytes, as on the wire.
// wTotalLength counts the whole configuration, including the interface and endpoint descriptors
// that follow it.
struct USB_CONFIGURATION_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
    USHORT wTotalLength;
    UCHAR bNumInterfaces;
    UCHAR bConfigurationValue;
    UCHAR iConfiguration;
    UCHAR bmAttributes;
    UCHAR MaxPower;
};
// The two bytes that begin every descriptor. A walk reads bDescriptorType to tell what it found
// and steps bLength bytes to the next one; the parse signature below returns a pointer of this
// type.
struct USB_COMMON_DESCRIPTOR {
    UCHAR bLength;
    UCHAR bDescriptorType;
};
#pragma pack(pop)
using PUSB_INTERFACE_DESCRIPTOR = USB_INTERFACE_DESCRIPTOR*;
using PUSB_CONFIGURATION_DESCRIPTOR = USB_CONFIGURATION_DESCRIPTOR*;
using PUSB_COMMON_DESCRIPTOR = USB_COMMON_DESCRIPTOR*;
using PUCHAR = UCHAR*;

// Signatures of the 22 entry points, in binding order.
using WinUsb_Initialize_t = BOOL(WINAPI*)(HANDLE, PWINUSB_INTERFACE_HANDLE);
using WinUsb_Free_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE);
using WinUsb_GetAssociatedInterface_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, PWINUSB_INTERFACE_HANDLE);
using WinUsb_GetDescriptor_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, USHORT, PUCHAR, ULONG, PULONG);
using WinUsb_QueryInterfaceSettings_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, PUSB_INTERFACE_DESCRIPTOR);
using WinUsb_QueryDeviceInformation_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID);
using WinUsb_SetCurrentAlternateSetting_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR);
using WinUsb_GetCurrentAlternateSetting_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, PUCHAR);
using WinUsb_QueryPipe_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, UCHAR, PWINUSB_PIPE_INFORMATION);
using WinUsb_SetPipePolicy_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, ULONG, PVOID);
using WinUsb_GetPipePolicy_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, ULONG, PULONG, PVOID);
using WinUsb_ReadPipe_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
using WinUsb_WritePipe_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR, PUCHAR, ULONG, PULONG, LPOVERLAPPED);
using WinUsb_ControlTransfer_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, WINUSB_SETUP_PACKET, PUCHAR, ULONG, PULONG,
                                               LPOVERLAPPED);
using WinUsb_ResetPipe_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR);
using WinUsb_AbortPipe_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR);
using WinUsb_FlushPipe_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, UCHAR);
using WinUsb_SetPowerPolicy_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, ULONG, ULONG, PVOID);
using WinUsb_GetPowerPolicy_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, ULONG, PULONG, PVOID);
using WinUsb_GetOverlappedResult_t = BOOL(WINAPI*)(WINUSB_INTERFACE_HANDLE, LPOVERLAPPED, PULONG, BOOL);
using WinUsb_ParseConfigurationDescriptor_t = PUSB_INTERFACE_DESCRIPTOR(WINAPI*)(PUSB_CONFIGURATION_DESCRIPTOR, PVOID,
                                                                                  LONG, LONG, LONG, LONG, LONG);
using WinUsb_ParseDescriptors_t = PUSB_COMMON_DESCRIPTOR(WINAPI*)(PVOID, ULONG, PVOID, LONG);
