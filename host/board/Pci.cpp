/*
 * Builds the config-space register tables of PCI functions (the type 0 or type 1 header, an
 * endpoint's power-management capability and a downstream port's PCI Express capability) and
 * models a PCI Express port with an optional plugged card. The port keeps linkUpAt_, the board
 * tick from which the link counts as up, with ~0 meaning not scheduled. Plug, Unplug, Reset and
 * Train set that tick. ConfigPeek lays the link status bits derived from it over the stored bytes,
 * and ConfigWrite stores software writes before reacting to writes that touch link control, link
 * control 2 or the training kick register. Behind hands config accesses on the secondary bus to
 * the card only while the link is up.
 */
#include "Board.h"
#include "Models.h"

namespace host::board {

namespace {

constexpr uint8_t kCapPciExpress = 0x10;
constexpr uint8_t kCapPowerManagement = 0x01;
constexpr uint16_t kLinkDisable = 0x0010;
constexpr uint16_t kRetrainLink = 0x0020;
constexpr uint8_t kDataLinkLayerActive = 0x20;  // link status bit 13, in its high byte
constexpr uint8_t kLinkTraining = 0x08;         // link status bit 11, in its high byte
constexpr uint16_t kPresenceDetect = 0x0040;    // slot status bit 6

// True when an access of width bytes at offset covers byte `at`; *shift is its bit position.
bool Covers(uint32_t offset, unsigned width, uint32_t at, unsigned* shift) {
  if (at < offset || at >= offset + width) return false;
  *shift = 8 * (at - offset);
  return true;
}

}  // namespace

std::vector<RegisterSpec> PciHeader(const PciIds& ids) {
  // The low seven bits are the layout type, with bit 7 the multi-function flag, so type 1 (a
  // bridge) is recognised whichever the flag is.
  bool bridge = (ids.headerType & 0x7F) == 1;
  std::vector<RegisterSpec> t = {
      {0x00, 2, ids.vendorId, 0, 0, 0, "vendor id"},
      {0x02, 2, ids.deviceId, 0, 0, 0, "device id"},
      {0x04, 2, 0, ids.commandRw, 0, 0, "command"},
      // status: capability list (bit 4) read-only; error bits write-one-to-clear
      {0x06, 2, ids.capabilities ? 0x0010u : 0u, 0, 0xF900, 0, "status"},
      {0x08, 1, ids.revision, 0, 0, 0, "revision id"},
      {0x09, 1, ids.classCode & 0xFF, 0, 0, 0, "programming interface"},
      {0x0A, 1, (ids.classCode >> 8) & 0xFF, 0, 0, 0, "sub-class"},
      {0x0B, 1, (ids.classCode >> 16) & 0xFF, 0, 0, 0, "base class"},
      {0x0C, 1, 0, 0xFF, 0, 0, "cache line size"},
      {0x0D, 1, 0, 0xFF, 0, 0, "latency timer"},
      {0x0E, 1, ids.headerType, 0, 0, 0, "header type"},
      {0x0F, 1, 0, 0, 0, 0, "BIST"},
      {0x34, 1, ids.capabilities, 0, 0, 0, "capabilities pointer"},
      {0x3C, 1, 0, 0xFF, 0, 0, "interrupt line"},
      {0x3D, 1, 0, 0, 0, 0, "interrupt pin"},
  };
  // Bridge entries are appended after the common ones; the file indexes by byte so order does not
  // matter for access, but it does matter for layout sharing, which compares tables entry by
  // entry.
  if (bridge) {
    t.push_back({0x18, 1, 0, 0xFF, 0, 0, "primary bus number"});
    t.push_back({0x19, 1, 0, 0xFF, 0, 0, "secondary bus number"});
    t.push_back({0x1A, 1, 0, 0xFF, 0, 0, "subordinate bus number"});
    t.push_back({0x1B, 1, 0, 0xFF, 0, 0, "secondary latency timer"});
    t.push_back({0x3E, 2, 0, 0x0FFF, 0, 0, "bridge control"});  // bit 3 VGA enable
  }
  return t;
}

PciFunction::PciFunction(Board& board, std::string name, std::vector<RegisterSpec> table)
    : board_(board), name_(std::move(name)), regs_(0x1000, table, true) {}

// ---- Endpoint -------------------------------------------------------------------------------

namespace {

std::vector<RegisterSpec> EndpointTable(const CardDescription& c) {
  PciIds ids;
  ids.vendorId = c.vendorId;
  ids.deviceId = c.deviceId;
  ids.classCode = c.classCode;
  ids.capabilities = c.pmCapability ? Endpoint::kPmCapability : 0;
  std::vector<RegisterSpec> t = PciHeader(ids);
  if (c.pmCapability) {
    t.push_back({0x40, 1, kCapPowerManagement, 0, 0, 0, "PM capability id"});
    t.push_back({0x41, 1, 0, 0, 0, 0, "PM next capability"});
    t.push_back({0x42, 2, 0x0003, 0, 0, 0, "PM capabilities"});
    // PMCSR: 1..0 power state, 8 PME enable, 15 PME status (write one to clear, sticky)
    t.push_back({0x44, 2, c.pmeStatus ? 0x8000u : 0u, 0x0103, 0x8000, 0, "PM control and status",
                 Well::Resume});
  }
  return t;
}

}  // namespace

Endpoint::Endpoint(Board& board, const CardDescription& card)
    : PciFunction(board, "card " + SlotName(card.slot), EndpointTable(card)), card_(card) {}

void Endpoint::Reset(ResetScope scope) {
  regs_.Reset(scope);
}

// ---- PCI Express port -----------------------------------------------------------------------

PciePort::PciePort(Board& board, std::string name, std::vector<RegisterSpec> table,
                   uint32_t capBase, bool graphicsPort)
    : PciFunction(board, std::move(name), std::move(table)),
      capBase_(capBase),
      graphicsPort_(graphicsPort) {}

bool PciePort::LinkUp() const {
  // ~0 is never reached by Now(), and 0 makes the link up at once.
  return card_ && board_.Now() >= linkUpAt_;
}

uint32_t PciePort::ConfigPeek(uint32_t offset, unsigned width) const {
  uint32_t v = regs_.Read(offset, width);
  unsigned shift;
  // Bits 11 and 13 live in the high byte of link status, so any read that includes that byte gets
  // them replaced: up gives data link layer active, a scheduled but not yet due training gives
  // link training, unscheduled gives neither. Example: a 2-byte read at LinkStatus() has shift 8
  // and replaces 0x2800.
  if (Covers(offset, width, LinkStatus() + 1, &shift)) {
    uint32_t bits = 0;
    if (LinkUp())
      bits |= kDataLinkLayerActive;
    else if (linkUpAt_ != ~uint64_t(0))
      bits |= kLinkTraining;
    v = (v & ~(uint32_t(kDataLinkLayerActive | kLinkTraining) << shift)) | (bits << shift);
  }
  return v;
}

uint32_t PciePort::ConfigRead(uint32_t offset, unsigned width) {
  return ConfigPeek(offset, width);
}

void PciePort::ConfigWrite(uint32_t offset, unsigned width, uint32_t value) {
  // Sampled before the write so that clearing link disable can be told apart from a write that
  // leaves the link enabled.
  bool wasDisabled = regs_.Read(LinkControl(), 2) & kLinkDisable;
  regs_.Write(offset, width, value);
  bool disabled = regs_.Read(LinkControl(), 2) & kLinkDisable;
  unsigned shift;
  if (Covers(offset, width, LinkControl(), &shift)) {
    // Retrain is not read-write in the table (0x0FDF omits bit 5), so it reads back zero and must
    // be taken from the written value, not the register.
    uint8_t written = static_cast<uint8_t>(value >> shift);
    // Any write to link control that leaves disable set takes the link down until a later write
    // trains it.
    if (disabled) {
      linkUpAt_ = ~uint64_t(0);
    } else if ((written & kRetrainLink) || wasDisabled) {
      Train();  // a retrain, or the link leaving the disabled state
    }
  }
  if (Covers(offset, width, LinkControl2(), &shift) && card_ && !disabled && !LinkUp() &&
      card_->Description().training == LinkTraining::Gen1Only)
    Train();  // a link that keeps failing at full speed trains once the target allows 2.5 GT/s
  if (graphicsPort_ && Covers(offset, width, kPegTrainingKick, &shift) && ((value >> shift) & 1)) {
    // kicked_ stays set until Reset, and AfterD0Write cards train only once it is set.
    kicked_ = true;
    if (!disabled && !LinkUp()) Train();
  }
}

void PciePort::Train() {
  if (!card_) {
    linkUpAt_ = ~uint64_t(0);
    return;
  }
  // Target speed field of link control 2; a value of 1 selects 2.5 GT/s, which Gen1Only and
  // Gen1AfterRetrain cards need.
  bool gen1 = (regs_.Read(LinkControl2(), 2) & 0xF) == 1;
  bool trains = false;
  switch (card_->Description().training) {
    case LinkTraining::Immediate:
    case LinkTraining::AfterRetrain:
      trains = true;
      break;
    case LinkTraining::Gen1Only:
    case LinkTraining::Gen1AfterRetrain:
      trains = gen1;
      break;
    case LinkTraining::AfterD0Write:
      trains = kicked_;
      break;
    case LinkTraining::Never:
      trains = false;
      break;
  }
  // During the trainingMicroseconds window ConfigPeek reports link training; afterwards LinkUp is
  // true.
  linkUpAt_ =
      trains ? board_.Now() + Board::MicrosecondsToTicks(card_->Description().trainingMicroseconds)
             : ~uint64_t(0);
}

void PciePort::UpdatePresence() {
  // Presence detect is read-only to software, so it is changed with hardware-side stores.
  if (card_)
    regs_.SetBits(SlotStatus(), 2, kPresenceDetect);
  else
    regs_.ClearBits(SlotStatus(), 2, kPresenceDetect);
}

void PciePort::Reset(ResetScope scope) {
  regs_.Reset(scope);
  kicked_ = false;
  if (card_) card_->Reset(scope);
  // After a reset only Immediate cards come back up at once; every other kind waits for a
  // software-triggered Train. UpdatePresence must follow regs_.Reset, which returns slot status to
  // zero.
  linkUpAt_ = card_ && card_->Description().training == LinkTraining::Immediate ? 0 : ~uint64_t(0);
  UpdatePresence();
}

void PciePort::Plug(const CardDescription& card) {
  // Replaces any previous card; the new endpoint starts from its table's reset values.
  card_ = std::make_unique<Endpoint>(board_, card);
  linkUpAt_ = card.training == LinkTraining::Immediate ? 0 : ~uint64_t(0);
  UpdatePresence();
}

void PciePort::Unplug() {
  card_.reset();
  linkUpAt_ = ~uint64_t(0);
  UpdatePresence();
}

PciFunction* PciePort::Behind(unsigned bus, unsigned device, unsigned function) {
  // Secondary and subordinate bus numbers of the bridge header; zero secondary means software has
  // not assigned buses yet.
  unsigned secondary = regs_.Read(0x19, 1), subordinate = regs_.Read(0x1A, 1);
  // Only the port's secondary bus is below it (no further bridges); a PCI Express link
  // carries device 0 only.
  if (secondary == 0 || bus != secondary || bus > subordinate) return nullptr;
  if (device != 0 || function != 0 || !LinkUp()) return nullptr;
  return card_.get();
}

// The PCI Express capability registers of a downstream port at capBase.
std::vector<RegisterSpec> PcieCapability(uint32_t capBase, uint16_t targetSpeed) {
  // targetSpeed is OR'd into link capabilities and is the reset value of link control 2, so a port
  // built with targetSpeed 1 lets Gen1 cards train on the first Train.
  return {
      {capBase, 1, kCapPciExpress, 0, 0, 0, "PCI Express capability id"},
      {capBase + 1, 1, 0, 0, 0, 0, "next capability"},
      {capBase + 2, 2, 0x0142, 0, 0, 0, "PCI Express capabilities (root port, slot)"},
      {capBase + 0x0C, 4, 0x00000012u | targetSpeed, 0, 0, 0, "link capabilities"},
      // link control: 4 link disable; 5 retrain link reads zero
      {capBase + 0x10, 2, 0, 0x0FDF, 0, 0, "link control"},
      {capBase + 0x12, 2, 0x0011, 0, 0, 0, "link status"},
      {capBase + 0x14, 4, 0, 0, 0, 0, "slot capabilities"},
      {capBase + 0x18, 2, 0, 0x1FFF, 0, 0, "slot control"},
      // slot status: 6 presence detect state (read-only); change bits write-one-to-clear
      {capBase + 0x1A, 2, 0, 0, 0x011F, 0, "slot status"},
      {capBase + 0x30, 2, targetSpeed, 0x0FFF, 0, 0, "link control 2"},  // 3..0 target speed
  };
}

}  // namespace host::board
