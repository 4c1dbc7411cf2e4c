// SPDX-License-Identifier: MIT
// Feeds arbitrary command lines to the parser: it must never crash, and
// every command line it accepts must give settings whose sets hold their
// invariants.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "cli/settings.h"
#include "text/unicode.h"

namespace {

void check(bool condition) {
  if (!condition) std::abort();
}

// The words of the command line: the input split at NUL bytes, as argv is.
std::vector<std::string> words_of(const std::uint8_t* data, std::size_t size) {
  std::vector<std::string> words = {"tocrlf"};
  std::string word;
  for (std::size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      words.push_back(word);
      word.clear();
    } else {
      word += static_cast<char>(data[i]);
    }
  }
  if (!word.empty()) words.push_back(word);
  return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const cli::parsed_command_line parsed = cli::parse_command_line(words_of(data, size));
  if (const auto* error = std::get_if<cli::usage_error>(&parsed)) {
    check(error->text.starts_with("usage : tocrlf "));
    check(error->text.find("\ntocrlf: erreur : ") != std::string::npos);
    return 0;
  }
  const auto* settings = std::get_if<cli::run_settings>(&parsed);
  if (settings == nullptr) return 0;  // the help screen or the version
  check(!settings->check || settings->dry_run);
  check(!settings->exts.empty());
  for (const std::string& ext : settings->exts) {
    check(ext.starts_with('.'));
    check(ext.find(',') == std::string::npos);
    check(text::to_lower(ext) == ext);
  }
  check(settings->exts == cli::make_extension_set(settings->ext));
  for (const std::string& name : settings->excl) {
    check(!name.empty());
    check(name.find(',') == std::string::npos);
    check(text::trim_white_space(name) == name);
  }
  check(settings->excl == cli::make_excluded_set(settings->exclude));
  return 0;
}
