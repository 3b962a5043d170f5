/*
 * Hands out one spdlog logger per target and decides each one's level from a filter. All loggers
 * share a single distributing sink that starts without outputs, so records go nowhere until
 * install_logging gives it the standard error sink. The shared state's mutex covers the filter and
 * the logger map, which keeps a logger created during installation from missing the new filter.
 */
#include "vz/log.hpp"

#include <map>
#include <mutex>

#include <spdlog/pattern_formatter.h>
#include <spdlog/sinks/ansicolor_sink.h>
#include <spdlog/sinks/dist_sink.h>

namespace vz {
namespace {

using Level = spdlog::level::level_enum;
using Filter = std::vector<std::pair<std::string, Level>>;

// The QUIC endpoint's targets, quieter by default.
const Filter& default_filter() {
  static const Filter f = {
      {"", Level::info},
      {"vz_net::quic_endpoint", Level::warn},
      {"vz_net::quic_conn", Level::warn},
      {"vz_net::quic_stream", Level::warn},
      {"vz_net::quic_udp", Level::warn},
      {"vz_net::quic_tls", Level::warn},
  };
  return f;
}

struct State {
  std::mutex mu;
  Filter filter = default_filter();
  std::shared_ptr<spdlog::sinks::dist_sink_mt> sink = std::make_shared<spdlog::sinks::dist_sink_mt>();
  // std::less<> lets logger() look up a string_view without building a string first.
  std::map<std::string, std::shared_ptr<spdlog::logger>, std::less<>> loggers;
};

State& state() {
  // Built on first use, so loggers can be requested even during static initialisation.
  static State s;
  return s;
}

std::optional<Level> level_named(std::string_view name) {
  std::string lower(name);
  // Folds ASCII letters only, so the result does not depend on the locale.
  for (char& c : lower)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  if (lower == "trace") return Level::trace;
  if (lower == "debug") return Level::debug;
  if (lower == "info") return Level::info;
  if (lower == "warn") return Level::warn;
  if (lower == "error") return Level::err;
  if (lower == "off") return Level::off;
  return std::nullopt;
}

bool valid_target(std::string_view t) {
  if (t.empty()) return false;
  for (char c : t)
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == ':'))
      return false;
  return true;
}

// The level in five columns, as the line format wants it.
class LevelFlag : public spdlog::custom_flag_formatter {
 public:
  void format(const spdlog::details::log_msg& msg, const std::tm&, spdlog::memory_buf_t& dest) override {
    std::string_view name;
    switch (msg.level) {
      case Level::trace: name = "TRACE"; break;
      case Level::debug: name = "DEBUG"; break;
      case Level::info: name = " INFO"; break;
      case Level::warn: name = " WARN"; break;
      case Level::err:
      case Level::critical: name = "ERROR"; break;
      case Level::off:
      case Level::n_levels: name = "  OFF"; break;
    }
    // Each name is already padded to five characters, so no width handling is needed here.
    dest.append(name.data(), name.data() + name.size());
  }
  std::unique_ptr<custom_flag_formatter> clone() const override { return std::make_unique<LevelFlag>(); }
};

}  // namespace

std::optional<Filter> parse_log_filter(std::string_view text) {
  Filter out;
  while (!text.empty()) {
    const std::size_t comma = text.find(',');
    // With no comma left, substr(0, npos) takes the whole remainder and the next line ends the
    // loop.
    std::string_view d = text.substr(0, comma);
    text = comma == std::string_view::npos ? std::string_view() : text.substr(comma + 1);
    if (d.empty()) continue;
    const std::size_t eq = d.find('=');
    std::string_view target = eq == std::string_view::npos ? std::string_view() : d.substr(0, eq);
    // Only the first '=' splits: "a=b=info" asks for a level called "b=info" and fails the whole
    // text.
    auto level = level_named(eq == std::string_view::npos ? d : d.substr(eq + 1));
    if (!level || (eq != std::string_view::npos && !valid_target(target))) return std::nullopt;
    out.emplace_back(std::string(target), *level);
  }
  // Text of nothing but commas holds no directive and counts as invalid.
  if (out.empty()) return std::nullopt;
  return out;
}

Level filter_level(const Filter& filter, std::string_view target) {
  Level level = Level::err;
  std::size_t best = 0;  // length of the longest target directive that covers `target`
  for (const auto& [t, l] : filter) {
    if (t.empty()) {
      // A bare level applies only while no target directive has matched, so it never overrides
      // one, wherever it stands. Of several bare levels the last wins.
      if (best == 0) level = l;
      continue;
    }
    // The "::" must follow directly, so "vz_net" covers "vz_net::quic_conn" but not "vz_netx".
    const bool covers =
        target == t || (target.size() > t.size() + 1 && target.substr(0, t.size()) == t && target.substr(t.size(), 2) == "::");
    // With "vz_net::quic_conn=off,vz_net=debug" and target "vz_net::quic_conn", the first match
    // sets best to 17; the second, of length 6, is passed over. On equal length the later
    // directive wins.
    if (covers && t.size() >= best) {
      best = t.size();
      level = l;
    }
  }
  return level;
}

std::shared_ptr<spdlog::logger> logger(std::string_view target) {
  State& s = state();
  std::lock_guard g(s.mu);
  auto it = s.loggers.find(target);
  if (it != s.loggers.end()) return it->second;
  auto l = std::make_shared<spdlog::logger>(std::string(target), s.sink);
  l->set_level(filter_level(s.filter, target));
  s.loggers.emplace(std::string(target), l);
  return l;
}

void install_logging(bool colour, const char* filter_text) {
  auto sink = std::make_shared<spdlog::sinks::ansicolor_stderr_sink_mt>(colour ? spdlog::color_mode::always
                                                                                : spdlog::color_mode::never);
  sink->set_color(Level::trace, sink->magenta);
  sink->set_color(Level::debug, sink->blue);
  sink->set_color(Level::info, sink->green);
  sink->set_color(Level::warn, sink->yellow);
  sink->set_color(Level::err, sink->red);
  auto formatter = std::make_unique<spdlog::pattern_formatter>(spdlog::pattern_time_type::utc);
  // The flag must be registered before set_pattern, which compiles the pattern with the flags
  // known by then. %^ and %$ limit the colour to the level.
  formatter->add_flag<LevelFlag>('*').set_pattern("%Y-%m-%dT%H:%M:%S.%fZ %^%*%$ %n: %v");
  sink->set_formatter(std::move(formatter));

  State& s = state();
  std::lock_guard g(s.mu);
  if (filter_text != nullptr) {
    // Text that fails to parse leaves the filter as it stands.
    if (auto f = parse_log_filter(filter_text)) s.filter = std::move(*f);
  }
  // Loggers handed out earlier carry a level from the old filter, so they are set again.
  for (auto& [name, l] : s.loggers) l->set_level(filter_level(s.filter, name));
  // Replaces the outputs instead of adding one, so installing twice does not print each record
  // twice.
  s.sink->set_sinks({sink});
}

}  // namespace vz
