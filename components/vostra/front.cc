// libvostra.so, the library the agent preloads: the front of the interception library. It exports
// every intercepted MPI symbol, C and Fortran, as a jump through a table, and needs no mpi.h. Each
// slot starts at a resolver: on the first MPI call (the MPI library may be loaded late, by dlopen)
// it finds the real symbols, tells the MPI family by its symbols, loads the backend built for that
// family from vostra/ next to this file, and points every slot at the backend's wrappers. A tail jump
// keeps every argument register, so the wrappers see the program's own call.
//
// A process that makes no MPI call never resolves anything and sees nothing of the library; one
// whose MPI the library doesn't know gets the real functions and one line on standard error.
#include "calls.h"

#include <dlfcn.h>
#include <link.h>
#include <signal.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>

using vostra::OP_COUNT;

#define VOSTRA_STR2(x) #x
#define VOSTRA_STR(x) VOSTRA_STR2(x)

// ---- the jump table and the exported trampolines ----
// Slot i < OP_COUNT: the C call i; OP_COUNT + i: its Fortran names. Indices are assembler symbols
// counted in calls.def's order, the order of vostra::Op.
asm(".set vostra_n, 0\n"
#define VOSTRA_CALL(name, ...) ".set vostra_i_" #name ", vostra_n\n.set vostra_n, vostra_n + 1\n"
#include "calls.def"
#undef VOSTRA_CALL
    ".set vostra_count, vostra_n\n");

#define VOSTRA_TRAMPOLINE(symbol, slot)                        \
  ".globl " #symbol "\n.type " #symbol ",@function\n" #symbol \
  ":\n\tjmp *vostra_slots+8*(" slot ")(%rip)\n.size " #symbol ", .-" #symbol "\n"
#define VOSTRA_LAZY(label, slot) #label ":\n\tmovl $(" slot "), %r11d\n\tjmp vostra_lazy_common\n"

asm(".text\n"
#define VOSTRA_CALL(name, ...) VOSTRA_TRAMPOLINE(MPI_##name, "vostra_i_" #name) VOSTRA_LAZY(vostra_lazy_##name, "vostra_i_" #name)
#include "calls.def"
#undef VOSTRA_CALL
#define VOSTRA_FORTRAN(name, lower, upper)                                            \
  VOSTRA_TRAMPOLINE(lower, "vostra_count+vostra_i_" #name)                            \
  VOSTRA_TRAMPOLINE(lower##_, "vostra_count+vostra_i_" #name)                         \
  VOSTRA_TRAMPOLINE(lower##__, "vostra_count+vostra_i_" #name)                        \
  VOSTRA_TRAMPOLINE(upper, "vostra_count+vostra_i_" #name)                            \
  VOSTRA_LAZY(vostra_flazy_##name, "vostra_count+vostra_i_" #name)
#include "fortran.def"
#undef VOSTRA_FORTRAN
    // Keeps every argument register (and %rax, the vector count of a variadic call) across the
    // resolver, then jumps where it says; %r11 is free at a call boundary.
    "vostra_lazy_common:\n"
    "\tpush %rdi\n\tpush %rsi\n\tpush %rdx\n\tpush %rcx\n\tpush %r8\n\tpush %r9\n\tpush %rax\n"
    "\tsub $128, %rsp\n"
    "\tmovdqu %xmm0, 0(%rsp)\n\tmovdqu %xmm1, 16(%rsp)\n\tmovdqu %xmm2, 32(%rsp)\n\tmovdqu %xmm3, 48(%rsp)\n"
    "\tmovdqu %xmm4, 64(%rsp)\n\tmovdqu %xmm5, 80(%rsp)\n\tmovdqu %xmm6, 96(%rsp)\n\tmovdqu %xmm7, 112(%rsp)\n"
    "\tmov %r11d, %edi\n"
    "\tcall vostra_resolve\n"
    "\tmov %rax, %r11\n"
    "\tmovdqu 0(%rsp), %xmm0\n\tmovdqu 16(%rsp), %xmm1\n\tmovdqu 32(%rsp), %xmm2\n\tmovdqu 48(%rsp), %xmm3\n"
    "\tmovdqu 64(%rsp), %xmm4\n\tmovdqu 80(%rsp), %xmm5\n\tmovdqu 96(%rsp), %xmm6\n\tmovdqu 112(%rsp), %xmm7\n"
    "\tadd $128, %rsp\n"
    "\tpop %rax\n\tpop %r9\n\tpop %r8\n\tpop %rcx\n\tpop %rdx\n\tpop %rsi\n\tpop %rdi\n"
    "\tjmp *%r11\n"
    ".data\n.balign 8\n.globl vostra_slots\n.hidden vostra_slots\nvostra_slots:\n"
#define VOSTRA_CALL(name, ...) ".quad vostra_lazy_" #name "\n"
#include "calls.def"
#undef VOSTRA_CALL
#define VOSTRA_FORTRAN(name, lower, upper) ".quad vostra_flazy_" #name "\n"
#include "fortran.def"
#undef VOSTRA_FORTRAN
    ".text\n");

extern "C" void* vostra_slots[2 * OP_COUNT];

namespace {

const char* const C_NAMES[OP_COUNT] = {
#define VOSTRA_CALL(name, ...) "MPI_" #name,
#include "calls.def"
#undef VOSTRA_CALL
};
const char* const FORTRAN_NAMES[OP_COUNT] = {
#define VOSTRA_FORTRAN(name, lower, upper) #lower,
#include "fortran.def"
#undef VOSTRA_FORTRAN
};

// The objects of this library: the front and its backend; their own symbols are never "real".
void* g_self_base = nullptr;
void* g_backend_base = nullptr;

void* base_of(const void* address) {
  Dl_info info;
  return dladdr(address, &info) ? info.dli_fbase : nullptr;
}

struct Search {
  const char* name;
  void* found;
};

// A symbol of the MPI past this library: the next in the search order, else (an MPI loaded late,
// with RTLD_LOCAL, as Python modules are) the first loaded object that defines it.
void* lookup(const char* name) {
  if (void* p = dlsym(RTLD_NEXT, name); p && base_of(p) != g_self_base && base_of(p) != g_backend_base) return p;
  Search search{name, nullptr};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        if (!info->dlpi_name || !*info->dlpi_name) return 0;
        void* handle = dlopen(info->dlpi_name, RTLD_LAZY | RTLD_NOLOAD);
        if (!handle) return 0;
        void* p = dlsym(handle, s->name);
        dlclose(handle);
        if (p && base_of(p) != g_self_base && base_of(p) != g_backend_base) {
          s->found = p;
          return 1;
        }
        return 0;
      },
      &search);
  return search.found;
}

void* lookup_fortran(int op) {
  std::string lower = FORTRAN_NAMES[op];
  for (const std::string& name : {lower + "_", lower + "__", lower}) {
    if (void* p = lookup(name.c_str())) return p;
  }
  std::string upper = lower;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return lookup(upper.c_str());
}

enum class Family { None, OpenMpi, Mpich, Unknown };

Family family_of_process() {
  if (!lookup("PMPI_Init")) return Family::None;
  if (lookup("ompi_mpi_comm_world")) return Family::OpenMpi;
  // The MPICH family (MPICH, and the libraries that keep its ABI) exports its internal error calls.
  if (lookup("MPIR_Err_create_code")) return Family::Mpich;
  return Family::Unknown;
}

// Loads the backend of the family from vostra/ next to this library; null if it can't.
const vostra::BackendTable* load_backend(Family family) {
  Dl_info self;
  if (!dladdr(reinterpret_cast<void*>(&lookup), &self) || !self.dli_fname) return nullptr;
  // Next to the file itself, wherever a link to it was preloaded from.
  char* real = realpath(self.dli_fname, nullptr);
  if (!real) return nullptr;
  std::string dir = real;
  std::free(real);
  dir = dir.substr(0, dir.rfind('/') + 1);
  std::string path = dir + (family == Family::OpenMpi ? "vostra/libvostra-ompi.so" : "vostra/libvostra-mpich.so");
  // The backend's MPI symbols must resolve to the program's MPI, even one loaded with RTLD_LOCAL.
  Dl_info mpi;
  if (void* init = lookup("PMPI_Init"); init && dladdr(init, &mpi) && mpi.dli_fname)
    dlopen(mpi.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_GLOBAL);
  void* handle = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  if (!handle) return nullptr;
  auto init = reinterpret_cast<vostra::BackendInit>(dlsym(handle, "vostra_backend_init"));
  if (!init) return nullptr;
  g_backend_base = base_of(reinterpret_cast<void*>(init));
  return init([](const char* name) { return lookup(name); });
}

std::mutex g_mutex;
bool g_resolved = false;

void resolve_all() {
  g_self_base = base_of(reinterpret_cast<void*>(&lookup));
  Family family = family_of_process();
  const vostra::BackendTable* backend = nullptr;
  if (family == Family::OpenMpi || family == Family::Mpich) backend = load_backend(family);
  if (family == Family::Unknown || ((family == Family::OpenMpi || family == Family::Mpich) && !backend))
    std::fputs(family == Family::Unknown
                   ? "libvostra.so: inactive: this process's MPI library is not one it knows\n"
                   : "libvostra.so: inactive: its backend for this process's MPI library could not be loaded\n",
               stderr);
  for (int op = 0; op < OP_COUNT; ++op) {
    void* c = backend && backend->c[op] ? backend->c[op] : lookup(C_NAMES[op]);
    void* f = backend && backend->fortran[op] ? backend->fortran[op] : lookup_fortran(op);
    // A call no library defines keeps its resolver, which says so if the program ever makes it.
    if (c) __atomic_store_n(&vostra_slots[op], c, __ATOMIC_RELEASE);
    if (f) __atomic_store_n(&vostra_slots[OP_COUNT + op], f, __ATOMIC_RELEASE);
  }
}

}  // namespace

// Called by the lazy stub of slot `index`, on the first call through it.
extern "C" __attribute__((visibility("hidden"), used)) void* vostra_resolve(int index) {
  {
    std::lock_guard lock(g_mutex);
    if (!g_resolved) {
      resolve_all();
      g_resolved = true;
    }
  }
  void* target = __atomic_load_n(&vostra_slots[index], __ATOMIC_ACQUIRE);
  if (base_of(target) == g_self_base) {
    const char* name = index < OP_COUNT ? C_NAMES[index] : FORTRAN_NAMES[index - OP_COUNT];
    std::fprintf(stderr, "libvostra.so: %s was called, but no loaded library defines it\n", name);
    std::abort();
  }
  return target;
}

// A workload that the agent's debug server started goes with it. When the agent is killed
// outright, its debug server gets a parent-death signal; without one of its own the workload
// would run on untraced under init, out of the job's reach. The agent names itself
// (VOSTRA_AGENT=pid:executable) and its debug server's executable (VOSTRA_DEBUG_SERVER).
// A process whose parent is another program while the agent lives (the workload's own
// children) is left alone; an attached process never has these variables.
namespace {
bool is_running(const char* pid, const char* exe) {
  char link[64], target[4096];
  std::snprintf(link, sizeof link, "/proc/%s/exe", pid);
  ssize_t n = ::readlink(link, target, sizeof target - 1);
  if (n <= 0) return false;
  target[n] = '\0';
  return std::strcmp(target, exe) == 0;
}
}  // namespace

__attribute__((constructor)) static void vostra_follow_debug_server() {
  const char* agent = std::getenv("VOSTRA_AGENT");
  const char* server = std::getenv("VOSTRA_DEBUG_SERVER");
  if (!agent || !server || !*server) return;
  const char* colon = std::strchr(agent, ':');
  if (!colon || colon == agent || colon - agent > 16) return;
  char agent_pid[17];
  std::memcpy(agent_pid, agent, colon - agent);
  agent_pid[colon - agent] = '\0';
  pid_t parent = ::getppid();
  char parent_pid[16];
  std::snprintf(parent_pid, sizeof parent_pid, "%d", static_cast<int>(parent));
  if (is_running(parent_pid, server)) {
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent) ::raise(SIGKILL);  // it ended before the signal was asked for
  } else if (!is_running(agent_pid, colon + 1)) {
    // The agent and its debug server went while this process waited at its first instruction
    // for a debugger: nothing the agent started may run on.
    ::raise(SIGKILL);
  }
}
