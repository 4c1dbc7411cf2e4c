// SPDX-License-Identifier: MIT
#include "cli/run.h"

#include <chrono>
#include <cstdint>
#include <new>

#include "cli/exit_status.h"
#include "cli/progress.h"
#include "platform/interrupts.h"
#include "rewrite/fatal_error.h"
#include "rewrite/rewrite_journal.h"
#include "tree/entry_path.h"
#include "tree/named_paths.h"

namespace cli {
namespace {

using rewrite::fail;
using rewrite::fail_output;
using rewrite::fatal_error;
using rewrite::outcome;
using tree::named_paths;

std::string summary_line(std::uint64_t changed, bool dry_run) {
  return "Total: " + std::to_string(changed) + " fichier(s) " +
         (dry_run ? "à convertir" : "converti(s)") + ".\n";
}

void print(platform::console& con, const std::string& line) {
  if (std::error_code ec = con.write_out(line)) fail_output(ec);
}

// One job is the main thread alone; more are that many workers beside it,
// which does little but report and write.
unsigned worker_count(unsigned jobs) { return jobs == 1 ? 0 : jobs; }

// Under --check, a root that is no directory fails the run, where a real
// or dry run finds nothing in it: a misspelt path must not pass a job.
void require_root_directory(platform::file_system& fs, std::string_view root) {
  const tree::root_path normalised = tree::normalise_root(root);
  const std::string& path = tree::system_path(normalised.text);
  platform::file_kind kind;
  if (std::error_code ec = fs.status(path, kind)) fail("examen impossible de", path, ec);
  if (kind != platform::file_kind::directory)
    fail("examen impossible de", path, "ce n'est pas un répertoire");
}

std::unique_ptr<platform::record_place> open_records(platform::file_system& fs) {
  std::unique_ptr<platform::record_place> place;
  if (std::error_code ec = fs.open_record_place(place))
    fail("ouverture impossible du dossier des relevés", "", ec);
  return place;
}

}  // namespace

candidate_scanner scan_candidates(platform::file_system& fs, std::string_view root,
                                  const name_set& exts, const name_set& excl,
                                  tree::walk_progress* progress, unsigned workers,
                                  read_ahead_options reading) {
  return candidate_scanner(fs, root, exts, excl, progress, workers, std::move(reading));
}

int run(const run_settings& settings, platform::file_system& fs, platform::console& con,
        const rewrite::conversion_options& options) {
  // Every line and report goes out through the progress line, which erases
  // itself first wherever a line would land on it. A dry run writes no
  // file: its lines may go out in batches.
  progress_line progress(con, std::chrono::steady_clock::now,
                         settings.dry_run ? output_batching::allowed : output_batching::none);
  try {
    std::uint64_t changed = 0;
    if (settings.check && !settings.named_paths) require_root_directory(fs, settings.root);
    std::optional<named_paths> named;
    if (settings.named_paths)
      named.emplace(
          tree::named_path_sources{settings.paths, settings.files_from, settings.null_separated},
          fs);
    rewrite::conversion_options with_list = options;
    if (named) with_list.run_list = named->list_identity();
    rewrite::rewrite_journal journal(
        open_records(fs), [&fs](std::string& out) { return fs.resolved_directory_path(".", out); });
    rewrite::file_converter pass({settings.dry_run, settings.backup, settings.converts_binary},
                                 progress, with_list, journal);
    read_ahead_options reading{
        pass.takes_state(), [&pass] { return pass.is_interrupted(); }, pass.extent_of_checks(),
        &pass.guard(),      !settings.ignores_gitattributes,           &journal};
    // A dry run writes nothing: the copies that killed runs left stay too.
    if (!settings.dry_run) reading.copies = tree::left_copies::removed;
    candidate_scanner candidates =
        named ? candidate_scanner(fs, *named, settings.exts, settings.excl, &progress,
                                  worker_count(settings.jobs), std::move(reading))
              : scan_candidates(fs, settings.root, settings.exts, settings.excl, &progress,
                                worker_count(settings.jobs), std::move(reading));
    while (!pass.is_interrupted()) {
      const std::optional<rewrite::candidate> file = candidates.next();
      // A walk cut short by an interrupt ends as an interrupted run.
      if (!file && pass.is_interrupted()) break;
      if (!file) {
        progress.walk_finished();
        print(progress, summary_line(changed, settings.dry_run));
        return settings.check && changed > 0 ? k_exit_files_to_convert : k_exit_success;
      }
      const outcome result = pass.process(*file);
      if (pass.added_to_tree()) candidates.note_change();
      if (result == outcome::interrupted) break;
      if (result == outcome::converted) ++changed;
      progress.candidate_done(result == outcome::converted);
    }
    const int signal = options.interrupt_signal();
    progress.write_err("tocrlf: exécution interrompue par le signal " + std::to_string(signal) +
                       "\n");
    return k_exit_interrupted + signal;
  } catch (const fatal_error& failure) {
    report_failure(progress, failure);
  } catch (const std::bad_alloc&) {
    // Only the walk's own bookkeeping gets here; file contents are handled
    // where the path can be named.
    report_failure(progress, fatal_error("mémoire insuffisante pendant le parcours"));
  }
  return k_exit_failure;
}

int main(std::span<const std::string> command_line) {
  platform::prepare_process_streams();
  platform::console& con = platform::real_console();
  try {
    const run_settings settings = parse_settings(command_line, con);
    platform::catch_interrupts();
    rewrite::conversion_options options;
    options.run_outputs = platform::output_stream_files();
    const int status = run(settings, platform::real_file_system(), con, options);
    platform::interrupt_handled();
    return status;
  } catch (const fatal_error& failure) {
    report_failure(con, failure);
    return k_exit_failure;
  }
}

}  // namespace cli
