#include "platform/temporary_name.h"

#include <atomic>

namespace platform {

std::error_code create_under_temporary_name(
    const std::function<std::uint64_t()>& process_id,
    const std::function<std::error_code(const std::string& name, bool& taken)>& create,
    std::string& name) {
  // Shared by every thread that makes copies: no two ask for the same name.
  static std::atomic<unsigned> counter = 0;
  constexpr int k_attempts = 100;
  std::error_code ec;
  for (int attempt = 0; attempt < k_attempts; ++attempt) {
    name = ".tocrlf-" + std::to_string(process_id()) + "-" + std::to_string(counter++) + ".tmp";
    bool taken = false;
    ec = create(name, taken);
    if (!taken) return ec;
  }
  return ec;
}

}  // namespace platform
