/*
 * Describes the firmware functions a run may call on request and carries each request from text to
 * results. CallFromText turns the short or JSON form into a spec, and CheckCall checks that spec
 * against the catalogue and the boot description's steps to fill a Request. LayOut then places the
 * arguments in call memory and yields one word each; a caller casts those words to the function's
 * signature and calls it on the firmware stack. Outputs reads back what the function wrote. PEI
 * callers exist only in 32-bit builds, and DXE callers only in 64-bit builds.
 */
#include "InterfaceCalls.h"

#include <algorithm>
#include <cstring>

#include "BootDescription.h"
#include "FboDevDataSmmProtocol.h"
#include "FirmwareStack.h"
#include "Guids.h"
#include "NvramText.h"
#include "PeiServicePpis.h"
#include "PiPei.h"
// Each interface's header declares the layout of its own world only.
#if defined(__i386__)
#include "SaServicePpis.h"
#endif
#if defined(__x86_64__)
#include "VarDefaultsProvider.h"
#endif

namespace boardsim::calls {

namespace {

using nlohmann::json;

template <class T>
T* Ptr(uint64_t word) {
  // Argument words are 64 bits in both worlds; in the 32-bit build the cast keeps the low 32 bits
  // as the address.
  return reinterpret_cast<T*>(static_cast<uintptr_t>(word));
}

// ---- The host builds' callers, one per function signature ----

#if defined(__i386__)
uint64_t Stall(uintptr_t f, const std::vector<uint64_t>& w) {
  // Each caller reads the words in the function's order: first the implicit words (here the
  // services at w[0] and the PPI at w[1]), then the parameters of its catalogue entry.
  return host::stack::CallFirmware("Stall", reinterpret_cast<EFI_PEI_STALL>(f),
                                   Ptr<const EFI_PEI_SERVICES*>(w[0]),
                                   Ptr<const EFI_PEI_STALL_PPI>(w[1]), UINTN(w[2]));
}
uint64_t ResetSystem(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware("ResetSystem", reinterpret_cast<EFI_PEI_RESET_SYSTEM>(f),
                                   Ptr<const EFI_PEI_SERVICES*>(w[0]));
}
uint64_t Trigger(uintptr_t f, const std::vector<uint64_t>& w) {
  // Trigger's parameters are w[2], the buffer; w[3], the pointer to its size; w[4], Periodic
  // narrowed to BOOLEAN; and w[5], the interval.
  return host::stack::CallFirmware(
      "Trigger", reinterpret_cast<EFI_PEI_SMM_ACTIVATE>(f), Ptr<const EFI_PEI_SERVICES*>(w[0]),
      Ptr<const EFI_PEI_SMM_CONTROL_PPI>(w[1]), Ptr<INT8>(w[2]), Ptr<UINTN>(w[3]), BOOLEAN(w[4]),
      UINTN(w[5]));
}
uint64_t Clear(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware("Clear", reinterpret_cast<EFI_PEI_SMM_DEACTIVATE>(f),
                                   Ptr<const EFI_PEI_SERVICES*>(w[0]),
                                   Ptr<const EFI_PEI_SMM_CONTROL_PPI>(w[1]), BOOLEAN(w[2]));
}
uint64_t EnableChannels(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware("EnableChannels", reinterpret_cast<IdeChannelEnableFunction>(f),
                                   Ptr<const EFI_PEI_SERVICES*>(w[0]),
                                   Ptr<const IdeChannelEnablePpi>(w[1]), UINT8(w[2]));
}
uint64_t GraphicsMemory(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware(
      "GetGraphicsMemoryInfo", reinterpret_cast<SaGetGraphicsMemoryInfoFunction>(f),
      Ptr<const EFI_PEI_SERVICES*>(w[0]), Ptr<const SaGraphicsMemoryInfoPpi>(w[1]),
      Ptr<UINT32>(w[2]), Ptr<UINT32>(w[3]), Ptr<UINT32>(w[4]), Ptr<UINT32>(w[5]));
}
uint64_t MemoryTypeInfo(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware(
      "BuildMemoryTypeInfo", reinterpret_cast<SaBuildMemoryTypeInfoFunction>(f),
      Ptr<const EFI_PEI_SERVICES*>(w[0]), Ptr<const SaMemoryTypeInfoPpi>(w[1]), Ptr<UINT64>(w[2]));
}
uint64_t ReportError(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware("ReportMemoryError",
                                   reinterpret_cast<ReportMemoryErrorFunction>(f),
                                   Ptr<const EFI_PEI_SERVICES*>(w[0]),
                                   Ptr<const MemoryErrorReportPpi>(w[1]), UINT32(w[2]));
}
uint64_t MapError(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware("MapMemoryError", reinterpret_cast<MapMemoryErrorFunction>(f),
                                   Ptr<const EFI_PEI_SERVICES*>(w[0]),
                                   Ptr<const MemoryErrorStatusPpi>(w[1]), UINT32(w[2]));
}
// Outside the 32-bit build, the PEI entries keep their description but have no caller.
#define PEI_CALLER(f) &f
#else
#define PEI_CALLER(f) nullptr
#endif

#if defined(__x86_64__)
// The system table is VarDefaultsProtocol's only implicit word, so the parameters start at w[1].
uint64_t GetVariableDefault(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware(
      "GetVariableDefault", reinterpret_cast<VAR_DEFAULTS_GET_VARIABLE_DEFAULT>(f),
      Ptr<EFI_SYSTEM_TABLE>(w[0]), Ptr<CHAR16>(w[1]), Ptr<EFI_GUID>(w[2]), Ptr<UINTN>(w[3]),
      Ptr<VOID>(w[4]));
}
// The device-data operations take variable arguments; a call on the firmware stack needs a
// fixed signature.
EFI_STATUS EFIAPI FboOperation(FBO_DEV_DATA_OPERATION operation, UINT32 index, VOID** data,
                               UINTN* size) {
  // The protocol's own function pointer is called through this wrapper, which gives CallFirmware a
  // fixed signature and passes the arguments on unchanged.
  return operation(index, data, size);
}
EFI_STATUS EFIAPI FboIndexOnly(FBO_DEV_DATA_OPERATION operation, UINT32 index) {
  return operation(index);
}
// The FBO entries have no implicit words, so the index is w[0]. This one caller serves both
// GetFboDevData and SetFboDevData.
uint64_t FboDataCall(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware("FboDevDataSmmProtocol", &FboOperation,
                                   reinterpret_cast<FBO_DEV_DATA_OPERATION>(f), UINT32(w[0]),
                                   Ptr<VOID*>(w[1]), Ptr<UINTN>(w[2]));
}
uint64_t FboReserved(uintptr_t f, const std::vector<uint64_t>& w) {
  return host::stack::CallFirmware("FboDevDataReserved", &FboIndexOnly,
                                   reinterpret_cast<FBO_DEV_DATA_OPERATION>(f), UINT32(w[0]));
}
#define DXE_CALLER(f) &f
#else
#define DXE_CALLER(f) nullptr
#endif

// The widths of UINTN in the 32-bit PEI and 64-bit DXE layouts, used for size cells.
constexpr unsigned PeiUintn = 4;
constexpr unsigned DxeUintn = 8;

// Each entry gives the request name, the phase and the interface's GUID. Next comes the byte
// offset of the function pointer in the interface: ReportMemoryError at +4, as ImageComponents
// reads it, and GetVariableDefault at 8 * 8 = 64. Then come the implicit words passed first, the
// parameters with kind and width, and the return kind and the caller.
std::vector<Function> MakeCatalogue() {
  using enum Kind;
  const std::vector<Implicit> peiThis = {Implicit::Services, Implicit::This};
  std::vector<Function> all;
  // The 32-bit layouts of the PEI interfaces (PiPei.h, PeiServicePpis.h, SaServicePpis.h).
  all.push_back({"EFI_PEI_STALL_PPI.Stall", Phase::Pei, &EFI_PEI_STALL_PPI_GUID, 4, peiThis,
                 {{"Microseconds", Value, PeiUintn}}, Returns::Status, false,
                 PEI_CALLER(Stall)});
  all.push_back({"EFI_PEI_RESET_PPI.ResetSystem", Phase::Pei, &EFI_PEI_RESET_PPI_GUID, 0,
                 {Implicit::Services}, {}, Returns::Status, false, PEI_CALLER(ResetSystem)});
  // ArgumentBufferSize is a nullable Cell whose fifth field names ArgumentBuffer, so CheckCall
  // refuses a size above the bytes given for that buffer.
  all.push_back({"EFI_PEI_SMM_CONTROL_PPI.Trigger", Phase::Pei, &EFI_PEI_SMM_CONTROL_PPI_GUID, 0,
                 peiThis,
                 {{"ArgumentBuffer", Bytes, 0, true},
                  {"ArgumentBufferSize", Cell, PeiUintn, true, "ArgumentBuffer"},
                  {"Periodic", Boolean},
                  {"ActivationInterval", Value, PeiUintn}},
                 Returns::Status, false, PEI_CALLER(Trigger)});
  all.push_back({"EFI_PEI_SMM_CONTROL_PPI.Clear", Phase::Pei, &EFI_PEI_SMM_CONTROL_PPI_GUID, 4,
                 peiThis, {{"Periodic", Boolean}}, Returns::Status, false, PEI_CALLER(Clear)});
  all.push_back({"IdeChannelEnablePpi.EnableChannels", Phase::Pei, &IdeChannelEnablePpiGuid, 0,
                 peiThis, {{"ChannelMask", Value, 1}}, Returns::Status, false,
                 PEI_CALLER(EnableChannels)});
  all.push_back({"SaGraphicsMemoryInfoPpi.GetGraphicsMemoryInfo", Phase::Pei,
                 &SaGraphicsMemoryInfoPpiGuid, 0, peiThis,
                 {{"Out1", Cell, 4}, {"Out2", Cell, 4}, {"Out3", Cell, 4}, {"Out4", Cell, 4}},
                 Returns::Status, false, PEI_CALLER(GraphicsMemory)});
  all.push_back({"SaMemoryTypeInfoPpi.BuildMemoryTypeInfo", Phase::Pei, &SaMemoryTypeInfoPpiGuid,
                 0, peiThis, {{"Required", Cell, 8}}, Returns::Status, false,
                 PEI_CALLER(MemoryTypeInfo)});
  // ReportMemoryError is the one entry that returns Returns::Value32 instead of a status.
  all.push_back({"MemoryErrorReportPpi.ReportMemoryError", Phase::Pei, &MemoryErrorReportPpiGuid,
                 4, peiThis, {{"ErrorCode", Value, 4}}, Returns::Value32, false,
                 PEI_CALLER(ReportError)});
  all.push_back({"MemoryErrorStatusPpi.MapMemoryError", Phase::Pei, &MemoryErrorStatusPpiGuid, 0,
                 peiThis, {{"ErrorCode", Value, 4}}, Returns::Status, false,
                 PEI_CALLER(MapError)});
  // The 64-bit layouts of the DXE protocols (VarDefaultsProvider.h, FboDevDataSmmProtocol.h).
  all.push_back({"VarDefaultsProtocol.GetVariableDefault", Phase::Dxe, &VarDefaultsProtocolGuid,
                 8 * 8, {Implicit::SystemTable},
                 {{"VariableName", Name, 0, true},
                  {"VendorGuid", Guid, 0, true},
                  {"DataSize", Cell, DxeUintn, true, "Data"},
                  {"Data", Buffer, 0, true}},
                 Returns::Status, false, DXE_CALLER(GetVariableDefault)});
  // Data is a DataCell: the function gets a pointer to a pointer-sized cell holding the given
  // bytes' address, and Outputs shows at most FboDevDataBufferSize bytes when the function
  // replaces that pointer. DataSize may not exceed the bytes given for Data.
  const std::vector<Param> fboData = {{"Index", Value, 4},
                                      {"Data", DataCell, 0, true, "", FboDevDataBufferSize},
                                      {"DataSize", Cell, DxeUintn, true, "Data"}};
  // Get and Set share the parameters and the caller and differ only in the offsets, 8 and 16.
  all.push_back({"FboDevDataSmmProtocol.GetFboDevData", Phase::Dxe, &FboDevDataSmmProtocolGuid, 8,
                 {}, fboData, Returns::Status, true, DXE_CALLER(FboDataCall)});
  all.push_back({"FboDevDataSmmProtocol.SetFboDevData", Phase::Dxe, &FboDevDataSmmProtocolGuid, 16,
                 {}, fboData, Returns::Status, true, DXE_CALLER(FboDataCall)});
  all.push_back({"FboDevDataSmmProtocol.FboDevDataReserved", Phase::Dxe,
                 &FboDevDataSmmProtocolGuid, 24, {}, {{"Index", Value, 4}}, Returns::Status, true,
                 DXE_CALLER(FboReserved)});
  return all;
}

std::string Quoted(const std::string& s) {
  return "\"" + s + "\"";
}

std::string Joined(const std::vector<std::string>& names) {
  std::string s;
  // Comma-separated, with no separator before the first name; an empty list gives "".
  for (const std::string& n : names) s += (s.empty() ? "" : ", ") + n;
  return s;
}

// A number as JSON gives it, or as "0x..." text; false when it is neither or above most.
bool Number(const json& j, uint64_t most, uint64_t* value) {
  if (j.is_number_unsigned()) {
    *value = j.get<uint64_t>();
  } else if (j.is_number_integer() && j.get<int64_t>() >= 0) {
    *value = uint64_t(j.get<int64_t>());
  } else if (j.is_string()) {
    const std::string t = j.get<std::string>();
    // The text must be 0x or 0X followed by 1 to 16 hex digits, so stoull cannot overflow: "0x1F4"
    // gives 500.
    if (t.size() < 3 || t.size() > 18 || t[0] != '0' || (t[1] != 'x' && t[1] != 'X') ||
        t.find_first_not_of("0123456789abcdefABCDEF", 2) != std::string::npos)
      return false;
    *value = std::stoull(t.substr(2), nullptr, 16);
  } else {
    // Floating-point numbers, negative integers and other JSON types end here.
    return false;
  }
  // *value is written even when it exceeds most and false is returned.
  return *value <= most;
}

uint64_t Most(unsigned width) {
  // Width 8 is taken apart because shifting 1 by 64 is undefined. Width 1 gives 255, and width 4
  // gives 4294967295.
  return width >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * width)) - 1;
}

bool IsAscii(const std::string& s) {
  // Bytes 0x01 to 0x7E pass; NUL, DEL and every byte from 0x80 fail, whether char is signed or
  // not.
  return std::all_of(s.begin(), s.end(), [](char c) { return c > 0 && c < 0x7F; });
}

// The bytes of a hex argument, or of a buffer given by its size.
bool HexBytes(const json& j, std::vector<UINT8>* bytes) {
  std::string error;
  // At two digits per byte, the length test keeps the bytes within kMaxArgumentBytes before
  // parsing.
  return j.is_string() && j.get<std::string>().size() <= 2 * kMaxArgumentBytes &&
         ParseHexData(j.get<std::string>(), bytes, &error);
}

// The bytes an argument of a buffer kind stands for (its size when given as {"size": N}).
size_t ArgumentBytes(const Param& p, const json& a) {
  // This is the room CheckCall compares a size against: 0 for null, N for {"size": N}, and
  // otherwise the count of hex bytes, which is 0 when they do not parse.
  if (a.is_null()) return 0;
  if (p.Pass == Kind::Buffer && a.is_object()) return a["size"].get<size_t>();
  std::vector<UINT8> bytes;
  HexBytes(a, &bytes);
  return bytes.size();
}

// "" or why the argument does not fit the parameter.
std::string CheckArgument(const Param& p, const json& a) {
  // A null argument is laid out as a null pointer or 0, so it is allowed only for nullable
  // parameters, whatever the kind.
  if (a.is_null())
    return p.Nullable ? "" : "null is not allowed here (the function would follow it)";
  uint64_t value = 0;
  switch (p.Pass) {
    case Kind::Value:
    case Kind::Cell:
      if (!Number(a, Most(p.Width), &value))
        return "expected a number from 0 to " + std::to_string(Most(p.Width)) + " (or \"0x...\")" +
               (p.Nullable ? ", or null" : "");
      return "";
    case Kind::Boolean:
      // A Boolean may be true, false or a byte value; the caller narrows the word to BOOLEAN.
      if (a.is_boolean() || Number(a, 255, &value)) return "";
      return "expected true, false or a number from 0 to 255";
    case Kind::Guid: {
      std::string error;
      EFI_GUID guid{};
      if (!a.is_string()) return "expected a GUID by name or in registry form, or null";
      // Only the parse is checked here; LayOut parses the text again to place the GUID.
      if (!ParseGuidText(a.get<std::string>(), &guid, &error)) return error;
      return "";
    }
    case Kind::Name:
      if (!a.is_string()) return "expected text, or null";
      // Names are laid out as UTF-16, two bytes a character, hence half of kMaxArgumentBytes.
      if (a.get<std::string>().size() > kMaxArgumentBytes / 2)
        return "longer than " + std::to_string(kMaxArgumentBytes / 2) + " characters";
      if (!IsAscii(a.get<std::string>())) return "only printable ASCII characters";
      return "";
    case Kind::Buffer:
      // A Buffer may be given by its size alone, in an object holding exactly the one key "size".
      if (a.is_object()) {
        if (a.size() != 1 || !a.contains("size") || !Number(a["size"], kMaxArgumentBytes, &value))
          return "expected {\"size\": N} with N from 0 to " + std::to_string(kMaxArgumentBytes);
        return "";
      }
      // Given any other way, a Buffer is checked as hex bytes, as Bytes and DataCell are.
      [[fallthrough]];
    case Kind::Bytes:
    case Kind::DataCell: {
      std::vector<UINT8> bytes;
      if (!HexBytes(a, &bytes))
        return std::string("expected hex digits, two per byte (at most ") +
               std::to_string(kMaxArgumentBytes) + " bytes)" +
               (p.Pass == Kind::Buffer ? ", or {\"size\": N}" : "") +
               (p.Nullable ? ", or null" : "");
      return "";
    }
  }
  return "";
}

}  // namespace

const std::vector<Function>& Catalogue() {
  // Built on the first call and returned by reference afterwards, so pointers into it, such as
  // Request::Fn, stay valid.
  static const std::vector<Function> all = MakeCatalogue();
  return all;
}

const Function* FindFunction(const std::string& name) {
  // The match is exact and case-sensitive; nullptr means no such function.
  for (const Function& f : Catalogue())
    if (f.Name == name) return &f;
  return nullptr;
}

std::vector<std::string> StepNames(Phase phase) {
  std::vector<std::string> names;
  for (const host::boot::Part& p :
       phase == Phase::Pei ? host::boot::PeiPhase() : host::boot::DxePhase())
    if (p.Kind != host::boot::PartKind::Platform) names.push_back(p.Name);
  return names;
}

std::string WhenText(const Request& r) {
  if (!r.After.empty()) return "after " + r.After;
  // Without a step, the call runs at the end of its function's phase.
  return r.Fn->InPhase == Phase::Pei ? "at the end of PEI" : "at the end of DXE";
}

std::string CheckCall(const json& spec, Request* out) {
  if (!spec.is_object()) return "expected an object: {\"call\": NAME, \"args\": [...], \"after\": STEP}";
  // Each check returns at the first problem, so one message is given per call.
  for (const auto& [key, value] : spec.items())
    if (key != "call" && key != "args" && key != "after") return key + ": unknown key";
  if (!spec.contains("call") || !spec["call"].is_string())
    return "call: expected the function's name (\"EFI_PEI_STALL_PPI.Stall\")";
  const std::string name = spec["call"].get<std::string>();
  const Function* f = FindFunction(name);
  if (f == nullptr) {
    std::vector<std::string> names;
    for (const Function& g : Catalogue()) names.push_back(g.Name);
    return "call: no function " + Quoted(name) + " can be called; these can: " + Joined(names);
  }
  std::string after;
  if (spec.contains("after")) {
    if (!spec["after"].is_string()) return "after: expected a step's name";
    after = spec["after"].get<std::string>();
    // Steps come from the function's own phase, so a DXE function cannot follow a PEI step.
    const std::vector<std::string> steps = StepNames(f->InPhase);
    if (std::find(steps.begin(), steps.end(), after) == steps.end())
      return "after: " + Quoted(after) + " is no step of " +
             (f->InPhase == Phase::Pei ? "PEI" : "DXE") + ", where " + name +
             " is called; its steps: " + Joined(steps);
  }
  // A missing args counts as an empty array, which fits a parameterless function such as
  // ResetSystem.
  const json args = spec.value("args", json::array());
  if (!args.is_array()) return "args: expected an array of the arguments";
  const auto signature = [&] {
    std::vector<std::string> params;
    for (const Param& p : f->Params) params.push_back(p.Name);
    return name + "(" + Joined(params) + ")";
  };
  if (args.size() != f->Params.size())
    return "args: " + std::to_string(args.size()) + " given, " + signature() + " takes " +
           std::to_string(f->Params.size());
  for (size_t i = 0; i < args.size(); ++i) {
    const Param& p = f->Params[i];
    if (std::string bad = CheckArgument(p, args[i]); !bad.empty())
      return "args[" + std::to_string(i) + "] (" + p.Name + "): " + bad;
  }
  // A size the function takes as the room of a buffer may not exceed the buffer given.
  for (size_t i = 0; i < args.size(); ++i) {
    const Param& p = f->Params[i];
    // Only a given Cell whose Sizes is non-empty is checked, and only against a named parameter
    // that is not null. For example, GetVariableDefault with DataSize 16 and Data {"size": 8}
    // fails, since 16 is more than 8 bytes.
    if (p.Pass != Kind::Cell || *p.Sizes == 0 || args[i].is_null()) continue;
    for (size_t k = 0; k < args.size(); ++k) {
      if (std::string(f->Params[k].Name) != p.Sizes || args[k].is_null()) continue;
      uint64_t size = 0;
      // The value already passed CheckArgument, so Number's result is not needed.
      Number(args[i], Most(p.Width), &size);
      const size_t room = ArgumentBytes(f->Params[k], args[k]);
      if (size > room)
        return "args[" + std::to_string(i) + "] (" + p.Name + "): " + std::to_string(size) +
               " is more than the " + std::to_string(room) + " bytes of " + p.Sizes +
               ": the function would reach past them";
    }
  }
  // out is filled only when every check passed and is left as it was on any error; with a null out
  // the call only validates.
  if (out != nullptr) {
    out->Fn = f;
    out->After = after;
    out->Arguments = args;
  }
  return "";
}

bool CallFromText(const std::string& text, json* spec, std::string* error) {
  const size_t start = text.find_first_not_of(" \t");
  // A leading { takes the whole text as the JSON spec; the non-throwing parse marks bad JSON as
  // discarded.
  if (start != std::string::npos && text[start] == '{') {
    *spec = json::parse(text, nullptr, false);
    if (spec->is_discarded()) {
      *error = "not valid JSON";
      return false;
    }
    return true;
  }
  // Everything from the first [ is the argument array, and a colon before it separates the step,
  // so colons inside the arguments are not seen. "PchEarlyInit:EFI_PEI_STALL_PPI.Stall[5000000]"
  // gives after "PchEarlyInit", call "EFI_PEI_STALL_PPI.Stall" and args [5000000].
  const size_t open = text.find('[');
  std::string head = text.substr(0, open);
  json s = json::object();
  if (open != std::string::npos) {
    json args = json::parse(text.substr(open), nullptr, false);
    if (args.is_discarded() || !args.is_array()) {
      *error = "the arguments after the name are no JSON array: " + text.substr(open);
      return false;
    }
    s["args"] = args;
  }
  const size_t colon = head.find(':');
  if (colon != std::string::npos) {
    s["after"] = head.substr(0, colon);
    head = head.substr(colon + 1);
  }
  if (head.empty()) {
    *error = "expected [STEP:]NAME[ARGS], e.g. PchEarlyInit:EFI_PEI_STALL_PPI.Stall[5000000]";
    return false;
  }
  // Only the form is checked here; CheckCall checks the names and the arguments.
  s["call"] = head;
  *spec = s;
  return true;
}

// Call memory for host builds, where an argument address is a host pointer. Each allocation is a
// zeroed vector kept in blocks, whose data stays put as blocks grows, so the address holds while
// blocks lives. Each allocation gets at least one byte, so the result is never 0, which LayOut
// reads as failure.
CallMemory HostMemory(std::vector<std::vector<uint8_t>>* blocks) {
  CallMemory m;
  m.Alloc = [blocks](size_t bytes) {
    blocks->emplace_back(std::max<size_t>(bytes, 1), 0);
    return uint64_t(reinterpret_cast<uintptr_t>(blocks->back().data()));
  };
  m.At = [](uint64_t address) { return Ptr<uint8_t>(address); };
  // Only null is ruled out; any other address is taken as readable for any length.
  m.Readable = [](uint64_t address, size_t) { return address != 0; };
  return m;
}

namespace {

void Store(uint8_t* at, uint64_t value, unsigned width) {
  std::memcpy(at, &value, width);  // little-endian: the low bytes
}

// Zero-extends: the bytes above width stay 0.
uint64_t Load(const uint8_t* at, unsigned width) {
  uint64_t value = 0;
  std::memcpy(&value, at, width);
  return value;
}

std::string Hex(const uint8_t* bytes, size_t size) {
  // Copies the bytes, then formats them with HexData.
  return HexData(std::vector<UINT8>(bytes, bytes + size));
}

}  // namespace

// A number is passed as its word. Anything passed by pointer is placed in memory first, with its
// address in Address, its size in Bytes and the address as the word. Null arguments stay 0, a null
// pointer. The arguments must have passed CheckCall, since the parse results here go unchecked.
Laid LayOut(const Request& r, const CallMemory& memory, unsigned pointerBytes) {
  Laid laid;
  const size_t n = r.Fn->Params.size();
  laid.Words.assign(n, 0);
  laid.Address.assign(n, 0);
  laid.Bytes.assign(n, 0);
  laid.Target.assign(n, 0);
  const auto place = [&](const std::vector<UINT8>& bytes, size_t room) -> uint64_t {
    // The block is as large as the bytes or the room, whichever is larger. A result of 0 marks the
    // whole layout failed and leaves that word 0.
    const uint64_t at = memory.Alloc(std::max(room, bytes.size()));
    if (at == 0) {
      laid.Ok = false;
      return 0;
    }
    if (!bytes.empty()) std::memcpy(memory.At(at), bytes.data(), bytes.size());
    return at;
  };
  for (size_t i = 0; i < n; ++i) {
    const Param& p = r.Fn->Params[i];
    const json& a = r.Arguments[i];
    uint64_t value = 0;
    if (a.is_null()) continue;  // a null pointer
    switch (p.Pass) {
      case Kind::Value:
        Number(a, Most(p.Width), &value);
        laid.Words[i] = value;
        break;
      case Kind::Boolean:
        // As in CheckArgument, a number up to 255 stands for the boolean itself.
        if (a.is_boolean())
          value = a.get<bool>() ? 1 : 0;
        else
          Number(a, 255, &value);
        laid.Words[i] = value;
        break;
      case Kind::Guid: {
        EFI_GUID guid{};
        std::string error;
        ParseGuidText(a.get<std::string>(), &guid, &error);
        const auto* raw = reinterpret_cast<const UINT8*>(&guid);
        // The GUID's 16 bytes are placed in memory as a block, and the function gets their
        // address.
        laid.Words[i] = laid.Address[i] = place({raw, raw + sizeof guid}, 0);
        laid.Bytes[i] = sizeof guid;
        break;
      }
      case Kind::Name: {
        const std::u16string name = Widen(a.get<std::string>());
        const auto* raw = reinterpret_cast<const UINT8*>(name.c_str());
        // The text is widened to UTF-16 with its terminator: "Boot" becomes 10 bytes.
        laid.Words[i] = laid.Address[i] = place({raw, raw + 2 * (name.size() + 1)}, 0);
        laid.Bytes[i] = 2 * (name.size() + 1);
        break;
      }
      case Kind::Cell:
        Number(a, Most(p.Width), &value);
        // A Cell goes both ways: the function gets the address of a width-byte cell holding the
        // given value, which Outputs reads back after the call.
        laid.Words[i] = laid.Address[i] = place({}, p.Width);
        if (laid.Address[i] != 0) Store(memory.At(laid.Address[i]), value, p.Width);
        laid.Bytes[i] = p.Width;
        break;
      case Kind::Bytes:
      case Kind::Buffer: {
        std::vector<UINT8> bytes;
        size_t room = 0;
        // {"size": N} gives N bytes of room with no content copied; from HostMemory they start as
        // zeros.
        if (a.is_object())
          room = a["size"].get<size_t>();
        else
          HexBytes(a, &bytes);
        laid.Words[i] = laid.Address[i] = place(bytes, room);
        laid.Bytes[i] = std::max(room, bytes.size());
        break;
      }
      case Kind::DataCell: {
        std::vector<UINT8> bytes;
        HexBytes(a, &bytes);
        // Two blocks are placed: the given bytes, and a pointer-sized cell (4 or 8 bytes by world)
        // holding their address. The function thus gets a pointer to a pointer and may replace it.
        laid.Target[i] = place(bytes, 0);
        laid.Bytes[i] = bytes.size();
        laid.Words[i] = laid.Address[i] = place({}, pointerBytes);
        if (laid.Address[i] != 0) Store(memory.At(laid.Address[i]), laid.Target[i], pointerBytes);
        break;
      }
    }
  }
  return laid;
}

// Reads what the function left in the laid-out memory after the call. Cells come back as numbers,
// Buffers as hex over their whole laid-out size, and DataCells as where their pointer now leads.
// Values, Bytes, Guids and Names are input only, and parameters passed as null are left out.
json Outputs(const Request& r, const CallMemory& memory, const Laid& laid, unsigned pointerBytes) {
  json out = json::object();
  const auto& params = r.Fn->Params;
  // The value after the call of the Cell that counts the bytes of the parameter named name,
  // when it was given.
  const auto cellValue = [&](const std::string& name, uint64_t* value) {
    for (size_t k = 0; k < params.size(); ++k)
      if (params[k].Sizes == name && params[k].Pass == Kind::Cell && laid.Address[k] != 0) {
        *value = Load(memory.At(laid.Address[k]), params[k].Width);
        return true;
      }
    return false;
  };
  for (size_t i = 0; i < params.size(); ++i) {
    const Param& p = params[i];
    if (laid.Address[i] == 0) continue;
    switch (p.Pass) {
      case Kind::Cell:
        out[p.Name] = Load(memory.At(laid.Address[i]), p.Width);
        break;
      case Kind::Buffer:
        out[p.Name] = Hex(memory.At(laid.Address[i]), laid.Bytes[i]);
        break;
      case Kind::DataCell: {
        const uint64_t now = Load(memory.At(laid.Address[i]), pointerBytes);
        // The bytes it leads to: as many as the size handed back says, within the buffer.
        uint64_t size = 0;
        const bool sized = cellValue(p.Name, &size);
        json d;
        size_t shown = 0;
        // The pointer after the call is compared with the block LayOut placed. Given 4 bytes and a
        // DataSize the call set to 2, 2 bytes are shown. For a new buffer with DataSize 100,
        // min(Limit, 100) bytes are shown.
        if (now == 0) {
          d["pointer"] = "null";
        } else if (now == laid.Target[i]) {
          d["pointer"] = "as given";
          shown = laid.Bytes[i];
        } else {
          d["pointer"] = "another buffer";
          shown = p.Limit;
        }
        if (sized) shown = size_t(std::min<uint64_t>(shown, size));
        if (now != 0) {
          // When the memory cannot read that many bytes at the pointer, bytes is null instead.
          if (memory.Readable(now, shown))
            d["bytes"] = Hex(memory.At(now), shown);
          else
            d["bytes"] = nullptr;
        }
        out[p.Name] = d;
        break;
      }
      default:
        break;  // read by the function only
    }
  }
  return out;
}

}  // namespace boardsim::calls
