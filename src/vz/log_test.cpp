/*
 * Checks which level a parsed filter gives a target, and which texts the parser refuses.
 */
#include "vz/log.hpp"

#include <gtest/gtest.h>

namespace vz {
namespace {

using Level = spdlog::level::level_enum;

TEST(LogFilter, LevelsPerTarget) {
  struct Case {
    std::string filter;
    std::string target;
    Level level;
  };
  // The cases cover letter case, the "::" boundary, the fallback to error, directives in both
  // orders, an empty directive, and the last of two bare levels winning.
  const Case cases[] = {
      {"debug", "vz_daemon::server", Level::debug},
      {"INFO", "x", Level::info},
      {"warn,vz_net=trace", "vz_net::quic_endpoint", Level::trace},
      {"warn,vz_net=trace", "vz_net", Level::trace},
      {"warn,vz_net=trace", "vz_netx", Level::warn},
      {"vz_net=trace,warn", "vz_daemon", Level::warn},
      {"vz_net=trace", "vz_daemon", Level::err},
      {"vz_net=debug,vz_net::quic_conn=off", "vz_net::quic_conn", Level::off},
      {"vz_net::quic_conn=off,vz_net=debug", "vz_net::quic_conn", Level::off},
      {"vz_net::quic_conn=off,vz_net=debug", "vz_net::ticket", Level::debug},
      {"info,,error", "a", Level::err},
  };
  for (const Case& c : cases) {
    auto f = parse_log_filter(c.filter);
    // Stops here on a parse failure, since the next line dereferences the result.
    ASSERT_TRUE(f) << c.filter;
    EXPECT_EQ(filter_level(*f, c.target), c.level) << c.filter << " " << c.target;
  }
}

TEST(LogFilter, InvalidTextIsRefusedAsAWhole) {
  // One bad directive is enough: "info,vz_net=loud" is refused although "info" alone is valid.
  for (const char* bad : {"", "loud", "info,vz_net=loud", "=info", "vz net=info", "info=vz_net", ","})
    EXPECT_FALSE(parse_log_filter(bad)) << bad;
}

}  // namespace
}  // namespace vz
