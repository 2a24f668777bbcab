// A stand-in for quorvel in the install tests: it looks after an earlier update when it starts
// (printing "rolled back VERSION" when one did not start), confirms its start once its
// "set-up" is done, and checks for or installs an update of its own folder exactly as
// quorvel does. "--version" answers without confirming anything.
//
//   update_test_program --version
//   update_test_program confirm
//   update_test_program check   ENDPOINT PUBLIC_KEY
//   update_test_program install ENDPOINT PUBLIC_KEY
#include <cstdio>
#include <string>

#include "update/install.hpp"
#include "update/updater.hpp"

using namespace quorvel;

int main(int argc, char** argv) {
  auto program = update::ProgramLocation::current();
  if (!program) return 2;
  if (auto previous = update::check_previous_update(*program); previous.rolled_back) {
    std::printf("rolled back %s\n", previous.rolled_back->c_str());
    std::fflush(stdout);
  }
  if (argc == 2 && std::string(argv[1]) == "--version") {
    std::printf("version 2.0.4\n");
    return 0;
  }
  update::confirm_update(*program);
  if (argc == 2 && std::string(argv[1]) == "confirm") {
    std::printf("confirmed\n");
    return 0;
  }
  if (argc != 4) return 2;
  const std::string command = argv[1];
  update::UpdaterConfig config{argv[2], argv[3], true, "linux", "x86_64", "2.0.4"};
  config.allow_local_http = true;  // a development build's rule: the tests' server is local
  util::HttpClientOptions options;
  options.user_agent = "Quorvel-Desktop/2.0.4";
  auto http = util::HttpClient::create(options);
  if (!http) return 2;
  update::Updater updater(*http, config);
  if (command == "check") {
    auto release = update::check_update(updater, std::nullopt, *program);
    if (!release) {
      std::printf("error: %s\n", release.error().display().c_str());
      return 1;
    }
    std::printf("available %s\n", *release ? (*release)->version.c_str() : "none");
    return 0;
  }
  update::InstallHooks hooks;
  hooks.progress = [](const UpdateProgress& p) {
    static constexpr const char* kPhase[] = {"downloading", "verifying", "installing"};
    std::printf("progress %s %llu\n", kPhase[static_cast<int>(p.phase)],
                static_cast<unsigned long long>(p.downloaded_bytes));
    std::fflush(stdout);
  };
  hooks.prepare_quit = [] {
    std::printf("prepare_quit\n");
    std::fflush(stdout);
  };
  std::fflush(stdout);
  auto error = update::install_update(updater, std::nullopt, *program, hooks);
  std::printf("error: %s\n", error.display().c_str());
  return 1;
}
