// SPDX-License-Identifier: MIT
// The least a tree conversion can cost on Linux, to compare tocrlf with:
// list every directory with getdents64 into a large buffer, take one status
// per entry relative to its directory, read every candidate (a regular file
// outside ".git" whose lower-cased suffix is in EXTS, ".txt" when not given)
// into one reused buffer and, with --write, write the bytes of each
// candidate that holds a bare LF back over it from offset 0, without
// truncation. With --write-converted, write back as many bytes as that
// candidate holds once converted (its bytes, then one more for each bare
// LF), so that the file grows as a conversion makes it grow: the system
// calls and the lengths of a conversion, without its work. No output.
//
//   tree_floor [--write | --write-converted] [--ext EXTS] ROOT
//   (EXTS: ".c,.h,...")
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace {

enum class write_back { none, same_length, converted_length };

struct walk_state {
  write_back write = write_back::none;
  std::set<std::string> exts = {".txt"};
  std::vector<char> listing = std::vector<char>(1 << 20);
  std::vector<unsigned char> buffer;
};

[[noreturn]] void die(const char* what, const std::string& name) {
  std::fprintf(stderr, "tree_floor: %s %s: %s\n", what, name.c_str(), std::strerror(errno));
  std::exit(1);
}

bool has_bare_lf(const std::vector<unsigned char>& b, std::size_t n) {
  const unsigned char* p = b.data();
  const unsigned char* end = p + n;
  while ((p = static_cast<const unsigned char*>(std::memchr(p, '\n', end - p))) != nullptr) {
    if (p == b.data() || p[-1] != '\r') return true;
    ++p;
  }
  return false;
}

// Written without branches, so that the compiler makes it vector code.
std::size_t count_bare_lfs(const std::vector<unsigned char>& b, std::size_t n) {
  std::size_t count = n > 0 && b[0] == '\n';
  for (std::size_t i = 1; i < n; ++i)
    count += static_cast<std::size_t>(b[i] == '\n') & static_cast<std::size_t>(b[i - 1] != '\r');
  return count;
}

// How many bytes to write back over a candidate of `n` bytes: none when it
// holds no bare LF.
std::size_t write_back_length(const walk_state& s, std::size_t n) {
  switch (s.write) {
    case write_back::none: return 0;
    case write_back::same_length: return has_bare_lf(s.buffer, n) ? n : 0;
    case write_back::converted_length: {
      const std::size_t bare_lfs = count_bare_lfs(s.buffer, n);
      return bare_lfs > 0 ? n + bare_lfs : 0;
    }
  }
  return 0;
}

bool is_selected(const walk_state& s, const std::string& name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) return false;
  std::string suffix = name.substr(dot);
  for (char& c : suffix) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s.exts.contains(suffix);
}

void process_file(walk_state& s, int dir_fd, const char* name) {
  const int fd = ::openat(dir_fd, name, s.write != write_back::none ? O_RDWR : O_RDONLY);
  if (fd < 0) die("open", name);
  struct stat st;
  if (::fstat(fd, &st) != 0) die("fstat", name);
  const std::size_t size = static_cast<std::size_t>(st.st_size);
  // With room for the longest conversion, every byte an LF, where it is
  // written back.
  const std::size_t room = s.write == write_back::converted_length ? 2 * size + 1 : size + 1;
  if (s.buffer.size() < room) s.buffer.resize(room);
  std::size_t filled = 0;
  for (ssize_t n; (n = ::read(fd, s.buffer.data() + filled, s.buffer.size() - filled)) > 0;)
    filled += static_cast<std::size_t>(n);
  // Never past the buffer, should the file have grown since its status.
  const std::size_t length = std::min(write_back_length(s, filled), s.buffer.size());
  if (length > 0 && ::pwrite(fd, s.buffer.data(), length, 0) != static_cast<ssize_t>(length))
    die("write", name);
  ::close(fd);
}

void walk(walk_state& s, int dir_fd, bool excluded) {
  std::vector<std::string> subdirs;
  std::vector<std::string> names;
  for (;;) {
    const ssize_t n = ::getdents64(dir_fd, s.listing.data(), s.listing.size());
    if (n < 0) die("getdents64", "");
    if (n == 0) break;
    for (ssize_t pos = 0; pos < n;) {
      const auto* e = reinterpret_cast<const dirent64*>(s.listing.data() + pos);
      pos += e->d_reclen;
      const std::string_view name = e->d_name;
      if (name == "." || name == "..") continue;
      names.emplace_back(name);
      if (e->d_type == DT_DIR) subdirs.emplace_back(name);
    }
  }
  for (const std::string& name : names) {
    struct stat st;
    if (::fstatat(dir_fd, name.c_str(), &st, 0) != 0) continue;
    if (!S_ISREG(st.st_mode) || excluded || !is_selected(s, name)) continue;
    process_file(s, dir_fd, name.c_str());
  }
  for (const std::string& name : subdirs) {
    const int fd = ::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (fd < 0) die("open", name);
    walk(s, fd, excluded || name == ".git");
    ::close(fd);
  }
}

}  // namespace

int main(int argc, char** argv) {
  walk_state s;
  int arg = 1;
  if (arg < argc && std::string_view(argv[arg]) == "--write") {
    s.write = write_back::same_length;
    ++arg;
  } else if (arg < argc && std::string_view(argv[arg]) == "--write-converted") {
    s.write = write_back::converted_length;
    ++arg;
  }
  if (arg + 1 < argc && std::string_view(argv[arg]) == "--ext") {
    s.exts.clear();
    std::string list = argv[arg + 1];
    for (char& c : list) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::size_t start = 0; start <= list.size();) {
      const std::size_t comma = std::min(list.find(',', start), list.size());
      if (comma > start) s.exts.insert(list.substr(start, comma - start));
      start = comma + 1;
    }
    arg += 2;
  }
  if (arg + 1 != argc) {
    std::fprintf(stderr, "usage: tree_floor [--write | --write-converted] [--ext EXTS] ROOT\n");
    return 2;
  }
  const int fd = ::open(argv[arg], O_RDONLY | O_DIRECTORY);
  if (fd < 0) die("open", argv[arg]);
  walk(s, fd, false);
  return 0;
}
