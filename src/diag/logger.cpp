#include "diag/logger.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <ctime>
#include <mutex>
#include <system_error>

#include <fmt/format.h>

namespace quorvel::diag {
namespace {

// "YYYY-MM-DDTHH:MM:SS.ffffffZ". The logger sits below util, so it formats its own moments.
std::string format_utc_us(std::int64_t unix_us) {
  std::int64_t secs = unix_us / 1'000'000;
  std::int64_t frac = unix_us % 1'000'000;
  if (frac < 0) {
    frac += 1'000'000;
    --secs;
  }
  const auto t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (!::gmtime_r(&t, &tm)) {
    tm = std::tm{};
    tm.tm_mday = 1;
    tm.tm_year = 70;
  }
  return fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.{:06}Z", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, frac);
}

std::int64_t now_us() {
  const auto t = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return t.count() < 0 ? 0 : static_cast<std::int64_t>(t.count());
}

// The installed logger. Set once by the first init and never replaced; events before init
// use the default filter and go to standard error only.
struct State {
  Filter filter;
  int file_fd = -1;
  bool colour = false;
  std::mutex write_mutex;  // one event is written whole to each output before the next
  std::mutex collector_mutex;
  Collector collector;
  Collector report_collector;
  std::string version;
};

std::atomic<State*> g_state{nullptr};
std::once_flag g_init_once;

const Filter& default_filter() {
  static const Filter filter = *Filter::parse(kDefaultFilter);
  return filter;
}

std::optional<Level> parse_level(std::string_view text) {
  std::string lower;
  for (char c : text) lower.push_back(static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c));
  if (lower == "trace") return Level::Trace;
  if (lower == "debug") return Level::Debug;
  if (lower == "info") return Level::Info;
  if (lower == "warn" || lower == "warning") return Level::Warn;
  if (lower == "error") return Level::Error;
  return std::nullopt;
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Text values appear in double quotes with escapes, so a line never breaks.
void append_quoted(std::string& out, std::string_view text) {
  out.push_back('"');
  for (unsigned char c : text) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", c);
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out.push_back('"');
}

void write_all(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // the event is lost for this output
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace

std::string_view level_name(Level level) {
  switch (level) {
    case Level::Trace:
      return "TRACE";
    case Level::Debug:
      return "DEBUG";
    case Level::Info:
      return "INFO";
    case Level::Warn:
      return "WARN";
    case Level::Error:
      return "ERROR";
  }
  return "ERROR";
}

bool Filter::allows(Level level, std::string_view target) const {
  const Directive* best = nullptr;
  for (const auto& d : directives) {
    if (!target.starts_with(d.prefix)) continue;
    if (!best || d.prefix.size() >= best->prefix.size()) best = &d;
  }
  if (!best || !best->level) return false;
  return level >= *best->level;
}

std::optional<Filter> Filter::parse(std::string_view text) {
  Filter filter;
  text = trim(text);
  if (text.empty()) return std::nullopt;
  while (!text.empty()) {
    auto comma = text.find(',');
    std::string_view part = trim(text.substr(0, comma));
    text = comma == std::string_view::npos ? std::string_view{} : text.substr(comma + 1);
    if (part.empty()) continue;
    Directive d;
    auto eq = part.find('=');
    std::string_view level_text = part;
    if (eq != std::string_view::npos) {
      d.prefix = std::string(trim(part.substr(0, eq)));
      level_text = trim(part.substr(eq + 1));
      if (d.prefix.empty()) return std::nullopt;
    }
    if (level_text == "off" || level_text == "OFF") {
      d.level = std::nullopt;
    } else if (auto level = parse_level(level_text)) {
      d.level = level;
    } else if (eq == std::string_view::npos) {
      // a bare target means "everything from it"
      d.prefix = std::string(level_text);
      d.level = Level::Trace;
    } else {
      return std::nullopt;
    }
    filter.directives.push_back(std::move(d));
  }
  if (filter.directives.empty()) return std::nullopt;
  return filter;
}

std::string format_line(const Record& r, bool colour) {
  std::string line;
  line.reserve(96 + r.message.size() + r.fields.size() * 24);
  line += format_utc_us(r.time_us);
  line.push_back(' ');
  std::string_view name = level_name(r.level);
  if (colour) {
    static constexpr std::string_view kColours[] = {"\x1b[35m", "\x1b[34m", "\x1b[32m", "\x1b[33m",
                                                    "\x1b[31m"};
    line += kColours[static_cast<int>(r.level)];
  }
  line.append(5 - name.size(), ' ');
  line += name;
  if (colour) line += "\x1b[0m";
  line.push_back(' ');
  if (colour) line += "\x1b[2m";
  line += r.target;
  line.push_back(':');
  if (colour) line += "\x1b[0m";
  line.push_back(' ');
  line += r.message;
  for (const auto& f : r.fields) {
    line.push_back(' ');
    line += f.name;
    line.push_back('=');
    std::visit(
        [&](const auto& v) {
          using T = std::decay_t<decltype(v)>;
          if constexpr (std::is_same_v<T, Text>) {
            append_quoted(line, v.value);
          } else if constexpr (std::is_same_v<T, Debug>) {
            line += v.value;
          } else if constexpr (std::is_same_v<T, bool>) {
            line += v ? "true" : "false";
          } else {
            line += fmt::format("{}", v);
          }
        },
        f.value);
  }
  line.push_back('\n');
  return line;
}

int open_log_file(const std::filesystem::path& log_dir) {
  std::error_code ec;
  std::filesystem::create_directories(log_dir, ec);
  if (ec && !std::filesystem::is_directory(log_dir)) return -1;
  auto path = log_dir / "quorvel.log";
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 &&
      static_cast<std::uint64_t>(st.st_size) > kRotateAboveBytes) {
    // a failed rename is ignored: the file is then appended to as it is
    (void)::rename(path.c_str(), (log_dir / "quorvel.log.1").c_str());
  }
  return ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0666);
}

void init(const std::optional<std::filesystem::path>& log_dir, std::string_view version) {
  std::call_once(g_init_once, [&] {
    auto* state = new State;  // lives for the process, like the logger it is
    state->version = std::string(version);
    const char* env = std::getenv(std::string(kFilterEnv).c_str());
    auto parsed = env ? Filter::parse(env) : std::nullopt;
    state->filter = parsed ? *parsed : default_filter();
    const char* no_colour = std::getenv("NO_COLOR");
    state->colour = !(no_colour && *no_colour) && ::isatty(STDERR_FILENO);
    if (log_dir) state->file_fd = open_log_file(*log_dir);
    g_state.store(state, std::memory_order_release);
  });
}

std::string version() {
  auto* state = g_state.load(std::memory_order_acquire);
  return state && !state->version.empty() ? state->version : "0.0.0";
}

void set_collector(Collector collector) {
  auto* state = g_state.load(std::memory_order_acquire);
  if (!state) return;
  std::lock_guard lock(state->collector_mutex);
  state->collector = std::move(collector);
}

void set_report_collector(Collector collector) {
  auto* state = g_state.load(std::memory_order_acquire);
  if (!state) return;
  std::lock_guard lock(state->collector_mutex);
  state->report_collector = std::move(collector);
}

bool enabled(Level level, std::string_view target) {
  auto* state = g_state.load(std::memory_order_acquire);
  return (state ? state->filter : default_filter()).allows(level, target);
}

void log(Level level, std::string_view target, std::string_view module_path,
         std::string_view message, Fields fields) {
  if (!enabled(level, target)) return;
  Record record{
      level,   target, module_path, message, std::span<const Field>(fields.begin(), fields.size()),
      now_us()};
  auto* state = g_state.load(std::memory_order_acquire);
  if (!state) {
    write_all(STDERR_FILENO, format_line(record, false));
    return;
  }
  std::string plain = format_line(record, false);
  {
    std::lock_guard lock(state->write_mutex);
    if (state->colour) {
      write_all(STDERR_FILENO, format_line(record, true));
    } else {
      write_all(STDERR_FILENO, plain);
    }
    if (state->file_fd >= 0) write_all(state->file_fd, plain);
  }
  Collector collector, report_collector;
  {
    std::lock_guard lock(state->collector_mutex);
    collector = state->collector;
    report_collector = state->report_collector;
  }
  if (collector) collector(record);
  if (report_collector) report_collector(record);
}

}  // namespace quorvel::diag
