#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <system_error>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "actions/rules.hpp"
#include "core/errors.hpp"
#include "core/log.hpp"
#include "net/meta.hpp"
#include "net/urls.hpp"
#include "platform/temporaries.hpp"
#include "runtime/task.hpp"
#include "text/excerpt.hpp"
#include "ui/cli/cli.hpp"
#include "ui/cli/command.hpp"
#include "ui/cli/install.hpp"
#include "ui/cli/output.hpp"
#include "ui/cli/progress_bar.hpp"

namespace ui::cli {

namespace {

using actions::InstallationResult;

InstallationResult list_intermediary_generations() {
  const auto generations = net::meta::fetch_intermediary_generations();
  print_out(fmt::format("Latest Generation: {}\nStable Generation: {}\n",
                        generations.latestIntermediaryGeneration,
                        generations.stableIntermediaryGeneration));
  return InstallationResult::NothingInstalled;
}

InstallationResult list_loader_versions(const LoaderVersionsOptions& options) {
  if (options.gen) print_out(fmt::format("Using Intermediary Generation: {}\n", *options.gen));
  auto lists = net::meta::fetch_loader_versions(options.gen);
  const net::meta::LoaderType type = get_loader_type(options.loader_type);
  const auto& versions = lists[type];
  std::string list;
  for (const auto& version : versions) {
    if (options.show_betas || net::meta::LoaderVersion::is_stable(version.version))
      list += excerpt::escaped(version.version) + " ";
  }
  const std::string latest =
      versions.empty() ? "<not available>" : excerpt::escaped(versions.front().version);
  const std::string_view name = net::meta::display_name(type);
  print_out(fmt::format("Latest {} Loader version: {}\nAvailable {} Loader versions:\n{}\n", name,
                        latest, name, list));
  return InstallationResult::NothingInstalled;
}

// Which supported game versions the listing shows for its two switches.
InstallationResult list_game_versions(const GameVersionsOptions& options) {
  const MinecraftInformation information = get_minecraft_information(options.gen);
  std::string ids;
  for (const auto& version : information.versions) {
    if (actions::rules::is_listed(version, options.show_snapshots, options.show_historical))
      ids += excerpt::escaped(version.id) + " ";
  }
  print_out(fmt::format("Available Minecraft versions:\n\n{}\n", ids));
  return InstallationResult::NothingInstalled;
}

void show_update(ProgressBar& bar, const actions::ProgressUpdate& update) {
  logging::trace(logging::CLI, "Progress {}: {}", update.fraction, update.message);
  if (!update.message.empty()) bar.println(excerpt::escaped(update.message));
  bar.set_position(position_for_fraction(update.fraction));
}

// Shows every update in the order sent until the task has ended and nothing is left. The wait
// on the channel wakes for each update, so an installation that is waiting costs no CPU.
void show_progress(runtime::TaskHandle<InstallationResult>& task,
                   actions::ProgressReceiver& receiver, ProgressBar& bar) {
  for (;;) {
    if (auto update = receiver.receive_for(PROGRESS_POLL_INTERVAL)) {
      show_update(bar, *update);
      continue;
    }
    if (receiver.disconnected()) {
      task.wait();
      return;
    }
    if (task.finished()) {
      // A sender kept by work that outlives the task (a started server) may still hold the
      // channel open; what the task itself sent is already queued.
      while (auto update = receiver.try_receive()) show_update(bar, *update);
      return;
    }
  }
}

// Runs the target's installation as a task and shows its progress.
template <typename Target>
InstallationResult install_showing_progress(Target target) {
  // Ctrl-C or a stop request ends the run as it would have, but without litter in the target.
  platform::files::remove_temporaries_on_interruption();
  auto [sender, receiver] = runtime::make_channel<actions::ProgressUpdate>();
  // The bar is up before the task starts, so that whatever the task writes goes around it.
  ProgressBar bar(100);
  bar.set_position(0);
  bar.enable_steady_tick(std::chrono::milliseconds(100));
  const OutputAroundBar around(bar);
  auto task = runtime::spawn([target = std::move(target), sender = std::move(sender)]() mutable {
    return install(std::move(target), std::move(sender));
  });
  show_progress(task, receiver, bar);
  bar.finish_and_clear();
  return task.join();
}

void print_outcome(InstallationResult result) {
  if (result != InstallationResult::Installed) return;
  print_out(
      fmt::format("Installation complete!\n"
                  "Quorvex has been successfully installed.\n"
                  "Most mods require that you also download the Quorvex Standard Libraries mod and "
                  "place it in your "
                  "mods folder.\n"
                  "You can find it at {}\n",
                  net::urls::KBT_MODRINTH));
}

void print_error(std::string_view message) {
  print_out(
      fmt::format("Error while running Quorvex Installer CLI: {}\n", excerpt::escaped(message)));
}

// Help, the version or a usage error instead of a command.
int report(const ParserExit& exit) {
  print_out(exit.out);
  std::fwrite(exit.err.data(), 1, exit.err.size(), stderr);
  return exit.status;
}

int execute_and_print_outcome(Command command) {
  try {
    print_outcome(execute(std::move(command)));
    return EXIT_SUCCESS;
  } catch (const InstallerError& error) {
    print_error(error.message);
  } catch (const std::exception& error) {
    // A task that ended by a fault of its own still gets one line instead of a crash.
    print_error(error.what());
  }
  // Scripts and provisioning tools must not carry on as if it had installed.
  return EXIT_FAILURE;
}

}  // namespace

InstallationResult execute(Command command) {
  return std::visit(
      [](auto options) {
        using Options = decltype(options);
        if constexpr (std::is_same_v<Options, IntermediaryGenerationsOptions>) {
          return list_intermediary_generations();
        } else if constexpr (std::is_same_v<Options, LoaderVersionsOptions>) {
          return list_loader_versions(options);
        } else if constexpr (std::is_same_v<Options, GameVersionsOptions>) {
          return list_game_versions(options);
        } else {
          // Every other subcommand is a target, and install() has an overload for each.
          return install_showing_progress(std::move(options));
        }
      },
      std::move(command));
}

int run(int argc, char** argv) {
  const std::vector<std::string> arguments(argv, argv + argc);
  auto parsed = parse_command_line(arguments);
  const int status = std::holds_alternative<Command>(parsed)
                         ? execute_and_print_outcome(std::get<Command>(std::move(parsed)))
                         : report(std::get<ParserExit>(parsed));
  // Like the standard tools: a listing that did not reach its file is no success.
  if (const int error = output_error(); error != 0) {
    std::fprintf(stderr, "%s: write error: %s\n", program_name(arguments).c_str(),
                 std::system_category().message(error).c_str());
    return EXIT_FAILURE;
  }
  return status;
}

}  // namespace ui::cli
