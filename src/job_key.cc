#include "job_key.h"

#include "input_checks.h"
#include "log.h"
#include "proc_info.h"
#include "rank_env.h"

#include <openssl/evp.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

std::optional<std::string> get_hostname() {
  std::array<char, 256> name{};
  if (::gethostname(name.data(), name.size() - 1) != 0) {
    LOG_ERROR("Failed to get hostname. details: {}", std::strerror(errno));
    return std::nullopt;
  }
  return std::string(name.data());
}

std::string get_job_key(const std::string& host) {
  auto set = [](const char* var) -> std::optional<std::string> {
    auto value = get_env(var);
    if (value && !value->empty()) return value;
    return std::nullopt;
  };
  // PMIx names the launch that started this rank, also where Slurm's ids come from an outer step
  // (mpirun inside an srun step inherits the step's ids, the same for every mpirun in it).
  if (auto ns = set("PMIX_NAMESPACE")) return safe_name(*ns);
  if (auto id = set("OMPI_MCA_ess_base_jobid")) return safe_name("ompi." + *id);
  auto job = set("SLURM_JOB_ID"), step = set("SLURM_STEP_ID");
  if (job && step) return safe_name("slurm." + *job + "." + *step);
  // No launcher says it (MPICH's mpiexec): the ranks of one node share their parent, the
  // launcher's proxy; its start time tells it from a later process with the same pid.
  const pid_t parent = ::getppid();
  std::string key = host + "-" + std::to_string(parent);
  // Its start in clock ticks after boot.
  if (auto start = process_stat_field(parent, 22); start && check_param_is_natural_integer(*start))
    key += "-" + *start;
  return safe_name(key);
}

std::string safe_name(std::string_view outside, std::size_t limit) {
  std::string out;
  for (char c : outside) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (plain)
      out += c;
    else if (c == '.' && !out.empty() && out.back() != '.')
      out += '.';
    else
      out += '_';
  }
  if (out.empty()) out = "_";
  if (out.size() > limit) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    EVP_Digest(outside.data(), outside.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string tail = "-";
    for (unsigned int i = 0; i < 8 && i < length; ++i) {
      tail += hex[digest[i] >> 4];
      tail += hex[digest[i] & 15];
    }
    out.resize(limit > tail.size() ? limit - tail.size() : 0);
    out += tail;
  }
  return out;
}
