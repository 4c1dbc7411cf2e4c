// SPDX-License-Identifier: MIT
#pragma once

#include <cerrno>

// The errors the fault loop injects, by name: what TOCRLF_FAULT names and
// what the loop checks a report against.
namespace fault_names {

struct errno_name {
  const char* name;
  int value;
};

inline constexpr errno_name k_errnos[] = {
    {"EIO", EIO},       {"ENOSPC", ENOSPC}, {"EACCES", EACCES},
    {"EINTR", EINTR},   {"ENOMEM", ENOMEM}, {"EMFILE", EMFILE},
    {"EPERM", EPERM},   {"EINVAL", EINVAL}, {"EDQUOT", EDQUOT},
    {"ENOSYS", ENOSYS}, {"EBADF", EBADF},   {"EOPNOTSUPP", EOPNOTSUPP},
    {"ERANGE", ERANGE}, {"ENOLCK", ENOLCK}, {"EWOULDBLOCK", EWOULDBLOCK},
    {"EROFS", EROFS}};

}  // namespace fault_names
