// The dispatcher against a table of expressions, over a small database of installed GUIDs that
// the dispatched entries add to.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "Dispatcher.h"
#include "FfsFormat.h"

namespace formats::fv {
namespace {

// These are three GUIDs told apart by Data1 and the last byte; their printed forms appear in the
// expected reasons.
constexpr EFI_GUID A = {0xA, 0, 0, {0, 0, 0, 0, 0, 0, 0, 1}};
constexpr EFI_GUID B = {0xB, 0, 0, {0, 0, 0, 0, 0, 0, 0, 2}};
constexpr EFI_GUID C = {0xC, 0, 0, {0, 0, 0, 0, 0, 0, 0, 3}};

std::vector<std::uint8_t> Bytes(std::initializer_list<DepexOp> ops) {
  const std::vector<DepexOp> list(ops);
  return EncodeDepex(list);
}

// A dispatch entry plus what the test's callback does when it runs. Installs are added to the
// database, and EndsPhase makes the callback tell Dispatch to stop.
struct Module {
  DispatchEntry Entry;
  std::vector<EFI_GUID> Installs;  // what running it installs
  bool EndsPhase = false;
};

// The file GUID matters only to BEFORE and AFTER expressions that name it.
Module M(const char* name, std::vector<std::uint8_t> depex, std::vector<EFI_GUID> installs = {},
         EFI_GUID file = {}) {
  return {{name, file, std::move(depex)}, std::move(installs)};
}

// Order holds names as they ran and Reasons the text given for each. Left holds the entries never
// run, keyed by name.
struct Outcome {
  std::vector<std::string> Order;
  std::map<std::string, std::string> Reasons;
  std::map<std::string, NotDispatched> Left;
  bool Ended = false;
};

// installed is taken by value and grows as modules run, so each call starts from its own database.
Outcome DispatchModules(std::vector<Module> modules, DepexPhase phase, std::vector<EFI_GUID> installed = {}) {
  std::vector<DispatchEntry> entries;
  for (const Module& m : modules) entries.push_back(m.Entry);
  Outcome out;
  const DispatchReport report = Dispatch(
      entries, phase,
      [&](const EFI_GUID& g) {
        // Answers whether a GUID is installed at the moment Dispatch asks, so installs made by
        // earlier runs count.
        return std::find(installed.begin(), installed.end(), g) != installed.end();
      },
      [&](std::size_t i, const DispatchReason& why) {
        // i indexes entries, built in the same order as modules, so modules[i] is the one that
        // ran.
        out.Order.push_back(entries[i].Name);
        out.Reasons[entries[i].Name] = why.Text();
        for (const EFI_GUID& g : modules[i].Installs) installed.push_back(g);
        // Returning false ends the phase: Dispatch then reports Ended and runs nothing more.
        return !modules[i].EndsPhase;
      });
  for (const NotDispatched& n : report.Left) out.Left[entries[n.Entry].Name] = n;
  out.Ended = report.Ended;
  return out;
}

// These are shorthands for the two opcodes that carry no GUID.
const auto End = DepexOp{EFI_DEP_END, {}};
const auto True = DepexOp{EFI_DEP_TRUE, {}};

TEST(Dispatcher, ExpressionsAgainstWhatIsInstalled) {
  // One module with the expression, and C installed from the start.
  struct Case {
    const char* What;
    std::vector<std::uint8_t> Depex;
    bool Runs;
    std::vector<EFI_GUID> Lacked;
  };
  const Case cases[] = {
      {"TRUE", Bytes({True, End}), true, {}},
      {"FALSE", Bytes({{EFI_DEP_FALSE, {}}, End}), false, {}},
      {"no expression", {}, true, {}},
      {"PUSH present", Bytes({{EFI_DEP_PUSH, C}, End}), true, {}},
      {"PUSH absent", Bytes({{EFI_DEP_PUSH, A}, End}), false, {A}},
      {"AND, one absent", Bytes({{EFI_DEP_PUSH, C}, {EFI_DEP_PUSH, A}, {EFI_DEP_AND, {}}, End}),
       false, {A}},
      {"AND, both present",
       Bytes({{EFI_DEP_PUSH, C}, {EFI_DEP_PUSH, C}, {EFI_DEP_AND, {}}, End}), true, {}},
      {"OR, one present", Bytes({{EFI_DEP_PUSH, A}, {EFI_DEP_PUSH, C}, {EFI_DEP_OR, {}}, End}),
       true, {A}},
      {"OR, none present", Bytes({{EFI_DEP_PUSH, A}, {EFI_DEP_PUSH, B}, {EFI_DEP_OR, {}}, End}),
       false, {A, B}},
      {"NOT absent", Bytes({{EFI_DEP_PUSH, A}, {EFI_DEP_NOT, {}}, End}), true, {A}},
      {"NOT present", Bytes({{EFI_DEP_PUSH, C}, {EFI_DEP_NOT, {}}, End}), false, {}},
      {"(C OR A) AND NOT B",
       Bytes({{EFI_DEP_PUSH, C}, {EFI_DEP_PUSH, A}, {EFI_DEP_OR, {}}, {EFI_DEP_PUSH, B},
              {EFI_DEP_NOT, {}}, {EFI_DEP_AND, {}}, End}),
       true, {A, B}},
  };
  // C is installed from the start. Lacked is checked only for modules that did not run; it lists
  // each pushed GUID found absent, e.g. both A and B when A OR B fails.
  for (const Case& c : cases) {
    const Outcome o = DispatchModules({M("M", c.Depex)}, DepexPhase::Pei, {C});
    EXPECT_EQ(o.Order.size(), c.Runs ? 1u : 0u) << c.What;
    if (c.Runs) continue;
    ASSERT_EQ(o.Left.count("M"), 1u) << c.What;
    EXPECT_EQ(o.Left.at("M").Lacked, c.Lacked) << c.What;
  }
  // What satisfied it is named.
  const Outcome o = DispatchModules({M("M", Bytes({{EFI_DEP_PUSH, C}, End}))}, DepexPhase::Pei, {C});
  // The reason names the expression, here the single GUID, then the installed GUID that made it
  // true.
  EXPECT_EQ(o.Reasons.at("M"), "0000000C-0000-0000-0000-000000000003: satisfied by "
                               "0000000C-0000-0000-0000-000000000003");
}

TEST(Dispatcher, ReadyModulesRunInListOrderAndAgainAfterEachInstall) {
  // Y waits for what Z installs; X is ready at once; W waits for what Y installs. Z comes late
  // in the list but is ready, so it runs after X; its install makes Y ready, which runs before
  // V (ready all along, but later in the list); then W, then V.
  const Outcome o = DispatchModules({M("Y", Bytes({{EFI_DEP_PUSH, A}, End}), {B}),
                                     M("X", Bytes({True, End})),
                                     M("W", Bytes({{EFI_DEP_PUSH, B}, End})),
                                     M("Z", Bytes({True, End}), {A}),
                                     M("V", Bytes({True, End})),
                                     M("Never", Bytes({{EFI_DEP_PUSH, C}, End}))},
                        DepexPhase::Pei);
  EXPECT_EQ(o.Order, (std::vector<std::string>{"X", "Z", "Y", "W", "V"}));
  // Only Never is left, because nothing installs C.
  ASSERT_EQ(o.Left.size(), 1u);
  EXPECT_EQ(o.Left.at("Never").Lacked, std::vector<EFI_GUID>{C});
  EXPECT_EQ(o.Left.at("Never").Why, "lacks 0000000C-0000-0000-0000-000000000003");
}

TEST(Dispatcher, AtDispatchEndRunsOnlyWhenNothingElseIsReady) {
  Module end = M("End", Bytes({True, End}));
  end.Entry.AtDispatchEnd = true;
  // End is first in the list and ready from the start, yet it waits until First has run and Late,
  // made ready by First's A, has run too.
  const Outcome o = DispatchModules({end, M("Late", Bytes({{EFI_DEP_PUSH, A}, End})),
                                     M("First", Bytes({True, End}), {A})},
                        DepexPhase::Pei);
  EXPECT_EQ(o.Order, (std::vector<std::string>{"First", "Late", "End"}));
  // An end-of-dispatch entry's reason is its expression's reason prefixed by "nothing else ready;
  // ".
  EXPECT_EQ(o.Reasons.at("End"), "nothing else ready; TRUE");
}

TEST(Dispatcher, BeforeAndAfterRunNextToTheirFileInDxe) {
  const EFI_GUID fileP = {0x1000, 0, 0, {1}}, fileQ = {0x2000, 0, 0, {2}};
  // P waits for A, which only Q installs. Before and After name P's file GUID, Orphan names C,
  // which is no file's GUID here, and OnRequest starts with SOR.
  const Outcome o = DispatchModules({M("After", Bytes({{EFI_DEP_AFTER, fileP}, End})),
                                     M("Before", Bytes({{EFI_DEP_BEFORE, fileP}, End})),
                                     M("P", Bytes({{EFI_DEP_PUSH, A}, End}), {}, fileP),
                                     M("Q", Bytes({True, End}), {A}, fileQ),
                                     M("Orphan", Bytes({{EFI_DEP_AFTER, C}, End})),
                                     M("OnRequest", Bytes({{EFI_DEP_SOR, {}}, True, End}))},
                        DepexPhase::Dxe);
  // Before runs directly ahead of P and After directly behind it, once P itself is ready. Neither
  // of them tests an installed GUID.
  EXPECT_EQ(o.Order, (std::vector<std::string>{"Q", "Before", "P", "After"}));
  EXPECT_EQ(o.Reasons.at("Before"), "runs before P");
  EXPECT_EQ(o.Reasons.at("After"), "runs after P");
  EXPECT_EQ(o.Left.at("Orphan").Why, "0000000C-0000-0000-0000-000000000003 never ran");
  // An SOR module stays unrun unless something schedules it, and nothing here does.
  EXPECT_EQ(o.Left.at("OnRequest").Why, "schedule on request: nothing scheduled it");
}

TEST(Dispatcher, MalformedAndWrongPhaseExpressionsAreRefused) {
  struct Case {
    const char* What;
    std::vector<std::uint8_t> Depex;
    DepexPhase Phase;
    const char* Why;
  };
  // Each expected reason is prefixed by "refused: " and names the opcode with its byte offset. In
  // "GUID cut off" the PUSH is followed by only three bytes, short of the 16 a GUID needs.
  const Case cases[] = {
      {"no END", Bytes({True}), DepexPhase::Pei, "refused: no END"},
      {"AND of one", Bytes({True, {EFI_DEP_AND, {}}, End}), DepexPhase::Pei,
       "refused: AND at byte 1 needs two operands"},
      {"GUID cut off", {EFI_DEP_PUSH, 1, 2, EFI_DEP_END}, DepexPhase::Dxe,
       "refused: PUSH at byte 0: the GUID is cut off"},
      {"BEFORE in PEI", Bytes({{EFI_DEP_BEFORE, A}, End}), DepexPhase::Pei,
       "refused: BEFORE at byte 0 is DXE-only"},
      {"AFTER in PEI", Bytes({{EFI_DEP_AFTER, A}, End}), DepexPhase::Pei,
       "refused: AFTER at byte 0 is DXE-only"},
      {"SOR in PEI", Bytes({{EFI_DEP_SOR, {}}, True, End}), DepexPhase::Pei,
       "refused: SOR at byte 0 is DXE-only"},
      {"SOR not first", Bytes({True, {EFI_DEP_SOR, {}}, End}), DepexPhase::Dxe,
       "refused: SOR at byte 1 is not the first opcode"},
      {"unknown opcode", {0x0A, EFI_DEP_END}, DepexPhase::Dxe,
       "refused: opcode 0x0A at byte 0 is not a depex opcode"},
  };
  for (const Case& c : cases) {
    // The refused module does not hold up the others.
    const Outcome o =
        DispatchModules({M("Bad", c.Depex), M("Good", Bytes({True, End}))}, c.Phase);
    // Good runs alone, since a refused expression never blocks the others.
    EXPECT_EQ(o.Order, std::vector<std::string>{"Good"}) << c.What;
    ASSERT_EQ(o.Left.count("Bad"), 1u) << c.What;
    EXPECT_EQ(o.Left.at("Bad").Why, c.Why) << c.What;
  }
}

TEST(Dispatcher, APhaseEndStopsTheDispatch) {
  // Resets installs A, then ends the phase. Next, which waits for A, is therefore ready but never
  // run.
  Module resets = M("Resets", Bytes({True, End}), {A});
  resets.EndsPhase = true;
  const Outcome o = DispatchModules({resets, M("Next", Bytes({{EFI_DEP_PUSH, A}, End}))},
                        DepexPhase::Pei);
  EXPECT_TRUE(o.Ended);
  EXPECT_EQ(o.Order, std::vector<std::string>{"Resets"});
  EXPECT_EQ(o.Left.at("Next").Why, "the phase ended before it ran");
}

// A file nothing here can run is considered all the same: when ready it is reported as such and
// installs nothing, so what waits for it stays waiting; when never ready, with what it lacked.
TEST(Dispatcher, AFileThatCannotRunIsReportedReadyOrLacking) {
  // Foreign would install A if it ran, and Waiting lacks C and cannot run either.
  Module foreign = M("Foreign", Bytes({True, End}), {A});
  foreign.Entry.Runnable = false;
  Module waiting = M("Waiting", Bytes({{EFI_DEP_PUSH, C}, End}));
  waiting.Entry.Runnable = false;
  const Outcome o = DispatchModules(
      {foreign, waiting, M("NeedsForeign", Bytes({{EFI_DEP_PUSH, A}, End})), M("X", Bytes({True, End}))},
      DepexPhase::Pei);
  // Only X runs. Foreign's Runnable false keeps the callback from being called, so its A is never
  // installed.
  EXPECT_EQ(o.Order, std::vector<std::string>{"X"});
  EXPECT_EQ(o.Left.at("Foreign").Why,
            "its expression was satisfied, but there is no build of it to run here");
  // A file left for that reason still carries the text of its expression.
  EXPECT_EQ(o.Left.at("Foreign").Depex, "TRUE");
  EXPECT_EQ(o.Left.at("Waiting").Why, "lacks 0000000C-0000-0000-0000-000000000003");
  EXPECT_EQ(o.Left.at("NeedsForeign").Lacked, std::vector<EFI_GUID>{A});
}

}  // namespace
}  // namespace formats::fv
