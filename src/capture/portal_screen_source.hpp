#pragma once
// Screenshots in a Wayland session, through the desktop portal (the only route a Wayland
// desktop offers an ordinary program).
//
// ScreenCast (org.freedesktop.portal.ScreenCast): the user picks the monitors once, when the
// permissions screen asks (`request`); the portal answers a restore token, kept in the data
// folder, and every capture restores that session without asking, takes one frame of each
// monitor over PipeWire and closes the session again (the desktop's sharing indicator shows
// only for that moment). The portal hands out a new token at each restore; it replaces the
// kept one. A refused or withdrawn grant is remembered as refused: the permissions report
// then shows the permission missing, and tracking stops until the user allows it again.
//
// A stream sends frames only when the screen changes: when none comes within the frame
// timeout, and where the desktop has no ScreenCast portal, the Screenshot portal
// (org.freedesktop.portal.Screenshot, not interactive) takes the picture instead, as one
// frame of the whole desktop.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>

#include "capture/source.hpp"

namespace quorvel::capture {

// What the user decided about screen sharing, as the data folder keeps it.
struct PortalGrant {
  enum class State : std::uint8_t { NotAsked, Granted, Refused };
  State state = State::NotAsked;
  std::string restore_token;  // ScreenCast's, when granted through it

  // A missing or unreadable file is "not asked".
  static PortalGrant load(const std::filesystem::path& file);
  bool save(const std::filesystem::path& file) const;
};

// Which of the two portals the session bus offers.
struct PortalRoutes {
  bool screencast = false;
  bool screenshot = false;
  // Asks the session bus (the portal's interfaces and their versions).
  static PortalRoutes find();
};

class PortalScreenSource final : public ScreenSource {
 public:
  struct Options {
    std::filesystem::path grant_file;                  // in the data folder
    std::chrono::milliseconds frame_timeout{3000};     // a stream's first frame
    std::chrono::milliseconds dialog_timeout{180000};  // the user's answer to the chooser
    std::chrono::milliseconds call_timeout{10000};     // a portal step that asks nobody
  };

  PortalScreenSource(PortalRoutes routes, Options options);

  std::expected<void, CaptureError> capture_frames(bool all_monitors,
                                                   std::vector<MonitorFrame>& frames) override;

  PortalRoutes routes() const { return routes_; }
  PortalGrant::State grant_state() const;
  // Asks the user through the portal's own dialog and keeps the answer; an error text when
  // the portal could not be asked at all (a refusal is an answer, not an error).
  std::expected<void, std::string> request();

  // How the last capture got its picture: "screencast", "screenshot" (for the tests and
  // the benchmark).
  std::string last_route() const;

 private:
  PortalRoutes routes_;
  Options options_;
  mutable std::mutex mutex_;  // the grant file and last route; one capture or request at a time
  std::string last_route_;
};

}  // namespace quorvel::capture
