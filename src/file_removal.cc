#include "file_removal.h"

#include "input_checks.h"
#include "log.h"
#include "unique_fd.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace fs = std::filesystem;

namespace {
// Deeper than an agent's own directories ever go: what lies below stays, and its directory with it.
constexpr int MAX_REMOVE_DEPTH = 32;

struct CloseDir {
  void operator()(DIR* dir) const { ::closedir(dir); }
};

bool remove_below(int dir_fd, int depth) {
  std::vector<std::string> names;
  {
    UniqueFd listed(::dup(dir_fd));
    if (!listed) return false;
    std::unique_ptr<DIR, CloseDir> dir(::fdopendir(listed.get()));
    if (!dir) return false;
    listed.release();         // the stream owns it now
    ::rewinddir(dir.get());   // a duplicate shares the position of `dir_fd`, which may have been read
    while (dirent* entry = ::readdir(dir.get())) {
      std::string_view name = entry->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
  bool all = true;
  for (const std::string& name : names) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
    // A directory (never a link to one: O_NOFOLLOW) is emptied through its own descriptor.
    UniqueFd sub(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!sub || depth >= MAX_REMOVE_DEPTH || !remove_below(sub.get(), depth + 1) ||
        ::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0)
      all = false;
  }
  return all;
}
}  // namespace

bool remove_contents(int dir_fd) { return remove_below(dir_fd, 0); }

void delete_dir(const fs::path& path) {
  const fs::path name = path.filename().empty() ? path.parent_path().filename() : path.filename();
  fs::path parent = (path.filename().empty() ? path.parent_path() : path).parent_path();
  if (parent.empty()) parent = ".";
  UniqueFd parent_fd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!parent_fd) return;
  UniqueFd dir(::openat(parent_fd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) return;  // not a directory, or a link: nothing to do
  remove_contents(dir.get());
  ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
}

namespace {
// The last care of delete_file and delete_socket_file: false, and nothing removed, when the
// way to `path` passes a link; the caller says so under its own name.
bool remove_unless_linked(const fs::path& path) {
  if (!check_soft_links(path)) return false;
  std::error_code ec;
  if (!fs::remove(path, ec)) LOG_DEBUG("Failed to remove {}: {}", path.string(), ec.message());
  return true;
}
}  // namespace

void delete_file(const fs::path& path) {
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) {
    LOG_ERROR("path {} not exist.", path.string());
    return;
  }
  if (!fs::is_regular_file(fs::status(path, ec))) {
    LOG_ERROR("path {} is not a file.", path.string());
    return;
  }
  if (!remove_unless_linked(path)) LOG_ERROR("The {} is soft links", path.string());
}

fs::path held_directory_path(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

namespace {
// The descriptor and name of a path made by held_directory_path(): /proc/self/fd/<n>/<name>.
std::optional<std::pair<int, std::string>> through_held_directory(const fs::path& path) {
  std::vector<std::string> parts;
  for (const auto& part : path) parts.push_back(part.string());
  if (parts.size() != 6 || parts[0] != "/" || parts[1] != "proc" || parts[2] != "self" || parts[3] != "fd")
    return std::nullopt;
  auto fd = natural_value(parts[4]);
  if (!fd || *fd > static_cast<unsigned long long>(std::numeric_limits<int>::max())) return std::nullopt;
  return std::make_pair(static_cast<int>(*fd), parts[5]);
}
}  // namespace

void delete_socket_file(const fs::path& path) {
  if (auto held = through_held_directory(path)) {
    // Removed from the directory the descriptor holds, never from whatever has its name now.
    struct stat st {};
    if (::fstatat(held->first, held->second.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISSOCK(st.st_mode)) {
      LOG_ERROR("path {} is not a socket.", path.string());
      return;
    }
    if (::unlinkat(held->first, held->second.c_str(), 0) != 0)
      LOG_DEBUG("Failed to remove {}: {}", path.string(), std::strerror(errno));
    return;
  }
  std::error_code ec;
  auto status = fs::symlink_status(path, ec);
  if (!fs::exists(status)) return;
  if (!fs::is_socket(status)) {
    LOG_ERROR("path {} is not a socket.", path.string());
    return;
  }
  if (!remove_unless_linked(path)) LOG_ERROR("The {} is soft links", path.string());
}

namespace {
fs::path without_trailing_separator(fs::path p) {
  std::string s = p.string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}
}  // namespace

bool check_soft_links(const fs::path& path) {
  std::error_code ec;
  fs::path absolute = without_trailing_separator(fs::absolute(path, ec).lexically_normal());
  fs::path resolved = fs::weakly_canonical(absolute, ec);
  if (ec || without_trailing_separator(resolved) != absolute) return false;
  if (fs::is_symlink(fs::symlink_status(path, ec))) return false;
  if (!fs::is_directory(fs::symlink_status(path, ec))) return true;
  for (auto it = fs::recursive_directory_iterator(path, fs::directory_options::skip_permission_denied, ec);
       !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_symlink(ec)) return false;
  }
  return true;
}
