// Measures the capture pipeline on PNG screenshots used as monitor frames.
//
//   capture_bench [--blur] [--repeat N] [--monitors] [--method M] [--threads] FILE.png...
//   capture_bench --ssim ORIGINAL.webp FILE.png...
//
// One JSON line per run (each file alone, A.png+B.png as one capture of two monitors, or all
// files as the monitors of one capture with --monitors): medians of wall and CPU time of the
// pipeline (PNG decoding excluded), the CPU time of encoding the same three final pictures alone
// with the same encoder settings (the floor the pipeline cannot go below), the output sizes and
// those of the same pictures at libwebp's default settings (method 2, the pipeline's before its
// settings were tuned, or the one --method gives), the original's SSIM
// against the frames (ssim.hpp) and that of our original encoded with Pillow's settings instead
// (how far the SSIM moves with the picture alone), and the peak memory the first capture added
// on top of the decoded frames. --method and --threads change every picture's settings. With
// --ssim, only the SSIM of a given original (another pipeline's) against the files taken as the
// monitors of one capture.
#include <time.h>
#include <webp/decode.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "capture/png_file.hpp"
#include "capture/screen.hpp"
#include "ssim.hpp"

using namespace quorvel::capture;

namespace {

double cpu_ms() {
  timespec ts;
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double wall_ms() {
  return std::chrono::duration<double, std::milli>(
             std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// VmRSS / VmHWM of this process, in bytes.
long status_kb(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind(key, 0) == 0) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Resets the peak resident size to the current one.
bool reset_peak() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out);
}

// The trailing file name, for the report.
std::string base_name(const std::string& path) {
  const auto slash = path.rfind('/');
  return slash == std::string::npos ? path : path.substr(slash + 1);
}

bool load_frames(const std::vector<std::string>& files, std::vector<MonitorFrame>& frames) {
  frames.resize(files.size());
  for (std::size_t i = 0; i < files.size(); ++i)
    if (!load_png(files[i], frames[i])) {
      std::fprintf(stderr, "capture_bench: cannot read %s\n", files[i].c_str());
      return false;
    }
  return true;
}

std::string joined_name(const std::vector<std::string>& files) {
  std::string name;
  for (const auto& f : files) name += (name.empty() ? "" : "+") + base_name(f);
  return name;
}

// SSIM of an encoded original against the frames; negative when it does not decode.
double ssim_of(const std::vector<std::uint8_t>& webp, const std::vector<MonitorFrame>& frames) {
  int w = 0, h = 0;
  std::uint8_t* rgb = WebPDecodeRGB(webp.data(), webp.size(), &w, &h);
  if (!rgb) return -1;
  const double s =
      quorvel::bench::ssim_against_frames(frames, rgb, static_cast<std::uint32_t>(w),
                                          static_cast<std::uint32_t>(h), CaptureOptions{}.max_edge);
  WebPFree(rgb);
  return s;
}

double rounded(double v, double scale) {
  return std::round(v * scale) / scale;
}

int score(const std::string& webp_path, const std::vector<std::string>& files) {
  std::vector<MonitorFrame> frames;
  if (!load_frames(files, frames)) return 1;
  std::ifstream in(webp_path, std::ios::binary);
  const std::vector<std::uint8_t> webp{std::istreambuf_iterator<char>(in), {}};
  const double s = ssim_of(webp, frames);
  if (s < 0) {
    std::fprintf(stderr, "capture_bench: cannot decode %s\n", webp_path.c_str());
    return 1;
  }
  const nlohmann::ordered_json line{{"file", joined_name(files)}, {"ssim", rounded(s, 1e5)}};
  std::printf("%s\n", line.dump().c_str());
  return 0;
}

int run(const std::vector<std::string>& files, bool blur, int repeat, const EncoderPlan& plan,
        int before_method) {
  std::vector<MonitorFrame> frames;
  if (!load_frames(files, frames)) return 1;
  std::size_t raw = 0;
  for (const auto& f : frames) raw += f.rgba.size();
  CapturePipeline pipeline(nullptr, CaptureOptions{}, plan);
  const CaptureEncoders& encoders = blur ? plan.blurred : plan.screen;
  const int quality = quality_ladder(CaptureOptions{}.quality).front();

  // The first capture, cold: how much memory it adds on top of the frames.
  const bool peak_known = reset_peak();
  const long base_kb = status_kb("VmRSS:");
  auto first = pipeline.process(frames, blur);
  const long peak_kb = status_kb("VmHWM:");
  if (!first) {
    std::fprintf(stderr, "capture_bench: %s\n", first.error().message().c_str());
    return 1;
  }

  std::vector<double> walls, cpus, floors;
  CapturedImages last;
  YuvPicture yuv;
  for (int r = 0; r < repeat; ++r) {
    const double w0 = wall_ms(), c0 = cpu_ms();
    auto images = pipeline.process(frames, blur);
    const double c1 = cpu_ms(), w1 = wall_ms();
    if (!images) return 1;
    walls.push_back(w1 - w0);
    cpus.push_back(c1 - c0);
    last = std::move(*images);

    // The floor: the same three pictures, encoded alone at the configured quality.
    std::vector<std::uint8_t> out;
    const double f0 = cpu_ms();
    for (auto [v, settings] : {std::pair{pipeline.original_picture(), encoders.original},
                               {pipeline.thumb_picture(), encoders.thumb},
                               {pipeline.tooltip_picture(), encoders.tooltip}}) {
      out.clear();
      if (!encode_webp(v, quality, settings, yuv, out)) return 1;
    }
    floors.push_back(cpu_ms() - f0);
  }

  // The same pictures with libwebp's default settings at the method the pipeline had before
  // its settings were tuned (or the one asked for), for comparison.
  std::size_t defaults[3];
  for (int k = 0; ImageView v : {pipeline.original_picture(), pipeline.tooltip_picture(),
                                 pipeline.thumb_picture()}) {
    std::vector<std::uint8_t> out;
    if (!encode_webp(v, quality, EncoderSettings{.method = before_method}, yuv, out)) return 1;
    defaults[k++] = out.size();
  }

  // Pillow's encoder settings (libwebp's defaults at method 4) on our own original: its SSIM
  // set against Pillow's shows how far the SSIM moves when only the picture differs (the two
  // resamplers' pictures differ by one level in a few per cent of the pixels).
  std::vector<std::uint8_t> pillow_settings;
  if (!encode_webp(pipeline.original_picture(), quality, EncoderSettings{.method = 4}, yuv,
                   pillow_settings))
    return 1;

  const double cpu = median(cpus), floor = median(floors);
  nlohmann::ordered_json line{
      {"tool", "quorvel"},
      {"file", joined_name(files)},
      {"blur", blur},
      {"monitors", files.size()},
      {"method", encoders.original.method},
      {"wall_ms", std::round(median(walls) * 10) / 10},
      {"cpu_ms", std::round(cpu * 10) / 10},
      {"encode_floor_cpu_ms", std::round(floor * 10) / 10},
      {"overhead", std::round((cpu - floor) / floor * 1000) / 1000},
      {"bytes",
       {{"original", last.original.size()},
        {"tooltip", last.tooltip.size()},
        {"thumb", last.thumb.size()}}},
      {"libwebp_defaults_bytes",
       {{"original", defaults[0]}, {"tooltip", defaults[1]}, {"thumb", defaults[2]}}},
      {"ssim", rounded(ssim_of(last.original, frames), 1e5)},
      {"ssim_pillow_settings", rounded(ssim_of(pillow_settings, frames), 1e5)},
      {"raw_rgba_bytes", raw},
      {"peak_extra_bytes", peak_known ? (peak_kb - base_kb) * 1024 : -1},
      {"peak_ratio", peak_known ? std::round((peak_kb - base_kb) * 1024.0 / raw * 100) / 100 : -1},
  };
  std::printf("%s\n", line.dump().c_str());
  std::fflush(stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  bool blur = false, monitors = false;
  int repeat = 5;
  EncoderPlan plan;
  int before_method = EncoderSettings{}.method;
  const auto each = [&](auto&& change) {
    for (CaptureEncoders* c : {&plan.screen, &plan.blurred})
      for (EncoderSettings* e : {&c->original, &c->tooltip, &c->thumb}) change(*e);
  };
  std::vector<std::string> files;
  std::string scored;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--ssim" && i + 1 < argc)
      scored = argv[++i];
    else if (a == "--blur")
      blur = true;
    else if (a == "--monitors")
      monitors = true;
    else if (a == "--threads")
      each([](EncoderSettings& e) { e.multithread = true; });
    else if (a == "--repeat" && i + 1 < argc)
      repeat = std::max(1, std::atoi(argv[++i]));
    else if (a == "--method" && i + 1 < argc) {
      before_method = std::atoi(argv[++i]);
      each([m = before_method](EncoderSettings& e) { e.method = m; });
    } else if (a.rfind("--", 0) == 0) {
      std::fprintf(stderr,
                   "usage: capture_bench [--blur] [--repeat N] [--monitors] [--method M] "
                   "[--threads] FILE.png...\n"
                   "       capture_bench --ssim ORIGINAL.webp FILE.png...\n");
      return 2;
    } else
      files.push_back(a);
  }
  if (files.empty()) {
    std::fprintf(stderr, "capture_bench: no files\n");
    return 2;
  }
  if (!scored.empty()) return score(scored, files);
  if (monitors) return run(files, blur, repeat, plan, before_method);
  // A.png+B.png: one capture of two monitors
  for (const auto& f : files) {
    std::vector<std::string> group;
    for (std::size_t from = 0;;) {
      const auto plus = f.find('+', from);
      group.push_back(f.substr(from, plus - from));
      if (plus == std::string::npos) break;
      from = plus + 1;
    }
    if (int rc = run(group, blur, repeat, plan, before_method); rc != 0) return rc;
  }
  return 0;
}
