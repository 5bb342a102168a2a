// Careful removal of what the agent made: a directory's contents through descriptors only, a
// file or the collection socket only when no link leads there, and the short name of a held
// directory (/proc/self/fd/<n>) through which what lies in it is made and removed.
#pragma once

#include <filesystem>

void delete_dir(const std::filesystem::path& path);
// Removes everything in the directory `dir_fd` holds, through descriptors only: no link is
// followed and no path is looked up again, so a rename elsewhere can't redirect it. False when
// something stays.
bool remove_contents(int dir_fd);
void delete_file(const std::filesystem::path& path);
// A predicate (the system's own name): true when `path` resolves to itself, is no link, and no link lies anywhere below it.
bool check_soft_links(const std::filesystem::path& path);
// The collection socket's own removal: delete_file's care, for a socket instead of a file. A
// path through a held directory (held_directory_path) is removed relative to its descriptor.
void delete_socket_file(const std::filesystem::path& path);
// A name of the directory that `fd` holds, for what must be made in that very directory (the
// log, the socket) without looking its path up again; short, whatever the directory's depth.
std::filesystem::path held_directory_path(int fd);
