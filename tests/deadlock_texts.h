// The library's deadlock texts as the tests of the hang diagnosis and of the tracker write them.
#pragma once

#include <string>

// A deadlock text of the library for one blocked call (without the leading word the local
// master splits at). `thread` is the thread index; the sequence number makes ids unique.
inline std::string blocked(int rank, const std::string& call, const std::string& args, int thread = 0, int seq = 1) {
  return "id:" + std::to_string(rank) + "." + std::to_string(thread) + "." + std::to_string(seq) +
         ";call:" + call + ";rank:" + std::to_string(rank) + ";thread:" + std::to_string(4000 + 10 * rank + thread) +
         ";pid:" + std::to_string(1000 + rank) + ";waited:10.4;interval:10.0" + (args.empty() ? "" : ";" + args);
}
