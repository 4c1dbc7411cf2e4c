// SPDX-License-Identifier: MIT
#include "cli/settings.h"

#include <algorithm>
#include <cstdlib>
#include <optional>

#include "cli/exit_status.h"
#include "platform/console.h"
#include "platform/path_syntax.h"
#include "platform/processors.h"
#include "rewrite/fatal_error.h"
#include "text/unicode.h"

namespace cli {
namespace {

// Turns the command line into the settings of a run, or into a text that ends the program.
// parse_command_line goes over the words once, looks options up in k_options, and returns
// settings, a help or version text, or a usage error, without printing anything itself. The comma
// lists become sets only after the last word, since a repeated option replaces its earlier value.
// parse_settings prints and exits. A new option needs an entry in the table, a case in one of the
// two switches, and its place in the synopsis and the help.
enum class option_id {
  help,
  ext,
  exclude,
  dry_run,
  backup,
  jobs,
  check,
  version,
  files,
  files_from,
  null,
  text,
  ignore_gitattributes
};

struct option_def {
  std::string_view name;  // without the leading dashes
  option_id id;
  // Decides which of the parser's two switches handles the option, and whether "=value" is an
  // error or the next word may be consumed.
  bool takes_value;
};

// The order here is the order in which an ambiguous prefix lists its candidates; it has no effect
// on which option matches.
constexpr option_def k_options[] = {
    {"help", option_id::help, false},
    {"ext", option_id::ext, true},
    {"exclude", option_id::exclude, true},
    {"dry-run", option_id::dry_run, false},
    {"backup", option_id::backup, false},
    {"jobs", option_id::jobs, true},
    {"check", option_id::check, false},
    {"version", option_id::version, false},
    {"files", option_id::files, false},
    {"files-from", option_id::files_from, true},
    {"null", option_id::null, false},
    {"text", option_id::text, false},
    {"ignore-gitattributes", option_id::ignore_gitattributes, false},
};

std::string program_name(std::span<const std::string> command_line) {
  if (command_line.empty() || command_line[0].empty()) return "tocrlf";
  std::string_view name = command_line[0];
  std::size_t start = name.size();
  while (start > 0 && !platform::is_separator(name[start - 1])) --start;
  name.remove_prefix(start);
  // "tocrlf.exe" is shown as "tocrlf".
  const std::string_view suffix = platform::k_program_suffix;
  // Only the name is lowered, so k_program_suffix has to be lower case itself. The size test keeps
  // a name that is nothing but the suffix from becoming empty.
  if (!suffix.empty() && name.size() > suffix.size() &&
      text::to_lower(name.substr(name.size() - suffix.size())) == suffix)
    name.remove_suffix(suffix.size());
  return std::string(name);
}

std::string synopsis(const std::string& program) {
  return "usage : " + program +
         " [-h] [--ext EXT] [--exclude EXCLUDE] [--dry-run] [--backup] [--jobs N] [--check] "
         "[--text] [--ignore-gitattributes] [--version] [root]\n"
         "   ou : " +
         program +
         " [options] --files PATH [PATH ...]\n"
         "   ou : " +
         program + " [options] --files-from LIST [--null] [PATH ...]\n";
}

// Starts with the same synopsis as usage errors do, so the forms of the command are spelled out in
// one place.
std::string help_text(const std::string& program) {
  return synopsis(program) +
         "\n"
         "Convertir LF/CR en CRLF\n"
         "\n"
         "argument positionnel :\n"
         "  root               Racine à traiter\n"
         "  PATH               Avec --files ou --files-from : fichier ou dossier à traiter\n"
         "\n"
         "options :\n"
         "  -h, --help         Affiche cette aide et quitte\n"
         "  --ext EXT          Extensions ciblées, séparées par des virgules (ex: .txt,.csv)\n"
         "  --exclude EXCLUDE  Répertoires à ignorer (séparés par des virgules)\n"
         "  --dry-run          Simule sans écrire\n"
         "  --backup           Sauvegarde .bak avant écriture\n"
         "  --jobs N           Fils de travail (défaut : processeurs logiques, au plus 8)\n"
         "  --check            Vérifie sans écrire ; statut 3 si des fichiers sont à convertir\n"
         "  --text             Convertit aussi les fichiers binaires (octet nul au début)\n"
         "  --ignore-gitattributes\n"
         "                     Ne tient pas compte des attributs .gitattributes du dépôt\n"
         "  --version          Affiche la version et quitte\n"
         "  --files            Traite les fichiers et dossiers PATH nommés, au lieu d'une racine\n"
         "  --files-from LIST  Traite aussi les chemins de LIST, un par ligne (- : entrée "
         "standard)\n"
         "  --null             Avec --files-from : chemins séparés par des octets nuls\n";
}

// A whole number of workers, written in decimal digits only: no sign, no
// space, no other base.
std::optional<unsigned> parse_job_count(std::string_view value) {
  // At most three digits keep the sum below at 999 or less, so it cannot overflow before the range
  // is checked. Leading zeros pass: "012" gives 12.
  if (value.empty() || value.size() > 3) return std::nullopt;
  unsigned count = 0;
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    count = count * 10 + static_cast<unsigned>(c - '0');
  }
  if (count < 1 || count > k_max_jobs) return std::nullopt;
  return count;
}

// Joined by the preprocessor's string concatenation, so TOCRLF_VERSION must be defined as a string
// literal.
std::string version_text() { return "tocrlf " TOCRLF_VERSION "\n"; }

// The synopsis comes first and the problem last, so that the reason stands on the final line.
usage_error make_usage_error(const std::string& program, const std::string& problem) {
  return {synopsis(program) + program + ": erreur : " + problem + "\n"};
}

// `/?` where it is the help request: taken as `-h` is, and like it never
// as an option's value.
bool is_slash_help(std::string_view word, slash_question slash) {
  return slash == slash_question::help && word == "/?";
}

// A word that the parser reads as an option rather than as a value or the
// root: a lone dash is an ordinary word.
bool looks_like_option(std::string_view word, slash_question slash) {
  // "--" counts as an option here, so it ends a search for a value: "--ext --" lacks one. A lone
  // "-" does not, which lets "--files-from -" work.
  return (word.size() > 1 && word[0] == '-') || is_slash_help(word, slash);
}

struct option_match {
  const option_def* option = nullptr;
  // Also filled for a single match, where the caller has no use for it; empty means that nothing
  // matched at all.
  std::string candidates;  // the options an ambiguous prefix could mean
};

// The option that `name` names exactly or is the unique prefix of.
option_match find_option(std::string_view name) {
  option_match match;
  int prefix_matches = 0;
  for (const option_def& def : k_options) {
    // An exact name wins at once, whatever prefixes were met: "files" is an option although
    // "files-from" starts with it too.
    if (def.name == name) return {&def, {}};
    if (def.name.starts_with(name)) {
      ++prefix_matches;
      match.option = &def;
      match.candidates += (match.candidates.empty() ? "--" : ", --") + std::string(def.name);
    }
  }
  // "dry" matches one option and keeps it. "ex" matches two, so the option is cleared while the
  // candidates stay "--ext, --exclude", which tells ambiguous from unknown.
  if (prefix_matches != 1) match.option = nullptr;
  return match;
}

}  // namespace

unsigned default_job_count() {
  // The lower bound gives one job even when the processor count comes back as 0.
  return std::clamp(platform::usable_processor_count(), 1u, k_default_max_jobs);
}

// Lowers the list and gives each piece a leading dot where it has none: "TXT,.csv" becomes ".txt"
// and ".csv". Pieces are not trimmed, and an empty one becomes ".".
name_set make_extension_set(std::string_view ext) {
  const std::string lowered = text::to_lower(ext);
  name_set exts;
  // A view into `lowered`, which therefore has to outlive the loop; the members inserted are
  // strings of their own.
  std::string_view rest = lowered;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    std::string member = piece.starts_with('.') ? "" : ".";
    member += piece;
    exts.insert(std::move(member));
    // Tested after the insertion, so the piece behind the last comma, or a list without commas, is
    // taken too.
    if (comma == std::string_view::npos) return exts;
    rest.remove_prefix(comma + 1);
  }
}

// Unlike extensions, these names keep their case, lose the white space around them and are dropped
// when empty: " build ,,Out" gives "build" and "Out".
name_set make_excluded_set(std::string_view exclude) {
  name_set excl;
  std::string_view rest = exclude;
  for (;;) {
    const std::size_t comma = rest.find(',');
    const std::string_view piece = text::trim_white_space(rest.substr(0, comma));
    if (!piece.empty()) excl.emplace(piece);
    if (comma == std::string_view::npos) return excl;
    rest.remove_prefix(comma + 1);
  }
}

parsed_command_line parse_command_line(std::span<const std::string> command_line,
                                       slash_question slash) {
  const std::string program = program_name(command_line);
  run_settings settings;
  settings.jobs = default_job_count();
  std::vector<std::string> words;
  // A second positional word is a problem only if no --files or
  // --files-from comes: until one does, it stays the first problem met,
  // and whatever ends the parsing later reports it instead.
  std::optional<usage_error> extra_word;
  // Each early return goes through here, so an extra word met before it takes precedence: "a b
  // --help" reports "b", not the help. The returns after the loop need no such wrapper, as the
  // extra word is tested first there.
  const auto answer = [&extra_word](parsed_command_line outcome) -> parsed_command_line {
    if (extra_word) return *extra_word;
    return outcome;
  };
  bool options_ended = false;
  // Word 0 is the program's name. An empty command line skips the loop and gives the default
  // settings.
  for (std::size_t i = 1; i < command_line.size(); ++i) {
    const std::string& word = command_line[i];
    if (options_ended || !looks_like_option(word, slash)) {
      // Only the first extra word is kept, but the words are all stored, since a later --files
      // turns them into paths.
      if (!words.empty() && !settings.named_paths && !extra_word)
        extra_word = make_usage_error(program, "argument en trop : " + word);
      words.push_back(word);
      continue;
    }
    if (word == "--") {
      options_ended = true;
      continue;
    }
    // Short options are not combined or abbreviated: apart from "-h", a word with a single dash is
    // unknown.
    if (word == "-h" || is_slash_help(word, slash)) return answer(help_request{help_text(program)});
    if (!word.starts_with("--"))
      return answer(make_usage_error(program, "option inconnue : " + word));

    const std::string_view body = std::string_view(word).substr(2);
    // The first "=" splits the word, so "--ext=a=b" has the value "a=b". Without one, the name is
    // the whole body.
    const std::size_t equals = body.find('=');
    const std::string_view name = body.substr(0, equals);
    // Caught before the lookup, because an empty name, as in "--=x", is a prefix of every option
    // and would be called ambiguous.
    if (name.empty()) return answer(make_usage_error(program, "option inconnue : " + word));
    const option_match match = find_option(name);
    if (match.option == nullptr) {
      if (match.candidates.empty())
        return answer(make_usage_error(program, "option inconnue : " + word));
      return answer(make_usage_error(
          program, "option ambiguë : --" + std::string(name) + " (" + match.candidates + ")"));
    }
    const option_def& option = *match.option;
    // Messages give the full name even where a prefix was typed: "--dry=1" is reported against
    // "--dry-run".
    const std::string long_name = "--" + std::string(option.name);

    if (!option.takes_value) {
      if (equals != std::string_view::npos)
        return answer(make_usage_error(
            program, "l'option " + long_name + " ne prend pas de valeur : " + word));
      switch (option.id) {
        case option_id::help: return answer(help_request{help_text(program)});
        case option_id::dry_run: settings.dry_run = true; break;
        case option_id::backup: settings.backup = true; break;
        // Sets both flags, so whatever looks at dry_run alone also holds back its writes under
        // --check.
        case option_id::check:
          settings.check = true;
          settings.dry_run = true;
          break;
        case option_id::version: return answer(version_request{version_text()});
        // Takes no value itself: the paths are the positional words, wherever they stand around
        // it, so a second word is no longer a problem.
        case option_id::files:
          settings.named_paths = true;
          extra_word.reset();
          break;
        case option_id::null: settings.null_separated = true; break;
        case option_id::text: settings.converts_binary = true; break;
        case option_id::ignore_gitattributes: settings.ignores_gitattributes = true; break;
        default: break;
      }
      continue;
    }

    std::string value;
    if (equals != std::string_view::npos) {
      // This form accepts what the separate one refuses, a value that starts with a dash, as in
      // "--exclude=-old", and an empty one.
      value = body.substr(equals + 1);
    } else if (i + 1 < command_line.size() && !looks_like_option(command_line[i + 1], slash)) {
      // A following option is not taken as the value: "--exclude --dry-run"
      // must not turn into a real run that excludes "--dry-run".
      value = command_line[++i];
    } else {
      return answer(make_usage_error(program, "l'option " + long_name + " attend une valeur"));
    }
    switch (option.id) {
      case option_id::jobs: {
        const std::optional<unsigned> jobs = parse_job_count(value);
        if (!jobs)
          return answer(
              make_usage_error(program, "l'option --jobs attend un nombre entier de 1 à " +
                                            std::to_string(k_max_jobs) + " : " + value));
        settings.jobs = *jobs;
        break;
      }
      case option_id::files_from:
        // Reached by "--files-from=" or by an empty word after the option; --ext and --exclude let
        // an empty value through.
        if (value.empty())
          return answer(make_usage_error(program, "l'option --files-from attend une valeur"));
        settings.files_from = std::move(value);
        // A list alone selects the named paths mode, without --files; positional words are then
        // further paths.
        settings.named_paths = true;
        extra_word.reset();
        break;
      case option_id::ext: settings.ext = std::move(value); break;
      // Only --exclude is left for this branch. Another option with a value would land here
      // silently unless it gets its own case.
      default: settings.exclude = std::move(value); break;
    }
  }
  if (extra_word) return *extra_word;
  // Tested after the loop because --null may come before --files-from.
  if (settings.null_separated && !settings.files_from)
    return make_usage_error(program, "l'option --null ne va qu'avec --files-from");
  if (settings.named_paths) {
    if (words.empty() && !settings.files_from)
      return make_usage_error(program, "l'option --files attend au moins un chemin");
    settings.paths = std::move(words);
  } else if (!words.empty()) {
    // At most one word can be left here, as a second one has already returned its error. With
    // none, the root keeps its default.
    settings.root = std::move(words.front());
  }
  // Built even when neither option was given, so that the defaults in run_settings go through the
  // same normalisation.
  settings.exts = make_extension_set(settings.ext);
  settings.excl = make_excluded_set(settings.exclude);
  return settings;
}

// Returns only when there is a run to make; otherwise it ends the process through std::exit, which
// does not destroy the callers' local objects.
run_settings parse_settings(std::span<const std::string> command_line, platform::console& con) {
  parsed_command_line parsed = parse_command_line(command_line);
  if (auto* settings = std::get_if<run_settings>(&parsed)) return std::move(*settings);
  // Points into `parsed`, which has to stay in place until the text is written.
  const std::string* answer = nullptr;
  if (auto* help = std::get_if<help_request>(&parsed)) answer = &help->text;
  if (auto* version = std::get_if<version_request>(&parsed)) answer = &version->text;
  if (answer != nullptr) {
    // Help and version are what was asked for, so they go to standard output, and a failed write
    // must not end in the success status.
    if (std::error_code ec = con.write_out(*answer)) rewrite::fail_output(ec);
    std::exit(k_exit_success);
  }
  // The one alternative left, since the other three were handled above; a further one in the
  // variant would make std::get throw.
  con.write_err(std::get<usage_error>(parsed).text);
  std::exit(k_exit_usage);
}

}  // namespace cli
