// What an image is made of, from its link: the code of each routine and the constant tables
// (from the linker's map), and the worst-case stack depth of each routine that nothing in the
// image calls directly, i.e. the entry point and every routine reached through a pointer
// (callbacks, PPI and protocol functions, hooks), from the compiler's call graph with its
// stack use per function (GCC -fcallgraph-info=su, one .ci file per object).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace tools::peimage {

// One input section of the map: ".text$_Z9FillBytesPvyh" at its address, with its size.
struct MapPiece {
  std::string Output;  // output section: .text, .rdata, .data, .bss
  std::string Input;   // input section name as the map lists it
  std::string Symbol;  // the mangled name after '$', or "" for a plain section
  std::uint64_t Size = 0;
  std::string Object;  // the object (or archive member) it came from
};

// The pieces of the map's output sections, in map order; sizes of 0 are left out.
std::vector<MapPiece> ParseLinkMap(const std::string& text);

struct CallGraph {
  struct Node {
    std::uint64_t StackBytes = 0;
    bool Known = false;    // the label carried a stack figure
    bool Dynamic = false;  // the frame size depends on the run (alloca, variable arrays)
    std::vector<std::string> Callees;
  };
  std::map<std::string, Node> Nodes;  // by mangled name (a file-local one without its file prefix)
};

// Adds one .ci file (VCG graph) to graph.
void AddCallGraph(const std::string& text, CallGraph* graph);

// The worst case of one root.
struct StackDepth {
  std::string Routine;  // mangled
  std::uint64_t Bytes = 0;
  std::vector<std::string> Path;  // the deepest chain, root first
  bool Indirect = false;          // somewhere below, a call through a pointer (counted as 0)
  bool Unknown = false;           // a callee without a stack figure (counted as 0)
  bool Recursive = false;
};

// Worst cases for the routines of the image (names of its .text pieces) that nothing in the
// image calls directly, deepest first.
std::vector<StackDepth> RootStackDepths(const CallGraph& graph,
                                        const std::set<std::string>& inImage);

// "PchEarlyInitEntry", "(anonymous namespace)::GetFboDevData" -> "GetFboDevData": the
// demangled name without parameters and the anonymous namespace; the input unchanged when it
// does not demangle.
std::string ShortName(const std::string& mangled);

// Markdown for one image: stack table, code per routine, largest constant tables, writable
// data. entry: the entry point's name (marked in the stack table); top: rows per list.
std::string LinkDetailMarkdown(const std::vector<MapPiece>& pieces, const CallGraph& graph,
                               const std::string& entry, std::size_t top);

}  // namespace tools::peimage
