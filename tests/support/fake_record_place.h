// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <system_error>
#include <vector>

#include "platform/file_errors.h"
#include "platform/record_place.h"

namespace test_support {

// Record files in memory, shared by every place opened on the same files,
// as runs one after another share the user's folder. A file is locked
// while a record_file of it lives.
class fake_record_files {
 public:
  struct file {
    std::vector<std::uint8_t> content;
    // One flag rather than a count: at most one locking record_file per file can be live, since
    // take refuses while it is set.
    bool is_locked = false;
  };

  // Names come in the map's text order, not creation order: "10.record" is listed before
  // "2.record".
  std::vector<std::string> names() const {
    std::vector<std::string> out;
    for (const auto& [name, f] : m_files) out.push_back(name);
    return out;
  }
  // Throws std::out_of_range for a name that was never created or has been removed.
  const std::vector<std::uint8_t>& content(const std::string& name) const {
    return m_files.at(name)->content;
  }

  std::unique_ptr<platform::record_place> open_place();

 private:
  friend class fake_record_place;
  friend class fake_record_file;
  // Shared ownership keeps a file's bytes alive after remove() drops its entry, so a record_file
  // still open on it keeps a valid memory() span.
  std::map<std::string, std::shared_ptr<file>> m_files;
  // Only ever counts up, so a removed file's name is not handed out again: after "0.record" is
  // removed, the next is still "1.record".
  unsigned m_next = 0;
};

class fake_record_file final : public platform::record_file {
 public:
  // The path is built from m_name because `name` has been moved from by then; this relies on
  // m_name being declared before m_path.
  fake_record_file(fake_record_files& files, std::string name,
                   std::shared_ptr<fake_record_files::file> f, bool locks = true)
      : m_files(files),
        m_name(std::move(name)),
        m_path("records/" + m_name),
        m_file(std::move(f)),
        m_locks(locks) {
    if (m_locks) m_file->is_locked = true;
  }
  ~fake_record_file() override {
    // A record_file opened by look must leave the flag alone, or closing it would unlock a file
    // another one holds.
    if (m_locks) m_file->is_locked = false;
  }

  const std::string& path() const override { return m_path; }
  std::span<std::uint8_t> memory() override { return m_file->content; }
  // Only the entry goes; this object stays usable, and a second call finds nothing to erase and
  // still succeeds.
  std::error_code remove() override {
    m_files.m_files.erase(m_name);
    return {};
  }

 private:
  fake_record_files& m_files;
  std::string m_name;
  std::string m_path;
  std::shared_ptr<fake_record_files::file> m_file;
  bool m_locks;
};

class fake_record_place final : public platform::record_place {
 public:
  explicit fake_record_place(fake_record_files& files) : m_files(files) {}

  const std::string& path() const override { return m_path; }

  std::error_code create(std::size_t size, std::unique_ptr<platform::record_file>& out) override {
    const std::string name = std::to_string(m_files.m_next++) + ".record";
    auto f = std::make_shared<fake_record_files::file>();
    f->content.assign(size, 0);
    m_files.m_files[name] = f;
    out = std::make_unique<fake_record_file>(m_files, name, f);
    return {};
  }

  std::error_code list(std::vector<std::string>& names) override {
    names = m_files.names();
    return {};
  }

  // An unknown name is told apart from a locked one, and `out` is left untouched in both cases.
  std::error_code take(const std::string& name,
                       std::unique_ptr<platform::record_file>& out) override {
    auto it = m_files.m_files.find(name);
    if (it == m_files.m_files.end())
      return std::make_error_code(std::errc::no_such_file_or_directory);
    if (it->second->is_locked) return make_error_code(platform::file_error::busy);
    out = std::make_unique<fake_record_file>(m_files, name, it->second);
    return {};
  }

  std::error_code look(const std::string& name,
                       std::unique_ptr<platform::record_file>& out) override {
    auto it = m_files.m_files.find(name);
    if (it == m_files.m_files.end())
      return std::make_error_code(std::errc::no_such_file_or_directory);
    // Passing false skips the lock, so this works on a file already held, and both see the same
    // bytes.
    out = std::make_unique<fake_record_file>(m_files, name, it->second, false);
    return {};
  }

 private:
  fake_record_files& m_files;
  std::string m_path = "records";
};

// Defined down here because make_unique needs the complete fake_record_place. The place keeps a
// reference, so the files must outlive it.
inline std::unique_ptr<platform::record_place> fake_record_files::open_place() {
  return std::make_unique<fake_record_place>(*this);
}

}  // namespace test_support
