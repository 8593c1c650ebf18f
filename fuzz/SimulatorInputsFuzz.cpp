// The simulator's own inputs, each harness one kind of file: board descriptions, state files,
// NVRAM store files, trace filters, scenario files. Whatever the bytes, the reader either refuses them with a
// message or gives a value the rest of the simulator can use; nothing throws past it, nothing
// reads out of bounds, and what it accepts survives a round trip.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "Board.h"
#include "ScenarioFile.h"
#include "TraceSpec.h"
#include "VariableStore.h"

namespace {

[[noreturn]] void Finding(const char* what) {
  __builtin_trap();
  (void)what;
}

int BoardDescription(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto machine = host::board::ParseMachine(text, &error);
  if (!machine) {
    if (error.empty()) Finding("refusal without a message");
    return 0;
  }
  host::board::Board board(*machine);  // building it must hold too (memory regions, cards)
  return 0;
}

int StateFile(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto state = host::board::PersistentState::FromJson(text, &error);
  if (!state) {
    if (error.empty()) Finding("refusal without a message");
    return 0;
  }
  host::board::Board board;
  board.Restore(*state);
  // What a board restores from a state, it saves as the same state.
  const auto again = host::board::PersistentState::FromJson(board.Persistent().ToJson(), &error);
  if (!again) Finding("a saved state does not load back");
  return 0;
}

// The first byte chooses: with its low bit set, the rest is what follows the header (the
// count and the records), and the harness adds the header and the checksum, so that the record
// parser behind the checksum meets every input (one input in millions has a right checksum by
// chance); otherwise the rest is the whole file as it stands.
std::vector<UINT8> NvramFileBytes(const uint8_t* data, size_t size) {
  if (size == 0) return {};
  if ((data[0] & 1) == 0) return std::vector<UINT8>(data + 1, data + size);
  std::vector<UINT8> bytes = {'H', 'N', 'V', 'S', 'T', 'O', 'R', 'E', 1, 0, 0, 0};
  bytes.insert(bytes.end(), data + 1, data + size);
  const UINT32 crc = host::nvram::StoreFileChecksum(bytes);
  for (int i = 0; i < 4; ++i) bytes.push_back(UINT8(crc >> (8 * i)));
  return bytes;
}

int NvramFile(const uint8_t* data, size_t size) {
  const std::vector<UINT8> bytes = NvramFileBytes(data, size);
  std::vector<host::nvram::Variable> variables;
  std::string error;
  if (!host::nvram::VariableStore::Deserialize(bytes, &variables, &error)) {
    if (error.empty()) Finding("refusal without a message");
    return 0;
  }
  host::nvram::VariableStore store;
  for (auto& v : variables) store.Put(v.Name, v.Guid, v.Attributes, v.Data);
  // An accepted file saves as the same bytes, and every variable is found by its name.
  if (store.Serialize() != bytes) Finding("round trip changed the file");
  for (const auto& v : variables) {
    UINTN n = 0;
    if (store.Get(std::u16string(v.Name).c_str(), v.Guid, nullptr, &n, nullptr) !=
        EFI_BUFFER_TOO_SMALL)
      Finding("a loaded variable is not found");
  }
  return 0;
}

int TraceFilter(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string error;
  const auto filter = boardsim::ParseTraceFilter(text, &error);
  if (!filter && error.empty()) Finding("refusal without a message");
  return 0;
}

// A scenario file: refused with a message, or every expectation's pointer followed through a
// record without a throw, and the accepted scenario reads back the same from its own text.
int ScenarioFile(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  nlohmann::json scenario;
  std::string error;
  if (!boardsim::ParseScenario(text, &scenario, &error)) {
    if (error.empty()) Finding("refusal without a message");
    return 0;
  }
  static const nlohmann::json record = {
      {"pei", {{"bootMode", "0x00"}, {"steps", {{{"name", "a"}}, {{"name", "b"}}}}}},
      {"registers", {{"io:0x0cf9", "0x06"}}},
      {"a/b", {1, 2, 3}}};
  for (const nlohmann::json& e : scenario.value("expect", nlohmann::json::array()))
    (void)boardsim::FindInRecord(record, e["at"].get<std::string>());
  nlohmann::json again;
  if (!boardsim::ParseScenario(scenario.dump(), &again, &error) || again != scenario)
    Finding("an accepted scenario does not read back");
  return 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
#if defined(FUZZ_BOARD_DESCRIPTION)
  return BoardDescription(data, size);
#elif defined(FUZZ_STATE_FILE)
  return StateFile(data, size);
#elif defined(FUZZ_NVRAM_FILE)
  return NvramFile(data, size);
#elif defined(FUZZ_TRACE_FILTER)
  return TraceFilter(data, size);
#elif defined(FUZZ_SCENARIO_FILE)
  return ScenarioFile(data, size);
#endif
}
