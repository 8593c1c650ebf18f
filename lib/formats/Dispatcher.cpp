/*
 * Runs the dispatch loop over a list of DispatchEntry, calls run for each entry in the chosen
 * order, and builds a DispatchReport. Every expression is evaluated once up front, both to refuse
 * malformed ones and to find the BEFORE and AFTER anchors. Each round then scans the waiting
 * entries, non-AtDispatchEnd ones first, and picks the first whose expression is satisfied by what
 * is installed now. The recursive schedule lambda expands that pick into a sequence, with its
 * BEFORE entries ahead and its AFTER entries behind. The sequence runs until run returns false.
 * Finally, every entry missing from Order gets a NotDispatched that explains why.
 */
#include "Dispatcher.h"

#include <optional>

#include "FfsFormat.h"

namespace formats::fv {

namespace {

// Joins GuidLabel names with ", "; returns an empty string for no GUIDs.
std::string Names(const std::vector<EFI_GUID>& guids) {
  std::string text;
  for (const EFI_GUID& g : guids) text += (text.empty() ? "" : ", ") + GuidLabel(g);
  return text;
}

// An entry with no expression is evaluated as TRUE END, so it is satisfied at once and its text is
// "TRUE".
constexpr std::uint8_t TrueDepex[] = {EFI_DEP_TRUE, EFI_DEP_END};

// Ran means scheduled, not necessarily run. When the phase ends partway through a sequence,
// scheduled entries can be missing from Order, and the final loop checks for this.
enum class State { Waiting, Refused, Ran, ReadyNotRunnable };

}  // namespace

std::string DispatchReason::Text() const {
  switch (Why) {
    case Kind::Before:
      return "runs before " + Anchor;
    case Kind::After:
      return "runs after " + Anchor;
    case Kind::DispatchEnd:
      return "nothing else ready; " + Depex +
             (SatisfiedBy.empty() ? "" : ": satisfied by " + Names(SatisfiedBy));
    case Kind::Expression:
      break;
  }
  return Depex + (SatisfiedBy.empty() ? "" : ": satisfied by " + Names(SatisfiedBy));
}

DispatchReport Dispatch(const std::vector<DispatchEntry>& entries, DepexPhase phase,
                        const std::function<bool(const EFI_GUID&)>& installed,
                        const std::function<bool(std::size_t, const DispatchReason&)>& run) {
  DispatchReport report;
  std::vector<State> state(entries.size(), State::Waiting);
  std::vector<std::string> refusal(entries.size());
  const auto evaluate = [&](std::size_t i) {
    const std::vector<std::uint8_t>& depex = entries[i].Depex;
    return depex.empty() ? EvaluateDepex(TrueDepex, phase, installed)
                         : EvaluateDepex(depex, phase, installed);
  };
  // Refused expressions, and where each BEFORE / AFTER entry goes.
  std::vector<DepexEvaluation> first(entries.size());
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // An entry refused here stays Refused and is skipped by every later scan.
    first[i] = evaluate(i);
    if (!first[i].Ok()) {
      state[i] = State::Refused;
      refusal[i] = "refused: " + first[i].Error;
    }
  }
  // Anchored entries are never picked on their own; they run only when their anchor file is
  // scheduled.
  const auto anchored = [&](std::size_t i) {
    return state[i] == State::Waiting &&
           first[i].Anchored != DepexEvaluation::Order::None;
  };

  // The entry, with the BEFORE entries of its file ahead of it and the AFTER ones behind it.
  std::vector<std::pair<std::size_t, DispatchReason>> sequence;
  std::function<void(std::size_t, const DispatchReason&)> schedule =
      [&](std::size_t i, const DispatchReason& reason) {
        // Set before recursing, so an entry anchored back to itself, directly or through a chain,
        // fails anchored() and is not scheduled twice.
        state[i] = State::Ran;  // scheduled: not picked again
        const auto around = [&](DepexEvaluation::Order order) {
          for (std::size_t j = 0; j < entries.size(); ++j) {
            // Matches by FileGuid. Several entries may anchor to one file and are placed in list
            // order, each with its own anchored entries placed around it recursively.
            if (!anchored(j) || first[j].Anchored != order || !(first[j].Anchor == entries[i].FileGuid))
              continue;
            DispatchReason r;
            r.Why = order == DepexEvaluation::Order::Before ? DispatchReason::Kind::Before
                                                            : DispatchReason::Kind::After;
            r.Depex = first[j].Text;
            r.Anchor = entries[i].Name;
            schedule(j, r);
          }
        };
        around(DepexEvaluation::Order::Before);
        sequence.push_back({i, reason});
        around(DepexEvaluation::Order::After);
      };

  while (!report.Ended) {
    std::optional<std::size_t> pick;
    DispatchReason reason;
    // Pass 0 considers only ordinary entries and pass 1 only AtDispatchEnd ones, so an
    // AtDispatchEnd entry is picked only when no ordinary entry is ready.
    for (int pass = 0; pass < 2 && !pick; ++pass) {
      for (std::size_t i = 0; i < entries.size() && !pick; ++i) {
        if (state[i] != State::Waiting || anchored(i) || entries[i].AtDispatchEnd != (pass == 1))
          continue;
        // Evaluated again each round, because earlier runs may have installed more interfaces.
        const DepexEvaluation e = evaluate(i);
        if (!e.Satisfied) continue;
        if (!entries[i].Runnable) {
          // A satisfied entry without a build is marked so it is never considered again, and the
          // scan moves on.
          state[i] = State::ReadyNotRunnable;
          continue;
        }
        pick = i;
        reason.Why = pass == 1 ? DispatchReason::Kind::DispatchEnd : DispatchReason::Kind::Expression;
        reason.Depex = e.Text;
        reason.SatisfiedBy = e.Present;
      }
    }
    if (!pick) break;
    // Each pick builds a fresh sequence.
    sequence.clear();
    schedule(*pick, reason);
    for (const auto& [entry, why] : sequence) {
      report.Order.push_back(entry);
      // Once run returns false, the rest of the sequence stays out of Order and the while loop
      // ends.
      if (!run(entry, why)) {
        report.Ended = true;
        break;
      }
    }
  }

  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (state[i] == State::Ran) {
      bool ran = false;
      // A scheduled entry missing from Order falls through and is reported as cut off by the end
      // of the phase.
      for (std::size_t o : report.Order) ran = ran || o == i;
      if (ran) continue;
    }
    NotDispatched n;
    n.Entry = i;
    if (state[i] == State::Refused) {
      n.Why = refusal[i];
      report.Left.push_back(n);
      continue;
    }
    const DepexEvaluation e = evaluate(i);
    n.Depex = e.Text;
    n.Lacked = e.Absent;
    if (state[i] == State::ReadyNotRunnable) {
      n.Why = "its expression was satisfied, but there is no build of it to run here";
    } else if (state[i] == State::Ran || report.Ended) {
      n.Why = "the phase ended before it ran";
    } else if (e.Anchored != DepexEvaluation::Order::None) {
      const std::string anchor = GuidLabel(e.Anchor);
      std::string name = anchor;
      // The last entry with the anchor's FileGuid supplies the name; if none has it, the GUID's
      // label is used.
      for (const DispatchEntry& d : entries)
        if (d.FileGuid == e.Anchor) name = d.Name;
      n.Why = name + " never ran";
    } else if (e.ScheduleOnRequest) {
      n.Why = "schedule on request: nothing scheduled it";
    } else {
      // An expression with no absent GUIDs can still be false, for example FALSE END or NOT of an
      // installed GUID.
      n.Why = e.Absent.empty() ? "the expression is false" : "lacks " + Names(e.Absent);
    }
    report.Left.push_back(n);
  }
  return report;
}

}  // namespace formats::fv
