// Tries libwebp settings on the three pictures of a capture, to choose the pipeline's.
//
//   encoder_sweep [--blur] [--repeat N] [--monitors] [--parallel] [--picture FILE.png]
//                 [--out DIR] FILE.png... -- SETTINGS...
//
// The pictures come from the pipeline itself (or, with --picture, the original is read from
// a PNG, e.g. one another resampler made, to tell the resampler's share from the encoder's).
// SETTINGS are comma-separated key=value lists over libwebp's defaults at quality 70:
// m (method), sns, fs (filter strength), fsh (sharpness), ft (filter type), af (autofilter),
// seg (segments), pl (partition limit), sy (sharp YUV), pp (preprocessing), part
// (partitions), ll (lossless: the picture itself, for its SSIM), preset
// (default|picture|photo|drawing|icon|text, applied first); tm, om (the thumb's and the tooltip's
// method when not m). One JSON line per setting: median CPU ms of each encode, bytes, the
// original's SSIM against the frames and against the picture it encoded; with --parallel also the
// wall and CPU time of the three encodes in a row against the original encoded on a second thread
// meanwhile. With --out, each setting's original is written to DIR as NAME.SETTING.webp.
#include <time.h>
#include <webp/decode.h>
#include <webp/encode.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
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
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return ts.tv_sec * 1e3 + ts.tv_nsec / 1e6;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const std::size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

struct Setting {
  std::string text;
  WebPConfig config;
  int thumb_method = -1;
  int tooltip_method = -1;
};

bool parse(const std::string& text, Setting& s) {
  s.text = text;
  std::map<std::string, std::string> kv;
  std::stringstream in(text);
  std::string item;
  while (std::getline(in, item, ',')) {
    const auto eq = item.find('=');
    if (eq == std::string::npos) return false;
    kv[item.substr(0, eq)] = item.substr(eq + 1);
  }
  WebPPreset preset = WEBP_PRESET_DEFAULT;
  if (kv.contains("preset")) {
    static const std::map<std::string, WebPPreset> presets{
        {"default", WEBP_PRESET_DEFAULT}, {"picture", WEBP_PRESET_PICTURE},
        {"photo", WEBP_PRESET_PHOTO},     {"drawing", WEBP_PRESET_DRAWING},
        {"icon", WEBP_PRESET_ICON},       {"text", WEBP_PRESET_TEXT}};
    const auto p = presets.find(kv["preset"]);
    if (p == presets.end()) return false;
    preset = p->second;
    kv.erase("preset");
  }
  if (!WebPConfigPreset(&s.config, preset, 70)) return false;
  for (const auto& [k, v] : kv) {
    const int n = std::atoi(v.c_str());
    if (k == "m")
      s.config.method = n;
    else if (k == "sns")
      s.config.sns_strength = n;
    else if (k == "fs")
      s.config.filter_strength = n;
    else if (k == "fsh")
      s.config.filter_sharpness = n;
    else if (k == "ft")
      s.config.filter_type = n;
    else if (k == "af")
      s.config.autofilter = n;
    else if (k == "seg")
      s.config.segments = n;
    else if (k == "pl")
      s.config.partition_limit = n;
    else if (k == "sy")
      s.config.use_sharp_yuv = n;
    else if (k == "pp")
      s.config.preprocessing = n;
    else if (k == "part")
      s.config.partitions = n;
    else if (k == "ll")
      s.config.lossless = n;
    else if (k == "tm")
      s.thumb_method = n;
    else if (k == "om")
      s.tooltip_method = n;
    else
      return false;
  }
  return WebPValidateConfig(&s.config) != 0;
}

int writer(const std::uint8_t* data, std::size_t size, const WebPPicture* picture) {
  auto* out = static_cast<std::vector<std::uint8_t>*>(picture->custom_ptr);
  out->insert(out->end(), data, data + size);
  return 1;
}

// As the pipeline encodes (its own conversion into the encoder's colour space), except
// with sharp YUV or lossless, which libwebp does from RGB itself.
bool encode(ImageView v, const WebPConfig& config, std::vector<std::uint8_t>& out) {
  WebPPicture pic;
  if (!WebPPictureInit(&pic)) return false;
  pic.width = static_cast<int>(v.width);
  pic.height = static_cast<int>(v.height);
  out.clear();
  thread_local YuvPicture yuv;
  bool ok = true;
  if (config.use_sharp_yuv || config.lossless) {
    pic.use_argb = 1;
    ok = WebPPictureImportRGBX(&pic, v.data, static_cast<int>(v.stride)) != 0;
  } else {
    to_yuv420(v, yuv);
    pic.use_argb = 0;
    pic.colorspace = WEBP_YUV420;
    pic.y = yuv.y.data();
    pic.u = yuv.u.data();
    pic.v = yuv.v.data();
    pic.y_stride = static_cast<int>(yuv.width);
    pic.uv_stride = static_cast<int>(yuv.uv_width());
  }
  pic.writer = writer;
  pic.custom_ptr = &out;
  ok = ok && WebPEncode(&config, &pic) != 0;
  WebPPictureFree(&pic);
  return ok;
}

}  // namespace

int main(int argc, char** argv) {
  bool blur = false, monitors = false, parallel = false;
  int repeat = 5;
  std::string picture_file, out_dir;
  std::vector<std::string> files;
  std::vector<Setting> settings;
  bool after = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (after) {
      Setting s;
      if (!parse(a, s)) {
        std::fprintf(stderr, "encoder_sweep: bad setting %s\n", a.c_str());
        return 2;
      }
      settings.push_back(s);
    } else if (a == "--") {
      after = true;
    } else if (a == "--blur") {
      blur = true;
    } else if (a == "--monitors") {
      monitors = true;
    } else if (a == "--parallel") {
      parallel = true;
    } else if (a == "--repeat" && i + 1 < argc) {
      repeat = std::max(1, std::atoi(argv[++i]));
    } else if (a == "--picture" && i + 1 < argc) {
      picture_file = argv[++i];
    } else if (a == "--out" && i + 1 < argc) {
      out_dir = argv[++i];
    } else {
      files.push_back(a);
    }
  }
  if (files.empty() || settings.empty()) {
    std::fprintf(stderr, "usage: encoder_sweep [options] FILE.png... -- SETTINGS...\n");
    return 2;
  }
  std::vector<std::vector<std::string>> groups;
  if (monitors)
    groups.push_back(files);
  else
    for (const auto& f : files) groups.push_back({f});

  for (const auto& group : groups) {
    std::vector<MonitorFrame> frames(group.size());
    for (std::size_t i = 0; i < group.size(); ++i)
      if (!load_png(group[i], frames[i])) {
        std::fprintf(stderr, "encoder_sweep: cannot read %s\n", group[i].c_str());
        return 1;
      }
    CapturePipeline pipeline(nullptr);
    if (!pipeline.process(frames, blur)) return 1;
    ImageView original = pipeline.original_picture();
    MonitorFrame replaced;
    if (!picture_file.empty()) {
      if (!load_png(picture_file, replaced)) return 1;
      original = {replaced.rgba.data(), replaced.width, replaced.height,
                  std::size_t{replaced.width} * 4};
    }
    std::string name;
    for (const auto& f : group) name += (name.empty() ? "" : "+") + f.substr(f.rfind('/') + 1);

    for (const Setting& s : settings) {
      std::vector<double> times[3];
      std::vector<std::uint8_t> out[3];
      const ImageView pictures[3] = {original, pipeline.tooltip_picture(),
                                     pipeline.thumb_picture()};
      for (int r = 0; r < repeat; ++r)
        for (int k = 0; k < 3; ++k) {
          WebPConfig c = s.config;
          if (k == 1 && s.tooltip_method >= 0) c.method = s.tooltip_method;
          if (k == 2 && s.thumb_method >= 0) c.method = s.thumb_method;
          const double t0 = cpu_ms();
          if (!encode(pictures[k], c, out[k])) return 1;
          times[k].push_back(cpu_ms() - t0);
        }
      // The three encodes one after the other, and the original on a second thread while
      // this one does the two small pictures: wall and CPU time of each.
      std::vector<double> seq_wall, seq_cpu, par_wall, par_cpu;
      for (int r = 0; parallel && r < repeat; ++r) {
        const auto config = [&](int k) {
          WebPConfig c = s.config;
          if (k == 1 && s.tooltip_method >= 0) c.method = s.tooltip_method;
          if (k == 2 && s.thumb_method >= 0) c.method = s.thumb_method;
          return c;
        };
        std::vector<std::uint8_t> tmp[3];
        double w0 = wall_ms(), c0 = cpu_ms();
        for (int k = 0; k < 3; ++k) encode(pictures[k], config(k), tmp[k]);
        seq_wall.push_back(wall_ms() - w0);
        seq_cpu.push_back(cpu_ms() - c0);
        w0 = wall_ms();
        c0 = cpu_ms();
        std::thread worker([&] { encode(pictures[0], config(0), tmp[0]); });
        encode(pictures[1], config(1), tmp[1]);
        encode(pictures[2], config(2), tmp[2]);
        worker.join();
        par_wall.push_back(wall_ms() - w0);
        par_cpu.push_back(cpu_ms() - c0);
      }
      if (!out_dir.empty()) {
        const std::string path = out_dir + "/" + name + "." + s.text + ".webp";
        if (std::FILE* f = std::fopen(path.c_str(), "wb")) {
          std::fwrite(out[0].data(), 1, out[0].size(), f);
          std::fclose(f);
        }
      }
      int w = 0, h = 0;
      std::uint8_t* rgb = WebPDecodeRGB(out[0].data(), out[0].size(), &w, &h);
      if (!rgb) return 1;
      const double ssim = quorvel::bench::ssim_against_frames(
          frames, rgb, static_cast<std::uint32_t>(w), static_cast<std::uint32_t>(h),
          CaptureOptions{}.max_edge);
      // How far the encoding drifted from the picture it encoded (for a blurred capture,
      // the SSIM against the sharp screens says little about the encoder alone).
      const double drift =
          quorvel::bench::block_ssim(
              quorvel::bench::luma_of(original.data, original.width, original.height, 4,
                                      original.stride),
              quorvel::bench::luma_of(rgb, static_cast<std::uint32_t>(w),
                                      static_cast<std::uint32_t>(h), 3, std::size_t(w) * 3))
              .mean();
      WebPFree(rgb);
      const auto r1 = [](double v) { return std::round(v * 10) / 10; };
      nlohmann::ordered_json line{
          {"file", name},
          {"blur", blur},
          {"setting", s.text},
          {"cpu_ms", {r1(median(times[0])), r1(median(times[1])), r1(median(times[2]))}},
          {"bytes", {out[0].size(), out[1].size(), out[2].size()}},
          {"ssim", std::round(ssim * 1e5) / 1e5},
          {"ssim_vs_picture", std::round(drift * 1e5) / 1e5},
      };
      if (parallel)
        line["three_encodes"] = {
            {"sequential", {{"wall_ms", r1(median(seq_wall))}, {"cpu_ms", r1(median(seq_cpu))}}},
            {"original_on_a_second_thread",
             {{"wall_ms", r1(median(par_wall))}, {"cpu_ms", r1(median(par_cpu))}}}};
      std::printf("%s\n", line.dump().c_str());
      std::fflush(stdout);
    }
  }
  return 0;
}
