#include "unwind.h"

#include "thread_state.h"

#include <elfutils/libdwelf.h>
#include <elfutils/libdwfl.h>
#include <fcntl.h>
#include <unistd.h>
#include <zlib.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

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

// Debug information from this machine only. libdw's standard finder, when nothing here has
// it, asks the servers that DEBUGINFOD_URLS names: from inside the user's program, for up to a
// minute and a half per module while no heartbeat goes out, and with the build ids of its
// modules. This one looks where the standard one looks first: by build id under the debug
// directories, then by debug link beside the file, in its .debug directory and under
// /usr/lib/debug; a file found by link must carry the build id wanted (or the link's CRC).

// Owns an open descriptor and its ELF view; the descriptor can be handed on.
struct ElfFile {
  int fd = -1;
  Elf* elf = nullptr;
  explicit ElfFile(const std::string& path) : fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC)) {
    if (fd >= 0) elf = elf_begin(fd, ELF_C_READ_MMAP, nullptr);
  }
  ElfFile(const ElfFile&) = delete;
  ~ElfFile() {
    if (elf) elf_end(elf);
    if (fd >= 0) ::close(fd);
  }
  int release() {
    if (elf) elf_end(elf);
    elf = nullptr;
    int out = fd;
    fd = -1;
    return out;
  }
};

std::string_view build_id_of(Elf* elf) {
  const void* id = nullptr;
  ssize_t n = elf ? dwelf_elf_gnu_build_id(elf, &id) : -1;
  return n > 0 ? std::string_view(static_cast<const char*>(id), static_cast<std::size_t>(n)) : std::string_view();
}

bool crc_matches(int fd, GElf_Word wanted) {
  uLong crc = crc32(0, nullptr, 0);
  unsigned char buf[8192];
  ssize_t n;
  for (off_t at = 0; (n = ::pread(fd, buf, sizeof buf, at)) > 0; at += n) crc = crc32(crc, buf, static_cast<uInt>(n));
  return n == 0 && static_cast<GElf_Word>(crc) == wanted;
}

int find_local_debuginfo(Dwfl_Module* mod, void** userdata, const char* modname, Dwarf_Addr base,
                         const char* file_name, const char* debuglink_file, GElf_Word debuglink_crc,
                         char** debuginfo_file_name) {
  int fd = dwfl_build_id_find_debuginfo(mod, userdata, modname, base, file_name, debuglink_file, debuglink_crc,
                                        debuginfo_file_name);
  if (fd >= 0 || !file_name || !debuglink_file || !*debuglink_file) return fd;

  // The build id wanted: the supplementary file's, when libdw asks for the one that
  // `file_name`'s DWARF names (the debug link is then that name), else the module's own.
  std::string wanted;
  {
    ElfFile named(file_name);
    if (Dwarf* dw = named.elf ? dwarf_begin_elf(named.elf, DWARF_C_READ, nullptr) : nullptr) {
      const char* alt = nullptr;
      const void* id = nullptr;
      ssize_t n = dwelf_dwarf_gnu_debugaltlink(dw, &alt, &id);
      if (n > 0 && alt && std::strcmp(alt, debuglink_file) == 0)
        wanted.assign(static_cast<const char*>(id), static_cast<std::size_t>(n));
      dwarf_end(dw);
    }
  }
  if (wanted.empty()) {
    const unsigned char* id = nullptr;
    GElf_Addr vaddr = 0;
    int n = dwfl_module_build_id(mod, &id, &vaddr);
    if (n > 0) wanted.assign(reinterpret_cast<const char*>(id), static_cast<std::size_t>(n));
  }

  std::string link = debuglink_file;
  std::string dir = file_name;
  dir = dir.substr(0, dir.rfind('/') == std::string::npos ? 0 : dir.rfind('/'));
  std::vector<std::string> candidates;
  if (link.front() == '/') {
    candidates.push_back(link);
  } else {
    candidates = {dir + "/" + link, dir + "/.debug/" + link, "/usr/lib/debug" + dir + "/" + link};
  }
  for (auto& path : candidates) {
    if (path == file_name) continue;
    ElfFile candidate(path);
    if (!candidate.elf) continue;
    bool right = !wanted.empty() ? build_id_of(candidate.elf) == wanted
                                 : debuglink_crc != 0 && crc_matches(candidate.fd, debuglink_crc);
    if (!right) continue;
    *debuginfo_file_name = ::strdup(path.c_str());
    return candidate.release();
  }
  return -1;
}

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
  static const Dwfl_Callbacks callbacks = {dwfl_linux_proc_find_elf, find_local_debuginfo, nullptr,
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
