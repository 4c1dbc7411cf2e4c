// SPDX-License-Identifier: MIT
#include "tests/e2e/tocrlf_e2e.h"

#include <algorithm>

#ifdef _WIN32
#include "text/utf16.h"
#include "platform/win32_error.h"
#else
#include <fcntl.h>
#include <iconv.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace e2e {

namespace {

#ifdef _WIN32
// Holds the fixture's methods and helpers that let one test case state its expectation for both
// Windows and POSIX. A case lays out files with `put`, calls `run`, then compares through
// `outcome_of`, `lines_of` or text built by `native` and `report`. Code common to both systems
// comes first; after it each system's branch defines the same set of names, so a change to a
// shared signature has to be made in both. Several helpers record a gtest failure and still
// return, so the calling test goes on.
constexpr const char* k_separators = "/\\";
#else
constexpr const char* k_separators = "/";
#endif

}  // namespace

child_result Tocrlf::run(const std::vector<std::string>& args, child_options options) {
#ifndef _WIN32
  // Tests put files between runs, so the tree is handed over again before each run, not once in
  // set-up.
  test_support::give_to_child(m_dir.path());
#endif
  if (options.working_directory.empty()) options.working_directory = m_dir.path();
  return test_support::run_tocrlf(args, options);
}

void Tocrlf::put(const std::string& relative, const std::string& content) {
  // "sub/deep/cr.txt" has its last separator at 8, so "sub/deep" is made first; "a.txt" has none
  // and goes straight into the top directory.
  const std::size_t last_separator = relative.find_last_of(k_separators);
  if (last_separator != std::string::npos)
    test_support::make_directories(m_dir.path(), relative.substr(0, last_separator));
  write_file(at(relative), content);
}

// The signal that `child_result` also carries is left out: a case about a killed run has to check
// it separately.
outcome outcome_of(const child_result& r) { return {r.exit_status, r.out, r.err}; }

void PrintTo(const outcome& o, std::ostream* os) {
  *os << "{status " << o.status << ", out " << testing::PrintToString(o.out) << ", err "
      << testing::PrintToString(o.err) << "}";
}

std::string native_lines(std::string_view text) {
#ifdef _WIN32
  std::string out;
  // Every LF gains a CR, even one that already follows a CR ("a\r\n" would become "a\r\r\n"), so
  // the text has to come with plain LF.
  for (const char c : text) out += c == '\n' ? std::string("\r\n") : std::string(1, c);
  return out;
#else
  return std::string(text);
#endif
}

std::vector<std::string> sorted_file_lines(const std::string& out) {
  std::vector<std::string> lines = lines_of(out);
  // The last line is dropped whatever it says, so this suits runs that end with a summary. Without
  // the guard, `pop_back` on no lines would be undefined.
  if (!lines.empty()) lines.pop_back();
  std::sort(lines.begin(), lines.end());
  return lines;
}

std::string report(std::string_view what, const std::string& reason) {
  // `reason` stays outside `native`, which on Windows would turn any '/' in the system's text into
  // a backslash.
  return native("tocrlf: " + std::string(what) + " : ") + reason + native("\n");
}

void PrintTo(const file_identity& id, std::ostream* os) {
  *os << "{volume " << id.volume << ", index " << id.index;
#ifndef _WIN32
  *os << ", mode " << std::oct << id.mode << std::dec;
#endif
  *os << "}";
}

#ifdef _WIN32

std::string Tocrlf::at(const std::string& relative) const { return m_dir.path() + "\\" + relative; }

std::string native(std::string_view text) {
  std::string out = native_lines(text);
  std::replace(out.begin(), out.end(), '/', '\\');
  return out;
}

std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1) {
    // `nl > pos` is tested first: on an empty line, the character before the LF would belong to
    // the previous line or lie before the string.
    EXPECT_TRUE(nl > pos && out[nl - 1] == '\r')
        << "line without CR LF: " << out.substr(pos, nl - pos);
    // For "a\r\nb\r\n" the first LF is at 2, giving "a", and the next line starts at 3. The
    // condition keeps the unsigned length from wrapping when the LF is the line's first character.
    lines.push_back(out.substr(pos, nl > pos ? nl - pos - 1 : 0));
  }
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "unfinished line: " << out;
  return lines;
}

std::string text_of(failure f) {
  switch (f) {
    case failure::file_not_found: return platform::win32_error(ERROR_FILE_NOT_FOUND).message();
    case failure::path_not_found: return platform::win32_error(ERROR_PATH_NOT_FOUND).message();
    case failure::access_denied: return platform::win32_error(ERROR_ACCESS_DENIED).message();
  }
  return {};
}

std::vector<std::string> closed_pipe_texts() {
  return {platform::win32_error(ERROR_NO_DATA).message(),
          platform::win32_error(ERROR_BROKEN_PIPE).message()};
}

bool exists(const std::string& path) {
  return ::GetFileAttributesW(test_support::long_path(path).c_str()) != INVALID_FILE_ATTRIBUTES;
}

// The last digit is 7 ticks, or 700 ns, which a copy rounded to microseconds would lose.
const file_time k_old_time = {129000000001234567ULL};

void PrintTo(const file_time& t, std::ostream* os) { *os << t.ticks << " ticks"; }

void set_write_time(const std::string& path, file_time t) {
  test_support::set_file_times(path, t.ticks);
}

file_time write_time(const std::string& path) {
  return {test_support::as_ticks(test_support::file_information(path).ftLastWriteTime)};
}

file_identity identity_of(const std::string& path) {
  const BY_HANDLE_FILE_INFORMATION info = test_support::file_information(path);
  // The high half is widened before the shift, as shifting a 32-bit value by 32 is undefined. High
  // 1 and low 2 give 4294967298.
  return {info.dwVolumeSerialNumber,
          (static_cast<unsigned long long>(info.nFileIndexHigh) << 32) | info.nFileIndexLow};
}

bool make_hard_link(const std::string& link, const std::string& target) {
  return ::CreateHardLinkW(test_support::long_path(link).c_str(),
                           test_support::long_path(target).c_str(), nullptr);
}

bool make_file_link(const std::string& link, const std::string& target) {
  return test_support::make_file_symlink(link, target);
}

bool make_read_only(const std::string& path) {
  return ::SetFileAttributesW(test_support::long_path(path).c_str(), FILE_ATTRIBUTE_READONLY);
}

bool is_read_only(const std::string& path) {
  const DWORD attributes = ::GetFileAttributesW(test_support::long_path(path).c_str());
  // INVALID_FILE_ATTRIBUTES has every bit set, so without the first test a missing file would
  // count as read-only.
  return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_READONLY);
}

bool allow_listing(const std::string& path, bool allowed) {
  return test_support::set_listing_allowed(path, allowed);
}

// Share mode 0 makes other opens for reading fail with the sharing violation that `reason` words,
// as long as the handle is open.
unreadable_file::unreadable_file(const std::string& path)
    : m_held(::CreateFileW(test_support::long_path(path).c_str(), GENERIC_READ, 0, nullptr,
                           OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr)) {}

bool unreadable_file::is_made() const { return m_held.is_open(); }

std::string unreadable_file::reason() {
  return platform::win32_error(ERROR_SHARING_VIOLATION).message();
}

std::optional<std::string> utf8_from_utf16(const std::string& text) {
  if (text.size() < 2 || text.size() % 2 != 0) return std::nullopt;
  const bool little_endian = text.starts_with("\xFF\xFE");
  if (!little_endian && !text.starts_with("\xFE\xFF")) return std::nullopt;
  std::wstring units;
  for (std::size_t i = 2; i < text.size(); i += 2) {
    // The bytes FF FE 41 00 give low 0x41 and high 0, so the unit 0x0041; after FE FF the two swap
    // places. The unsigned cast keeps bytes from 0x80 up from being sign-extended.
    const auto low = static_cast<unsigned char>(text[little_endian ? i : i + 1]);
    const auto high = static_cast<unsigned char>(text[little_endian ? i + 1 : i]);
    units += static_cast<wchar_t>(high << 8 | low);
  }
  const int size = static_cast<int>(units.size());
  // This first call only measures. WC_ERR_INVALID_CHARS makes a lone surrogate fail instead of
  // being replaced.
  const int length = ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.data(), size,
                                           nullptr, 0, nullptr, nullptr);
  // The call also returns 0 for zero units, so `size` tells a failure from text that is just the
  // mark, which decodes to an empty string.
  if (length == 0 && size != 0) return std::nullopt;
  std::string out(static_cast<std::size_t>(length), '\0');
  ::WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, units.data(), size, out.data(), length,
                        nullptr, nullptr);
  return out;
}

#else

std::string Tocrlf::at(const std::string& relative) const { return m_dir / relative; }

std::string native(std::string_view text) { return std::string(text); }

// A CR before the LF stays in the line ("a\r\n" gives "a\r"), so a stray one shows up in the
// comparison.
std::vector<std::string> lines_of(const std::string& out) {
  std::vector<std::string> lines;
  for (std::size_t pos = 0, nl; (nl = out.find('\n', pos)) != std::string::npos; pos = nl + 1)
    lines.push_back(out.substr(pos, nl - pos));
  EXPECT_TRUE(out.empty() || out.back() == '\n') << "unfinished line: " << out;
  return lines;
}

std::string text_of(failure f) {
  switch (f) {
    // POSIX reports a missing file and a missing directory on the way to it with the same error,
    // ENOENT.
    case failure::file_not_found:
    case failure::path_not_found: return "No such file or directory";
    case failure::access_denied: return "Permission denied";
  }
  return {};
}

std::vector<std::string> closed_pipe_texts() { return {"Broken pipe"}; }

// `access` follows links, so a link whose target is gone counts as absent.
bool exists(const std::string& path) { return ::access(path.c_str(), F_OK) == 0; }

const file_time k_old_time = {1000000000, 5};

void PrintTo(const file_time& t, std::ostream* os) {
  *os << t.seconds << " s " << t.nanoseconds << " ns";
}

void set_write_time(const std::string& path, file_time t) {
  const timespec time = {static_cast<time_t>(t.seconds), t.nanoseconds};
  // `utimensat` takes the access time first and the write time second.
  const timespec times[2] = {time, time};
  EXPECT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0) << path;
}

file_time write_time(const std::string& path) {
  const struct stat st = test_support::status_of(path);
  return {st.st_mtim.tv_sec, st.st_mtim.tv_nsec};
}

file_identity identity_of(const std::string& path) {
  const struct stat st = test_support::status_of(path);
  // `st_mode` holds the file type as well as the permissions, so a change of either makes two
  // identities differ.
  return {st.st_dev, st.st_ino, st.st_mode};
}

bool make_hard_link(const std::string& link, const std::string& target) {
  // `link` takes the existing name first, the reverse of this function's parameters.
  return ::link(target.c_str(), link.c_str()) == 0;
}

bool make_file_link(const std::string& link, const std::string& target) {
  const bool made = ::symlink(target.c_str(), link.c_str()) == 0;
  EXPECT_TRUE(made) << "symlink " << link;
  return made;
}

bool make_read_only(const std::string& path) { return ::chmod(path.c_str(), 0444) == 0; }

bool is_read_only(const std::string& path) {
  // The mask drops the file type: 0100444 becomes 0444 and matches, while 0100644 becomes 0644 and
  // does not.
  return (test_support::status_of(path).st_mode & 07777) == 0444;
}

bool allow_listing(const std::string& path, bool allowed) {
  // Mode 0 takes away search as well as listing; giving back sets 0755, not the mode the directory
  // had before.
  const bool done = ::chmod(path.c_str(), allowed ? 0755 : 0) == 0;
  EXPECT_TRUE(done) << "chmod " << path;
  return done;
}

unreadable_file::unreadable_file(const std::string& path) : m_made(::chmod(path.c_str(), 0) == 0) {}

bool unreadable_file::is_made() const { return m_made; }

std::string unreadable_file::reason() { return text_of(failure::access_denied); }

std::optional<std::string> utf8_from_utf16(const std::string& text) {
  // "UTF-16" with no byte order named lets iconv read the mark and leave it out of the result.
  const iconv_t cd = ::iconv_open("UTF-8", "UTF-16");
  if (cd == reinterpret_cast<iconv_t>(-1)) return std::nullopt;
  std::string in_copy = text;
  // A two-byte unit becomes at most three bytes of UTF-8 and a four-byte pair becomes four, so
  // twice the input is room enough.
  std::string out(text.size() * 2, '\0');
  char* in = in_copy.data();
  std::size_t in_left = in_copy.size();
  char* next = out.data();
  std::size_t out_left = out.size();
  const bool decoded = ::iconv(cd, &in, &in_left, &next, &out_left) != static_cast<std::size_t>(-1);
  ::iconv_close(cd);
  if (!decoded) return std::nullopt;
  // `out_left` is the unused room: the mark and "A" take 4 bytes, the buffer is 8, 7 are left, and
  // 1 is kept.
  out.resize(out.size() - out_left);
  return out;
}

#endif

}  // namespace e2e
