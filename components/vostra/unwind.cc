#include "unwind.h"

#include "thread_state.h"

#include <elfutils/libdwfl.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace vostra {

namespace {

struct Start {
  pid_t tid;
  Dwarf_Word pc, sp, fp;
  bool given = false;
};

// x86-64 DWARF register numbers.
constexpr int DWARF_RBP = 6;

const Dwfl_Thread_Callbacks kCallbacks = {
    [](Dwfl*, void* arg, void** thread_arg) -> pid_t {  // next_thread: the blocked one, once
      auto* s = static_cast<Start*>(arg);
      if (s->given) return 0;
      s->given = true;
      *thread_arg = arg;
      return s->tid;
    },
    nullptr,
    [](Dwfl*, Dwarf_Addr addr, Dwarf_Word* result, void*) { return read_memory(addr, result, sizeof *result); },
    [](Dwfl_Thread* thread, void* arg) {
      auto* s = static_cast<Start*>(arg);
      Dwarf_Word regs[2] = {s->fp, s->sp};  // rbp, rsp
      if (!dwfl_thread_state_registers(thread, DWARF_RBP, 2, regs)) return false;
      dwfl_thread_state_register_pc(thread, s->pc);
      return true;
    },
    nullptr,
    nullptr,
};

struct Walk {
  Dwfl* dwfl;
  std::vector<std::string> frames;
  bool in_user_code = false;
};

std::string describe(Dwfl* dwfl, Dwarf_Addr pc, bool& mpi_library) {
  Dwfl_Module* module = dwfl_addrmodule(dwfl, pc);
  if (!module) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "0x%llx", static_cast<unsigned long long>(pc));
    return buf;
  }
  Dwarf_Addr base = 0;
  const char* path = dwfl_module_info(module, nullptr, &base, nullptr, nullptr, nullptr, nullptr, nullptr);
  std::string name = path ? path : "?";
  std::string file_name = name.substr(name.rfind('/') + 1);
  // The MPI's own layers between the user and the wrapper (a Fortran binding that calls MPI_*).
  mpi_library = file_name.rfind("libmpi", 0) == 0 || file_name.rfind("libvostra", 0) == 0;
  GElf_Off offset = 0;
  GElf_Sym sym;
  const char* function = dwfl_module_addrinfo(module, pc, &offset, &sym, nullptr, nullptr, nullptr);
  std::string text;
  if (function) {
    text = function;
    int line = 0;
    const char* source = nullptr;
    if (Dwfl_Line* l = dwfl_module_getsrc(module, pc)) source = dwfl_lineinfo(l, nullptr, &line, nullptr, nullptr, nullptr);
    if (source) return text + " (" + source + ":" + std::to_string(line) + ")";
  }
  char buf[64];
  std::snprintf(buf, sizeof buf, "+0x%llx", static_cast<unsigned long long>(pc - base));
  return (function ? text + " in " : std::string()) + file_name + buf;
}

}  // namespace

std::vector<std::string> read_stack(int tid, std::uint64_t caller_pc, std::uint64_t wrapper_frame) {
  // The wrapper's frame holds the caller's frame pointer, then the return address; the caller's
  // stack pointer at the call is just above them.
  Start start{static_cast<pid_t>(tid), caller_pc, wrapper_frame + 16, 0};
  if (!read_memory(wrapper_frame, &start.fp, sizeof start.fp)) return {};
  static char* debuginfo_path = nullptr;
  static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, dwfl_standard_find_debuginfo, nullptr,
                                           &debuginfo_path};
  Dwfl* dwfl = dwfl_begin(&callbacks);
  if (!dwfl) return {};
  Walk walk{dwfl, {}};
  if (dwfl_linux_proc_report(dwfl, ::getpid()) == 0 && dwfl_report_end(dwfl, nullptr, nullptr) == 0 &&
      dwfl_attach_state(dwfl, nullptr, ::getpid(), &kCallbacks, &start)) {
    dwfl_getthread_frames(
        dwfl, start.tid,
        [](Dwfl_Frame* frame, void* arg) -> int {
          auto* w = static_cast<Walk*>(arg);
          Dwarf_Addr pc = 0;
          bool activation = false;
          if (!dwfl_frame_pc(frame, &pc, &activation)) return DWARF_CB_ABORT;
          // Every pc here is a return address (the first too): look up the call before it.
          bool mpi_library = false;
          std::string text = describe(w->dwfl, pc - 1, mpi_library);
          if (!w->in_user_code && mpi_library) return DWARF_CB_OK;
          w->in_user_code = true;
          w->frames.push_back(std::move(text));
          return w->frames.size() < MAX_FRAMES ? DWARF_CB_OK : DWARF_CB_ABORT;
        },
        &walk);
  }
  dwfl_end(dwfl);
  return walk.frames;
}

}  // namespace vostra
