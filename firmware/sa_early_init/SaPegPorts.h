// The graphics-port work after silicon initialisation and at the end of PEI.
#pragma once

#include "Base.h"
#include "PiHob.h"
#include "PiPei.h"
#include "SaPolicy.h"

// Memory-mapped configuration bases of the graphics-port functions (bus 0, device 1,
// functions 0, 1 and 2), ended by 0xFFFFFFFF.
inline constexpr UINT32 kSaPegPortBaseListEnd = 0xFFFFFFFF;
inline constexpr UINT32 SaPegPortBaseList[] = {0xF8008000, 0xF8009000, 0xF800A000,
                                               kSaPegPortBaseListEnd};

// One graphics-port function and its bit in the host bridge's device-enable register
// (bus 0 device 0 function 0, offset 0x54).
#pragma pack(push, 1)
struct SaPegPort {
  UINT8 Bus;
  UINT8 Device;
  UINT8 Function;
  UINT8 Reserved;
  UINT16 DeviceEnableMask;
};
inline constexpr UINTN SaPegPortSlots = 4;
struct SaPegPortList {
  SaPegPort Ports[SaPegPortSlots];
  UINT32 Count;
};
#pragma pack(pop)
static_assert(sizeof(SaPegPort) == 6);
static_assert(sizeof(SaPegPortList) == 28);
static_assert(offsetof(SaPegPortList, Count) == 24);

// An entry with every address byte 0xFF stands for no device; the probing loops skip it.
inline constexpr UINT8 SaPegPortNone = 0xFF;
constexpr bool IsSaPegPortPlaceholder(const SaPegPort& port) {
  return port.Bus == SaPegPortNone && port.Device == SaPegPortNone &&
         port.Function == SaPegPortNone;
}

// The graphics-port functions in probing order: function 2, 1, 0 (function 0 is probed last
// because it must stay enabled while function 1 or 2 carries a card), then the placeholder.
inline constexpr SaPegPortList SaPegPortTable = {
    {
        {0, 1, 2, 0, 0x0002},
        {0, 1, 1, 0, 0x0004},
        {0, 1, 0, 0, 0x0008},
        {SaPegPortNone, SaPegPortNone, SaPegPortNone, 0, 0x0000},
    },
    4,
};
static_assert(SaPegPortTable.Count == SaPegPortSlots);
static_assert(IsSaPegPortPlaceholder(SaPegPortTable.Ports[SaPegPortSlots - 1]));
static_assert(
    [] {
      // Every real entry is a graphics-port function whose device-enable bit is 1 << (3 - F),
      // and the base list holds its configuration block.
      for (UINTN i = 0; i + 1 < SaPegPortSlots; ++i) {
        const SaPegPort& p = SaPegPortTable.Ports[i];
        if (p.Bus != 0 || p.Device != 1 || p.Function > 2) return false;
        if (p.DeviceEnableMask != (1u << (3 - p.Function))) return false;
        if (SaPegPortBaseList[p.Function] != 0xF8000000u + 0x8000u + p.Function * 0x1000u)
          return false;
      }
      return true;
    }(),
    "graphics-port table and base list disagree");

// The record of what probing found: one state byte per graphics-port function, the
// function's PegPortSetting, or 0 when a card answered only after its link was kicked.
#pragma pack(push, 1)
struct PegPortStateHob {
  EFI_HOB_GUID_TYPE Header;  // type EFI_HOB_TYPE_GUID_EXTENSION, name PegPortStateHobGuid
  UINT8 PortState[3];        // functions 0, 1, 2
  UINT8 Reserved;            // left as the HOB was created
};
#pragma pack(pop)
static_assert(sizeof(PegPortStateHob) == 28);
static_assert(offsetof(PegPortStateHob, PortState) == 24);
static_assert(offsetof(PegPortStateHob, Reserved) == 27);

// Notification on SaInitDonePpiGuid: rebuilds SaPolicy, sets the LPC bridge's DRAM
// initialisation bit, stops the outside watchdog, probes the graphics ports when card
// detection is on, and takes VGA routing off ports with a card in the dual-graphics
// arrangement. Returns the result of locating the watchdog PPI.
EFI_STATUS EFIAPI OnSaInitDone(const EFI_PEI_SERVICES** PeiServices,
                               EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
// Probes each graphics-port function for a card, records the result in a PegPortStateHob and,
// unless PegPortMode is 1, disables the functions without a card. Without the HOB nothing is
// probed or disabled.
void DetectPegCards(const EFI_PEI_SERVICES** PeiServices, const SaPolicy* Policy);
// Clears the VGA enable of every answering graphics-port function that detects a card.
// Policy is not used.
void ClearPegVgaRouting(const EFI_PEI_SERVICES** PeiServices, const SaPolicy* Policy);
// Notification on EFI_PEI_END_OF_PEI_PHASE_PPI: on S3 resume, clears the PME status of network
// controllers behind the graphics ports that detect a card and sets bit 1 of each such port's
// register 0xC2. Returns EFI_SUCCESS.
EFI_STATUS EFIAPI OnSaEndOfPei(const EFI_PEI_SERVICES** PeiServices,
                               EFI_PEI_NOTIFY_DESCRIPTOR* NotifyDescriptor, void* Ppi);
