// The report of one phase's fault sweep, as data: the boot without a fault, and every point
// (one service call failed) with how its run ended and the rules it broke. fault_sweep and
// dxe_fault_sweep build it, print it and write it (--report); `boardsim sweep` puts both phases
// into one file, and `boardsim sweep --merge` joins the reports of shards into the report of one
// run.
//
// Shards: shard I of N (--shard I/N) runs the points whose number p (0 for the first service
// call of the boot without a fault, in call order) has p % N == I - 1. Every shard runs the
// boot without a fault, so every shard knows the whole list of points; the N shards together
// run each point exactly once.
#pragma once

#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sweep {

struct Shard {
  unsigned Index = 1;  // 1..Count
  unsigned Count = 1;
  bool Has(size_t point) const { return point % Count == Index - 1; }
  std::string Text() const { return std::to_string(Index) + "/" + std::to_string(Count); }
};

// "I/N" with 1 <= I <= N <= 10000, decimal.
inline bool ParseShard(const std::string& text, Shard* out, std::string* error) {
  const size_t slash = text.find('/');
  auto number = [](const std::string& s, unsigned* value) {
    if (s.empty() || s.size() > 5 || s.find_first_not_of("0123456789") != std::string::npos)
      return false;
    *value = static_cast<unsigned>(std::stoul(s));
    return true;
  };
  Shard s;
  if (slash == std::string::npos || !number(text.substr(0, slash), &s.Index) ||
      !number(text.substr(slash + 1), &s.Count) || s.Count == 0 || s.Count > 10000 ||
      s.Index == 0 || s.Index > s.Count) {
    *error = "shard \"" + text + "\": I/N with 1 <= I <= N <= 10000 expected";
    return false;
  }
  *out = s;
  return true;
}

// A phase's report: {"phase", "name", "shard", "calls", "clean": {"outcome", "broken"},
// "points": [{"point", "service", "nth", "status", "outcome", "broken", "lost"}]}. "lost" is
// what the run took away compared with the boot without a fault: publications it lacks
// ("PPI <guid>", "HOB <guid>", "record <name>", "protocol ...", "variable ...") and the ones
// whose contents differ ("... changed").
inline nlohmann::json PhaseReport(const std::string& phase, const std::string& name,
                                  const Shard& shard, size_t calls, const std::string& outcome,
                                  const std::vector<std::string>& broken) {
  return {{"phase", phase},
          {"name", name},
          {"shard", shard.Text()},
          {"calls", calls},
          {"clean", {{"outcome", outcome}, {"broken", broken}}},
          {"points", nlohmann::json::array()}};
}

inline void AddPoint(nlohmann::json* report, size_t point, const std::string& service,
                     unsigned nth, const std::string& status, const std::string& outcome,
                     const std::vector<std::string>& broken,
                     const std::vector<std::string>& lost = {}) {
  (*report)["points"].push_back({{"point", point},
                                 {"service", service},
                                 {"nth", nth},
                                 {"status", status},
                                 {"outcome", outcome},
                                 {"broken", broken},
                                 {"lost", lost}});
}

// What a run took away: the items of the boot without a fault (item -> contents) that the run
// lacks, and those whose contents differ, in the order of the clean boot's items.
inline std::vector<std::string> Losses(const std::map<std::string, std::string>& clean,
                                       const std::map<std::string, std::string>& run) {
  std::vector<std::string> lost;
  for (const auto& [item, contents] : clean) {
    const auto found = run.find(item);
    if (found == run.end())
      lost.push_back(item);
    else if (found->second != contents)
      lost.push_back(item + " changed");
  }
  return lost;
}

inline size_t BrokenRules(const nlohmann::json& report) {
  size_t n = report["clean"]["broken"].size();
  for (const nlohmann::json& p : report["points"]) n += p["broken"].size();
  return n;
}

// What a point is, in words: "GetVariable call 3 failed with EFI_NOT_FOUND".
inline std::string DescribePoint(const nlohmann::json& p) {
  return p["service"].get<std::string>() + " call " + std::to_string(p["nth"].get<unsigned>()) +
         " failed with " + p["status"].get<std::string>();
}

// Every broken rule, then the summary line and how many runs ended each way.
inline void PrintPhaseReport(const nlohmann::json& report) {
  for (const nlohmann::json& why : report["clean"]["broken"])
    std::printf("  BROKEN: the boot without a fault: %s\n", why.get<std::string>().c_str());
  std::map<std::string, unsigned> outcomes;
  for (const nlohmann::json& p : report["points"]) {
    ++outcomes[p["outcome"].get<std::string>()];
    for (const nlohmann::json& why : p["broken"])
      std::printf("  BROKEN: %s: %s\n", DescribePoint(p).c_str(), why.get<std::string>().c_str());
  }
  const std::string shard = report["shard"].get<std::string>();
  std::printf("%s %s: boot without a fault %s, %zu service calls; %s%zu points tried, %zu broken "
              "rules\n",
              report["phase"].get<std::string>().c_str(), report["name"].get<std::string>().c_str(),
              report["clean"]["outcome"].get<std::string>().c_str(),
              report["calls"].get<size_t>(),
              shard == "1/1" ? "" : ("shard " + shard + ": ").c_str(), report["points"].size(),
              BrokenRules(report));
  for (const auto& [outcome, count] : outcomes) std::printf("  %4u  %s\n", count, outcome.c_str());
}

// Joins the reports of one phase's shards (each its own share, all from the same boot without
// a fault) into the report of one whole run; false with the reason when they are not the shards
// of one sweep or do not make up the whole.
inline bool MergePhaseReports(const std::vector<nlohmann::json>& shards, nlohmann::json* out,
                              std::string* error) {
  if (shards.empty()) {
    *error = "no reports";
    return false;
  }
  const nlohmann::json& first = shards.front();
  const std::string what = first["phase"].get<std::string>() + " " +
                           first["name"].get<std::string>();
  nlohmann::json merged = first;
  merged["shard"] = "1/1";
  merged["points"] = nlohmann::json::array();
  std::vector<const nlohmann::json*> byPoint(first["calls"].get<size_t>(), nullptr);
  for (const nlohmann::json& s : shards) {
    if (s["calls"] != first["calls"] || s["clean"] != first["clean"]) {
      *error = what + ": shards " + first["shard"].get<std::string>() + " and " +
               s["shard"].get<std::string>() + " disagree on the boot without a fault";
      return false;
    }
    for (const nlohmann::json& p : s["points"]) {
      const size_t n = p["point"].get<size_t>();
      if (n >= byPoint.size() || byPoint[n] != nullptr) {
        *error = what + ": point " + std::to_string(n) +
                 (n >= byPoint.size() ? " beyond the service calls" : " in two reports");
        return false;
      }
      byPoint[n] = &p;
    }
  }
  for (size_t n = 0; n < byPoint.size(); ++n) {
    if (byPoint[n] == nullptr) {
      *error = what + ": point " + std::to_string(n) + " is in no report (a shard is missing)";
      return false;
    }
    merged["points"].push_back(*byPoint[n]);
  }
  *out = std::move(merged);
  return true;
}

// The per-point table of both phases of a sweep (a "boardsim sweep" report), in Markdown: what
// each fault took away. Kept in the tree per scenario, so that a change shows in review.
inline std::string LossTable(const nlohmann::json& sweepReport, const std::string& title) {
  std::string out = "# What each fault takes away: " + title + "\n\n"
                    "Written by `boardsim sweep --losses FILE --update-losses`; `boardsim sweep "
                    "--losses FILE` fails when the sweep no longer matches it. Each point fails "
                    "one service call of the boot; the last column lists what the boot without a "
                    "fault publishes and this run does not (PPIs, GUID HOBs, protocols, "
                    "variables, records published through PPIs), or publishes with other "
                    "contents (\"changed\").\n";
  for (const nlohmann::json& phase : sweepReport["phases"]) {
    out += "\n## " + phase.value("phase", std::string("?")) + "\n\n";
    if (phase.contains("skipped")) {
      out += phase["skipped"].get<std::string>() + "\n";
      continue;
    }
    out += "Boot without a fault: " + phase["clean"]["outcome"].get<std::string>() + ".\n\n";
    out += "| point | call failed | outcome | taken away |\n|---:|---|---|---|\n";
    for (const nlohmann::json& p : phase["points"]) {
      std::string lost;
      for (const nlohmann::json& item : p.value("lost", nlohmann::json::array()))
        lost += (lost.empty() ? "" : "; ") + item.get<std::string>();
      out += "| " + std::to_string(p["point"].get<size_t>()) + " | " + DescribePoint(p) + " | " +
             p["outcome"].get<std::string>() + " | " + (lost.empty() ? "nothing" : lost) + " |\n";
    }
  }
  return out;
}

}  // namespace sweep
