#pragma once

#include <map>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include "platform/console.h"
#include "platform/file_system.h"

namespace test_support {

// An in-memory tree for the walk and the pass, with every call logged and
// failures injectable per operation and path. Paths are the exact texts the
// program hands to the platform.
class fake_file_system final : public platform::file_system {
 public:
  enum class operation { list, status, read, backup, write };

  fake_file_system() { m_nodes["."] = {node_kind::directory}; }

  void add_directory(const std::string& path) { add(path, {node_kind::directory}); }
  void add_file(const std::string& path, std::string content) {
    add(path, {node_kind::file, std::move(content)});
  }
  // A symbolic link, listed as such, whose status is its target's.
  void add_link(const std::string& path, const std::string& target) {
    add(path, {node_kind::link, {}, {}, target});
  }
  // A FIFO, socket or device.
  void add_special(const std::string& path) { add(path, {node_kind::special}); }

  void inject(operation op, const std::string& path, std::errc error) {
    m_faults[{op, path}] = std::make_error_code(error);
  }

  // The content of a file, or of the file a link leads to.
  const std::string& content(const std::string& path) const {
    return m_nodes.at(resolve(path)).content;
  }
  bool exists(const std::string& path) const { return m_nodes.count(path) != 0; }

  // Each call, as "<operation> <path>".
  const std::vector<std::string>& calls() const { return m_calls; }

  std::error_code list_directory(const std::string& dir,
                                 std::vector<platform::dir_entry>& out) override {
    if (std::error_code ec = enter(operation::list, "list " + dir, dir)) return ec;
    out.clear();
    const node& n = m_nodes.at(dir);
    for (const std::string& name : n.children) {
      const node& child = m_nodes.at(join(dir, name));
      out.push_back({name, child.kind == node_kind::directory});
    }
    return {};
  }

  std::error_code status(const std::string& path, platform::file_kind& kind) override {
    if (std::error_code ec = enter(operation::status, "status " + path, path)) return ec;
    const std::string target = resolve(path);
    auto it = m_nodes.find(target);
    if (it == m_nodes.end()) return std::make_error_code(std::errc::no_such_file_or_directory);
    kind = it->second.kind == node_kind::file        ? platform::file_kind::regular
           : it->second.kind == node_kind::directory ? platform::file_kind::directory
                                                     : platform::file_kind::other;
    return {};
  }

  std::error_code read_file(const std::string& path, std::vector<std::uint8_t>& out) override {
    if (std::error_code ec = enter(operation::read, "read " + path, path)) return ec;
    const std::string& c = content(path);
    out.assign(c.begin(), c.end());
    return {};
  }

  std::error_code write_in_place(const std::string& path,
                                 std::span<const std::uint8_t> data) override {
    if (std::error_code ec = enter(operation::write, "write " + path, path)) return ec;
    m_nodes.at(resolve(path)).content.assign(data.begin(), data.end());
    return {};
  }

  std::error_code write_backup(const std::string& original, const std::string& backup,
                               std::span<const std::uint8_t> content) override {
    if (std::error_code ec =
            enter(operation::backup, "backup " + original + " " + backup, original))
      return ec;
    // Made after the listing, like on a real disk: not added to it.
    m_nodes[backup] = {node_kind::file, std::string(content.begin(), content.end())};
    return {};
  }

 private:
  enum class node_kind { file, directory, link, special };
  struct node {
    node_kind kind;
    std::string content = {};
    std::vector<std::string> children = {};  // listing order
    std::string link_target = {};
  };

  static std::string join(const std::string& dir, const std::string& name) {
    if (dir == ".") return name;
    return dir.back() == '/' ? dir + name : dir + "/" + name;
  }

  void add(const std::string& path, node n) {
    const std::size_t slash = path.rfind('/');
    const std::string parent = slash == std::string::npos ? "." : path.substr(0, slash == 0 ? 1 : slash);
    m_nodes.at(parent).children.push_back(path.substr(slash + 1));
    m_nodes[path] = std::move(n);
  }

  std::string resolve(const std::string& path) const {
    std::string p = path;
    for (int hops = 0; hops < 8; ++hops) {
      auto it = m_nodes.find(p);
      if (it == m_nodes.end() || it->second.kind != node_kind::link) return p;
      p = it->second.link_target;
    }
    return p;
  }

  std::error_code enter(operation op, std::string call, const std::string& path) {
    m_calls.push_back(std::move(call));
    auto it = m_faults.find({op, path});
    return it == m_faults.end() ? std::error_code{} : it->second;
  }

  std::map<std::string, node> m_nodes;
  std::map<std::pair<operation, std::string>, std::error_code> m_faults;
  std::vector<std::string> m_calls;
};

// Captures both streams; standard output can be made to fail from a given
// write on.
class fake_console final : public platform::console {
 public:
  std::error_code write_out(std::string_view text) override {
    if (m_writes_before_failure == 0) return std::make_error_code(std::errc::broken_pipe);
    --m_writes_before_failure;
    out += text;
    return {};
  }
  void write_err(std::string_view text) override { err += text; }

  void fail_output_after(int writes) { m_writes_before_failure = writes; }

  std::string out;
  std::string err;

 private:
  int m_writes_before_failure = -1;
};

}  // namespace test_support
