#pragma once
// app_info: which program, system and machine this is, with the install id (a random id kept
// in the data directory's install-id file) and the API origin override that development
// builds accept from QUORVEL_API_URL. Computed once, at the first call, and cached.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "bridge/error.hpp"
#include "bridge/events.hpp"
#include "bridge/kind_error.hpp"

namespace quorvel::state {

struct AppInfo {
  std::string version;
  std::string os_version;
  std::string hostname;
  std::string install_id;
  std::string arch;
  std::string channel;
  std::optional<std::string> api_origin_override;
  // The version of an update that did not start on this computer and was rolled back.
  std::optional<std::string> update_rolled_back;
  // Installed by the system's package manager, which brings its updates.
  bool managed_by_system = false;
  bool operator==(const AppInfo&) const = default;
};
OrderedJson to_json(const AppInfo& info);

// Why the record could not be made: only the install id can fail.
enum class AppInfoErrorKind : std::uint8_t {
  NoRandomness,  // the operating system's random source did not answer
  Write,         // the new id could not be saved; the message is the system's kind
};

class AppInfoError : public KindError<AppInfoError, AppInfoErrorKind> {
 public:
  static constexpr Row kRows[] = {
      {Kind::NoRandomness, "no_randomness", "no randomness for the install id",
       ErrorCode::Internal},
      {Kind::Write, "write", "could not save the install id", ErrorCode::Internal},
  };
  using KindError::KindError;
};

template <class T>
using AppInfoResult = util::Result<T, AppInfoError>;

// Where the machine facts come from; tests replace them.
struct AppInfoSources {
  std::filesystem::path os_release = "/etc/os-release";   // /usr/lib/os-release when missing
  std::function<std::optional<std::string>()> host_name;  // gethostname when empty
  std::function<bool(std::span<unsigned char>)> entropy;  // getentropy when empty
};

class AppInfoService {
 public:
  AppInfoService(std::string version, std::string channel, std::filesystem::path data_dir,
                 std::optional<std::string> api_origin_override, AppInfoSources sources = {},
                 std::optional<std::string> update_rolled_back = std::nullopt,
                 bool managed_by_system = false);

  // The cached record, computed on the first call; a failed install id is not cached.
  AppInfoResult<AppInfo> get();

 private:
  const std::string version_;
  const std::string channel_;
  const std::filesystem::path data_dir_;
  const std::optional<std::string> override_;
  const AppInfoSources sources_;
  const std::optional<std::string> update_rolled_back_;
  const bool managed_by_system_;
  std::mutex mutex_;  // held for the whole first computation so it happens once
  std::optional<AppInfo> cache_;
};

// --- the pieces ----------------------------------------------------------------------------

// Splits at white space and control characters, joins with single spaces, keeps the first
// `max_chars` characters without trailing white space.
std::string clean_text(std::string_view text, std::size_t max_chars);
// From the text of os-release: PRETTY_NAME, else NAME and VERSION_ID, else "Linux".
std::string os_version_from(std::optional<std::string_view> os_release);
// From the raw host name: trimmed, one ".local" removed, cleaned; "unknown" when nothing is left.
std::string hostname_from(std::optional<std::string_view> raw);
// The accepted override origin (development builds only, bare http(s) origins only).
std::optional<std::string> api_origin_override(std::string_view channel,
                                               const std::optional<std::string>& value);
// Reads the install-id file, or makes, saves and answers a new id.
AppInfoResult<std::string> load_install_id(
    const std::filesystem::path& file,
    const std::function<bool(std::span<unsigned char>)>& entropy);
bool is_valid_install_id(std::string_view text);
// The processor architecture as the toolchain names it ("x86_64", "aarch64", ...).
std::string_view build_arch();

}  // namespace quorvel::state
