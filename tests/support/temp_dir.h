#pragma once

#include <string>
#include <sys/stat.h>

namespace test_support {

// A fresh directory for one test, removed with everything in it afterwards.
class temp_dir {
 public:
  temp_dir();
  temp_dir(const temp_dir&) = delete;
  temp_dir& operator=(const temp_dir&) = delete;
  ~temp_dir();

  const std::string& path() const { return m_path; }
  std::string operator/(const std::string& relative) const { return m_path + "/" + relative; }

 private:
  std::string m_path;
};

void write_file(const std::string& path, const std::string& content);
std::string read_file(const std::string& path);
// Creates each directory of a relative path below `root`, like mkdir -p.
void make_directories(const std::string& root, const std::string& relative);
// The status of `path`, links not followed; fails the test when there is none.
struct stat status_of(const std::string& path);

}  // namespace test_support
