// quorvel-session-probe: the platform pieces the program would use in this session, asked
// once each, answers as one JSON line. For the test suites of the desktop sessions (and a
// look by hand); it changes nothing but what the pieces themselves keep (the screen grant).
//   quorvel-session-probe capture [--all] [--blur]   a screenshot through the real pipeline
//   quorvel-session-probe frames [N] [--all]          the screen source alone, N times
//   quorvel-session-probe idle [MS...]                idle seconds (also at each moment MS,
//                                                     one line each as it is read)
//   quorvel-session-probe window                      the active window
#include <sys/resource.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

#include "app/lib.hpp"
#include "app/platform.hpp"
#include "capture/screen.hpp"
#include "diag/logger.hpp"

namespace {

using nlohmann::ordered_json;

// Keeps what the pipeline was given: the frames' sizes and how much of them is not black.
class WatchedSource final : public quorvel::capture::ScreenSource {
 public:
  explicit WatchedSource(std::unique_ptr<quorvel::capture::ScreenSource> s) : s_(std::move(s)) {}
  std::expected<void, quorvel::capture::CaptureError> capture_frames(
      bool all, std::vector<quorvel::capture::MonitorFrame>& frames) override {
    auto r = s_->capture_frames(all, frames);
    sizes.clear();
    lit = 0;
    pixels = 0;
    if (!r) return r;
    for (const auto& f : frames) {
      sizes.push_back({f.width, f.height});
      for (std::size_t i = 0; i + 3 < f.rgba.size(); i += 4) {
        ++pixels;
        if (f.rgba[i] > 16 || f.rgba[i + 1] > 16 || f.rgba[i + 2] > 16) ++lit;
      }
    }
    return r;
  }
  std::vector<std::pair<std::uint32_t, std::uint32_t>> sizes;
  std::uint64_t lit = 0, pixels = 0;

 private:
  std::unique_ptr<quorvel::capture::ScreenSource> s_;
};

double cpu_ms() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return (u.ru_utime.tv_sec + u.ru_stime.tv_sec) * 1e3 +
         (u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e3;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  bool all = false, blur = false;
  for (int i = 2; i < argc; ++i) {
    all |= std::strcmp(argv[i], "--all") == 0;
    blur |= std::strcmp(argv[i], "--blur") == 0;
  }
  quorvel::diag::init(std::nullopt, "0.0.0");  // on standard error, filtered by QUORVEL_LOG
  auto dirs = quorvel::resolve_directories();
  if (!dirs) {
    std::fprintf(stderr, "%s\n", dirs.error().c_str());
    return 1;
  }
  auto env = [](const char* name) { return quorvel::process_env(name); };
  auto pieces =
      quorvel::platform_pieces(quorvel::state::detect_display_server(env), env, dirs->data);
  ordered_json out;
  if (what == "frames") {
    // the screen source alone, `repeat` times: what the platform's route costs before the
    // (platform-free) pipeline
    int repeat = 1;
    for (int i = 2; i < argc; ++i)
      if (argv[i][0] != '-') repeat = std::max(1, std::atoi(argv[i]));
    std::vector<quorvel::capture::MonitorFrame> frames;
    ordered_json runs = ordered_json::array();
    for (int i = 0; i < repeat; ++i) {
      const double cpu0 = cpu_ms();
      const auto t0 = std::chrono::steady_clock::now();
      auto got = pieces.screen->capture_frames(all, frames);
      const auto wall =
          std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
      runs.push_back(
          {{"ok", got.has_value()}, {"wallMs", wall.count()}, {"cpuMs", cpu_ms() - cpu0}});
    }
    out["runs"] = runs;
  } else if (what == "capture") {
    auto watched = std::make_unique<WatchedSource>(std::move(pieces.screen));
    auto* watch = watched.get();
    quorvel::capture::CapturePipeline pipeline(std::move(watched));
    const double cpu0 = cpu_ms();
    const auto t0 = std::chrono::steady_clock::now();
    auto images = pipeline.capture(all, blur);
    const auto wall =
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
    out["ok"] = images.has_value();
    if (images) {
      out["monitors"] = images->monitor_count;
      ordered_json sizes = ordered_json::array();
      for (auto [w, h] : watch->sizes) sizes.push_back(std::to_string(w) + "x" + std::to_string(h));
      out["frames"] = sizes;
      out["litShare"] = watch->pixels ? double(watch->lit) / double(watch->pixels) : 0.0;
      out["originalBytes"] = images->original.size();
      out["thumbBytes"] = images->thumb.size();
      out["tooltipBytes"] = images->tooltip.size();
    } else {
      static constexpr const char* kKinds[] = {"permission-denied", "no-monitors", "encoding",
                                               "operating-system"};
      out["kind"] = kKinds[static_cast<int>(images.error().kind())];
      out["message"] = images.error().message();
    }
    out["wallMs"] = wall.count();
    out["cpuMs"] = cpu_ms() - cpu0;
  } else if (what == "idle") {
    // read at each moment given (milliseconds from the start): a probe that listens to the
    // compositor learns of idleness only from its own start on
    ordered_json seen = ordered_json::array();
    const auto start = std::chrono::steady_clock::now();
    for (int i = 2; i < argc; ++i) {
      if (argv[i][0] == '-') continue;
      std::this_thread::sleep_until(start + std::chrono::milliseconds(std::atoi(argv[i])));
      auto s = pieces.idle->idle_seconds();
      seen.push_back(s ? ordered_json(*s) : ordered_json(nullptr));
      // each reading at once, so a test can act between two of them
      std::printf(
          "%s\n",
          ordered_json{{"at", std::atoi(argv[i])}, {"idleSeconds", seen.back()}}.dump().c_str());
      std::fflush(stdout);
    }
    auto s = pieces.idle->idle_seconds();
    out["idleSeconds"] = s ? ordered_json(*s) : ordered_json(nullptr);
    if (!seen.empty()) out["seen"] = seen;
  } else if (what == "window") {
    auto w = pieces.window->active_window();
    out["title"] = w ? ordered_json(w->title) : ordered_json(nullptr);
    out["appName"] = w ? ordered_json(w->app_name) : ordered_json(nullptr);
  } else {
    std::fprintf(
        stderr,
        "usage: quorvel-session-probe capture [--all] [--blur] | frames [N] | idle | window\n");
    return 2;
  }
  std::printf("%s\n", out.dump().c_str());
  return 0;
}
