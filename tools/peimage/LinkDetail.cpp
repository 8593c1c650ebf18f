/*
 * Turns a linker map and compiler call-graph text into the Markdown detail for one image.
 * ParseLinkMap reads the map, from its "Linker script and memory map" line on, into pieces that
 * each carry an output section, an input section, a size, an object and the symbol after a '$'.
 * AddCallGraph merges call-graph files into one CallGraph of frame sizes and callee edges.
 * LinkDetailMarkdown takes the named .text symbols as the image's routines. It asks
 * RootStackDepths for the worst stack chain from each routine that no other of them calls, then
 * lists code, constant and writable pieces by size, with ShortName demangling each name it shows.
 */
#include "LinkDetail.h"

#include <cxxabi.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <regex>
#include <sstream>

namespace tools::peimage {

namespace {

std::string Trim(const std::string& s) {
  // Trims spaces, tabs and carriage returns from both ends; text that is all blanks gives "".
  const size_t b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) return "";
  return s.substr(b, s.find_last_not_of(" \t\r") - b + 1);
}

// A file-local function's node title carries its file: "PchGpio.cpp:_ZL9ProgramRow".
std::string NodeName(const std::string& title) {
  // Keeps what follows the last colon, so the example gives "_ZL9ProgramRow"; a title with no
  // colon stays as it is.
  const size_t colon = title.rfind(':');
  return colon == std::string::npos ? title : title.substr(colon + 1);
}

}  // namespace

std::vector<MapPiece> ParseLinkMap(const std::string& text) {
  std::vector<MapPiece> pieces;
  std::istringstream in(text);
  std::string line;
  bool started = false;
  std::string output;
  // An output section header is a dotted name, an address and a size alone on a line.
  const std::regex outputHeader(R"(^(\.[A-Za-z_.$]+)\s+0x[0-9a-fA-F]+\s+0x[0-9a-fA-F]+\s*$)");
  const std::regex inputFull(R"(^ (\.[^\s]+)\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$)");
  // A long input name sits alone on its line, with its address, size and object on the next line;
  // pending carries the name across.
  const std::regex inputName(R"(^ (\.[^\s*]+)\s*$)");
  const std::regex inputRest(R"(^\s+0x([0-9a-fA-F]+)\s+0x([0-9a-fA-F]+)\s+(\S.*)$)");
  std::string pending;
  std::smatch m;
  while (std::getline(in, line)) {
    if (!started) {
      // Lines up to and including the first one that starts with "Linker script and memory map"
      // are skipped, and a map without that line yields no pieces.
      started = line.rfind("Linker script and memory map", 0) == 0;
      continue;
    }
    if (std::regex_match(line, m, outputHeader)) {
      output = m[1];
      pending.clear();
      continue;
    }
    if (output.empty()) continue;
    std::string name, size, object;
    if (std::regex_match(line, m, inputFull)) {
      name = m[1];
      size = m[3];
      object = m[4];
    } else if (std::regex_match(line, m, inputName)) {
      pending = m[1];
      continue;
    } else if (!pending.empty() && std::regex_match(line, m, inputRest)) {
      name = pending;
      size = m[2];
      object = m[3];
    } else {
      // An unindented line that is not a section header ends the section, and input lines are
      // ignored until the next header.
      if (!line.empty() && line[0] != ' ') output.clear();  // another top-level statement
      pending.clear();
      continue;
    }
    pending.clear();
    MapPiece p;
    p.Output = output;
    p.Input = name;
    p.Size = std::strtoull(size.c_str(), nullptr, 16);
    p.Object = Trim(object);
    // The symbol is what follows the first '$', so ".text$_ZL9ProgramRow" gives "_ZL9ProgramRow";
    // a name without '$' keeps an empty symbol.
    const size_t dollar = name.find('$');
    if (dollar != std::string::npos) p.Symbol = name.substr(dollar + 1);
    if (p.Size != 0) pieces.push_back(p);
  }
  return pieces;
}

// Called once per file on the same graph: nodes are keyed by NodeName, so one routine seen in two
// files merges into one node. A label with "48 bytes (dynamic,bounded)" sets StackBytes to 48,
// Known and Dynamic; a node seen only in edges stays unknown.
void AddCallGraph(const std::string& text, CallGraph* graph) {
  const std::regex node(R"re(node: \{ title: "([^"]+)" label: "([^"]*)")re");
  const std::regex edge(R"re(edge: \{ sourcename: "([^"]+)" targetname: "([^"]+)")re");
  const std::regex bytes(R"((\d+) bytes \(([a-z,]+)\))");
  std::istringstream in(text);
  std::string line;
  std::smatch m;
  while (std::getline(in, line)) {
    if (std::regex_search(line, m, node)) {
      CallGraph::Node& n = graph->Nodes[NodeName(m[1])];
      const std::string label = m[2];
      std::smatch b;
      if (std::regex_search(label, b, bytes)) {
        n.StackBytes = std::strtoull(b[1].str().c_str(), nullptr, 10);
        n.Known = true;
        n.Dynamic = b[2].str().find("dynamic") != std::string::npos;
      }
    } else if (std::regex_search(line, m, edge)) {
      CallGraph::Node& n = graph->Nodes[NodeName(m[1])];
      const std::string target = NodeName(m[2]);
      // A repeated edge adds its callee only once.
      if (std::find(n.Callees.begin(), n.Callees.end(), target) == n.Callees.end())
        n.Callees.push_back(target);
    }
  }
}

std::vector<StackDepth> RootStackDepths(const CallGraph& graph,
                                        const std::set<std::string>& inImage) {
  // Callees of image routines cannot be roots, but self-calls are skipped here, so a routine that
  // only calls itself can still be one.
  std::set<std::string> called;
  for (const auto& [name, node] : graph.Nodes)
    if (inImage.count(name))
      for (const std::string& c : node.Callees)
        if (c != name) called.insert(c);

  std::map<std::string, StackDepth> memo;
  std::set<std::string> onPath;
  // worst returns the deepest chain from name, memoised by name. onPath holds the routines of the
  // current descent, and a callee already on it sets Recursive and adds no bytes.
  std::function<StackDepth(const std::string&)> worst = [&](const std::string& name) {
    if (auto it = memo.find(name); it != memo.end()) return it->second;
    StackDepth d;
    d.Routine = name;
    d.Path = {name};
    // Calls through pointers end in this node, which is flagged, counts 0 bytes and is left out of
    // the chain.
    if (name == "__indirect_call") {
      d.Indirect = true;
      d.Path.clear();
      return d;
    }
    const auto it = graph.Nodes.find(name);
    // A routine without a frame size counts 0 bytes and marks the chain Unknown, but keeps its
    // name in the path.
    if (it == graph.Nodes.end() || !it->second.Known) {
      d.Unknown = true;
      return d;
    }
    d.Bytes = it->second.StackBytes;
    onPath.insert(name);
    StackDepth deepest;
    for (const std::string& c : it->second.Callees) {
      if (onPath.count(c)) {
        d.Recursive = true;
        continue;
      }
      const StackDepth sub = worst(c);
      d.Indirect |= sub.Indirect;
      d.Unknown |= sub.Unknown;
      d.Recursive |= sub.Recursive;
      // The callee with the most bytes wins, and a tie keeps the earlier one, unless that one has
      // an empty path, such as the pointer node. For example, a 32-byte frame that calls A (16)
      // and B (40) gives 72 bytes, with B in the chain.
      if (sub.Bytes > deepest.Bytes || deepest.Path.empty()) deepest = sub;
    }
    onPath.erase(name);
    d.Bytes += deepest.Bytes;
    d.Path.insert(d.Path.end(), deepest.Path.begin(), deepest.Path.end());
    memo[name] = d;
    return d;
  };

  std::vector<StackDepth> roots;
  for (const std::string& name : inImage)
    if (!called.count(name) && graph.Nodes.count(name) && graph.Nodes.at(name).Known)
      roots.push_back(worst(name));
  std::sort(roots.begin(), roots.end(), [](const StackDepth& a, const StackDepth& b) {
    return a.Bytes != b.Bytes ? a.Bytes > b.Bytes : a.Routine < b.Routine;
  });
  return roots;
}

// A name that cannot be demangled, such as a C name, comes back unchanged.
std::string ShortName(const std::string& mangled) {
  int status = 0;
  char* text = abi::__cxa_demangle(mangled.c_str(), nullptr, nullptr, &status);
  if (status != 0 || text == nullptr) {
    std::free(text);
    return mangled;
  }
  std::string name = text;
  std::free(text);
  // Drop the parameter list: the last top-level parenthesis group.
  int depth = 0;
  // Scans from the end, so "ns::f(int) const" loses "(int) const" and becomes "ns::f"; a group
  // that starts at index 0 is kept.
  for (size_t i = name.size(); i-- > 0;) {
    if (name[i] == ')') ++depth;
    if (name[i] == '(' && --depth == 0) {
      if (i > 0) name.resize(i);
      break;
    }
  }
  const std::string anonymous = "(anonymous namespace)::";
  for (size_t at; (at = name.find(anonymous)) != std::string::npos;)
    name.erase(at, anonymous.size());
  return name;
}

namespace {

// "PchGpio.cpp.o", "libchipset_access.a(PciCapability.cpp.o)": the source file's name.
std::string SourceOf(const std::string& object) {
  // "libchipset_access.a(PciCapability.cpp.o)" gives "PciCapability.cpp": the text inside the
  // parentheses is kept, then folders and a trailing ".o" are dropped.
  std::string o = object;
  if (const size_t open = o.find('('); open != std::string::npos)
    o = o.substr(open + 1, o.size() - open - 2);
  if (const size_t slash = o.rfind('/'); slash != std::string::npos) o = o.substr(slash + 1);
  if (o.size() > 2 && o.compare(o.size() - 2, 2, ".o") == 0) o.resize(o.size() - 2);
  return o;
}

std::string PieceName(const MapPiece& p) {
  // Pieces without a '$' symbol show their input section name.
  if (!p.Symbol.empty()) return ShortName(p.Symbol);
  return "(unnamed " + p.Input + ")";
}

}  // namespace

std::string LinkDetailMarkdown(const std::vector<MapPiece>& pieces, const CallGraph& graph,
                               const std::string& entry, std::size_t top) {
  std::string out;
  std::set<std::string> inImage;
  // The image's routines are the named .text pieces; unnamed .text pieces still count toward the
  // code size below.
  for (const MapPiece& p : pieces)
    if (p.Output == ".text" && !p.Symbol.empty()) inImage.insert(p.Symbol);

  const std::vector<StackDepth> roots = RootStackDepths(graph, inImage);
  out +=
      "\nWorst-case stack depth of the entry point and of every routine reached through a "
      "pointer (from the compiler's call graph and frame sizes; a call through a pointer "
      "or into code outside the image counts as 0 bytes):\n\n";
  out += "| Routine | Stack bytes | Deepest chain | Notes |\n|---|---:|---|---|\n";
  for (const StackDepth& d : roots) {
    std::string chain;
    for (const std::string& step : d.Path) chain += (chain.empty() ? "" : " → ") + ShortName(step);
    std::string notes;
    if (ShortName(d.Routine) == entry) notes += "entry point";
    if (d.Indirect) notes += std::string(notes.empty() ? "" : "; ") + "calls through pointers";
    if (d.Unknown) notes += std::string(notes.empty() ? "" : "; ") + "callee without a figure";
    if (d.Recursive) notes += std::string(notes.empty() ? "" : "; ") + "recursive";
    out += "| " + ShortName(d.Routine) + " | " + std::to_string(d.Bytes) + " | " + chain + " | " +
           notes + " |\n";
  }

  // Only .text, .rdata, .data and .bss are listed; other output sections are left out.
  std::vector<MapPiece> code, tables, data;
  std::uint64_t codeTotal = 0;
  for (const MapPiece& p : pieces) {
    if (p.Output == ".text") {
      code.push_back(p);
      codeTotal += p.Size;
    } else if (p.Output == ".rdata") {
      tables.push_back(p);
    } else if (p.Output == ".data" || p.Output == ".bss") {
      data.push_back(p);
    }
  }
  // Largest first, with ties broken by input section name, so the tables come out the same on
  // every run.
  const auto bySize = [](const MapPiece& a, const MapPiece& b) {
    return a.Size != b.Size ? a.Size > b.Size : a.Input < b.Input;
  };
  std::sort(code.begin(), code.end(), bySize);
  std::sort(tables.begin(), tables.end(), bySize);
  std::sort(data.begin(), data.end(), bySize);

  // An empty list is omitted. After the first top rows, the rest are summed into one row, so with
  // top 12, 15 pieces give 12 rows and "(3 more)".
  const auto list = [&](const std::string& title, const std::vector<MapPiece>& v) {
    if (v.empty()) return;
    out += "\n" + title + "\n\n| Name | Bytes | From |\n|---|---:|---|\n";
    std::uint64_t rest = 0;
    for (size_t i = 0; i < v.size(); ++i) {
      if (i < top)
        out += "| " + PieceName(v[i]) + " | " + std::to_string(v[i].Size) + " | " +
               SourceOf(v[i].Object) + " |\n";
      else
        rest += v[i].Size;
    }
    if (v.size() > top)
      out += "| (" + std::to_string(v.size() - top) + " more) | " + std::to_string(rest) + " | |\n";
  };
  list("Code by routine (" + std::to_string(code.size()) + " routines, " +
           std::to_string(codeTotal) + " bytes before section alignment):",
       code);
  list("Largest constant data (descriptors, interfaces, tables, GUIDs):", tables);
  list("Writable data:", data);
  return out;
}

}  // namespace tools::peimage
