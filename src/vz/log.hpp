#pragma once
// Logging: one spdlog logger per target, the component path of the code that logs
// ("vz_daemon::server"), all writing to one place.
//
// Until a program installs logging, loggers exist but write nothing (libraries and tests log
// freely). install_logging makes every logger, existing or later, write one line per record to
// standard error:
//   2024-05-01T09:30:00.123456Z  INFO vz_daemon::server: listening on /run/user/1000/vellozarn.sock
// the time in UTC with six fractional digits, the level in five columns ("TRACE", "DEBUG",
// " INFO", " WARN", "ERROR"), the target and a colon, then the message; no thread, file or line.
//
// Filter: comma-separated directives, each a level ("info") or a target and a level
// ("vz_net=debug"); levels are trace, debug, info, warn, error and off, in any letter case. A
// target directive covers the target and every target below it ("vz_net" covers
// "vz_net::quic_endpoint"); the longest matching one wins, else the bare level, else error. Text
// that does not follow this syntax is ignored as a whole and the default applies: info for every
// target, warn for the QUIC endpoint's own targets.
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <spdlog/logger.h>

namespace vz {

std::shared_ptr<spdlog::logger> logger(std::string_view target);

// The filter text read as directives (target, level); an empty target is the bare level. Nullopt
// when the text breaks the syntax.
std::optional<std::vector<std::pair<std::string, spdlog::level::level_enum>>> parse_log_filter(std::string_view text);

// The level a filter gives `target`.
spdlog::level::level_enum filter_level(const std::vector<std::pair<std::string, spdlog::level::level_enum>>& filter,
                                       std::string_view target);

// Writes the records of every logger to standard error from now on, with colour codes when
// `colour`, filtered by `filter_text` (nullptr: unset).
void install_logging(bool colour, const char* filter_text);

}  // namespace vz
