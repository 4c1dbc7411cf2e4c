// SPDX-License-Identifier: MIT
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <system_error>

namespace platform {

// Creates a new file under a name of its own, ".tocrlf-<process>-<n>.tmp",
// for a copy that is then renamed into place. `create(name, taken)` makes
// the file, setting `taken` where the name is not to be had (it exists
// already, say); another name is then tried, 100 at the most. `process_id` is asked for each name.
// `name` is the last one tried; the answer is the last creation's.
std::error_code create_under_temporary_name(
    const std::function<std::uint64_t()>& process_id,
    const std::function<std::error_code(const std::string& name, bool& taken)>& create,
    std::string& name);

// Whether `name` is of the form those names take, exactly: ".tocrlf-",
// digits, "-", digits, ".tmp". Most names fail at their first character.
bool is_temporary_name(std::string_view name);

}  // namespace platform
