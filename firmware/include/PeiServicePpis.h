// The PEI service PPIs that the PCH serves to other PEI modules beyond the stall and reset
// PPIs of PiPei.h: raising and clearing software SMIs, and opening the SATA controller's two
// IDE channels with the record of their I/O addresses that a PEI storage driver reads.
#pragma once

#include "Base.h"
#include "PiPei.h"

// ---- SMM control: software SMIs raised through the APM control port ----

struct EFI_PEI_SMM_CONTROL_PPI;

// Raises a software SMI. ArgumentBuffer (optional) holds the command byte and
// ArgumentBufferSize its size; Periodic asks for a repeating SMI every ActivationInterval.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMM_ACTIVATE)(const EFI_PEI_SERVICES** PeiServices,
                                                 const EFI_PEI_SMM_CONTROL_PPI* This,
                                                 INT8* ArgumentBuffer, UINTN* ArgumentBufferSize,
                                                 BOOLEAN Periodic, UINTN ActivationInterval);
// Acknowledges the software SMI so that the next one can be raised.
typedef EFI_STATUS(EFIAPI* EFI_PEI_SMM_DEACTIVATE)(const EFI_PEI_SERVICES** PeiServices,
                                                   const EFI_PEI_SMM_CONTROL_PPI* This,
                                                   BOOLEAN Periodic);

struct EFI_PEI_SMM_CONTROL_PPI {
  EFI_PEI_SMM_ACTIVATE Trigger;
  EFI_PEI_SMM_DEACTIVATE Clear;
};

// ---- IDE channels of the SATA controller ----

// Channel mask bits of EnableChannels.
inline constexpr UINT8 IdeChannelPrimary = 0x01;
inline constexpr UINT8 IdeChannelSecondary = 0x02;

struct IdeChannelEnablePpi;

// Opens the channels named by ChannelMask in legacy IDE mode and then installs
// IdeChannelAddressPpi. Returns EFI_SUCCESS or the error of that installation.
typedef EFI_STATUS(EFIAPI* IdeChannelEnableFunction)(const EFI_PEI_SERVICES** PeiServices,
                                                     const IdeChannelEnablePpi* This,
                                                     UINT8 ChannelMask);

struct IdeChannelEnablePpi {
  IdeChannelEnableFunction EnableChannels;
};

// The I/O addresses of the two channels, as ORed into the SATA controller's base address
// registers 0 to 3.
#pragma pack(push, 1)
struct IdeChannelAddressPpi {
  UINT16 PrimaryCommandBase;
  UINT16 PrimaryControl;
  UINT16 SecondaryCommandBase;
  UINT16 SecondaryControl;
};
#pragma pack(pop)
static_assert(sizeof(IdeChannelAddressPpi) == 8);
static_assert(offsetof(IdeChannelAddressPpi, PrimaryControl) == 2);
static_assert(offsetof(IdeChannelAddressPpi, SecondaryCommandBase) == 4);
static_assert(offsetof(IdeChannelAddressPpi, SecondaryControl) == 6);

#if defined(__i386__)
static_assert(sizeof(EFI_PEI_SMM_CONTROL_PPI) == 8);
static_assert(offsetof(EFI_PEI_SMM_CONTROL_PPI, Clear) == 4);
static_assert(sizeof(IdeChannelEnablePpi) == 4);
#endif
