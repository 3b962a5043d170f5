// Nothing that admits a device to the zarn reaches the log: neither the ticket text nor the invite
// secret, in any form, at any level.
#include <gtest/gtest.h>

#include <spdlog/sinks/dist_sink.h>
#include <spdlog/sinks/ostream_sink.h>

#include <algorithm>
#include <cctype>
#include <sstream>

#include "vz/hex.hpp"
#include "vz/log.hpp"
#include "vz_sync/pairing_test_util.hpp"

namespace vz_sync::testing {
namespace {

// Every logger of the process writes at trace level into a string while it lives.
class LogCapture {
 public:
  LogCapture() : sink_(std::make_shared<spdlog::sinks::ostream_sink_mt>(out_)) {
    // All loggers share one distributing sink; install_logging sets every level, past and future.
    vz::install_logging(false, "trace");
    dist()->set_sinks({sink_});
  }
  ~LogCapture() {
    vz::install_logging(false, "info,vz_net::quic_endpoint=warn,vz_net::quic_conn=warn,vz_net::quic_stream=warn,"
                               "vz_net::quic_udp=warn,vz_net::quic_tls=warn");
    dist()->set_sinks({});
  }
  std::string text() {
    sink_->flush();
    return out_.str();
  }

 private:
  static std::shared_ptr<spdlog::sinks::dist_sink_mt> dist() {
    auto d = std::dynamic_pointer_cast<spdlog::sinks::dist_sink_mt>(vz::logger("vz_sync::pairing")->sinks().at(0));
    if (!d) vz::fatal("log sink");
    return d;
  }
  std::ostringstream out_;
  std::shared_ptr<spdlog::sinks::ostream_sink_mt> sink_;
};

std::string upper(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
  return s;
}

class PairingLog : public PairingTest {};

TEST_F(PairingLog, NoTicketOrSecretInAnyLine) {
  LogCapture capture;
  TestDevice admin{1, "admin"};
  TestDevice laptop{2, "laptop"};
  auto node = make_node(admin);
  auto made = node->create_invite();
  ASSERT_TRUE(made);
  const std::string text = made->ticket.encode();
  const std::string secret_hex = vz::to_hex(made->ticket.secret.span());
  const std::string secret_raw(reinterpret_cast<const char*>(made->ticket.secret.data()), 16);

  // A refused attempt, then the approved join.
  auto events = node->subscribe();
  vz_net::Ticket wrong = vz_net::Ticket::decode(text).value();
  wrong.secret.data()[3] ^= 0x40;
  EXPECT_EQ(denial(loop_.run(join(laptop, wrong))), "the invite proof is wrong");
  auto joining = start_join(laptop, vz_net::Ticket::decode(text).value());
  auto requested = loop_.run(next_event<Event::ApprovalRequested>(events));
  ASSERT_TRUE(requested);
  ASSERT_TRUE(node->answer_approval(requested->id, approve()));
  auto joined = loop_.run(joining.join());
  ASSERT_TRUE(joined && joined->has_value());

  const std::string log = capture.text();
  // The capture saw the join, so its silence about the secret means something.
  EXPECT_NE(log.find("joined"), std::string::npos) << log;
  EXPECT_NE(log.find("refused"), std::string::npos) << log;
  for (const std::string& needle : {text, upper(text), secret_hex, upper(secret_hex), secret_raw}) {
    EXPECT_EQ(log.find(needle), std::string::npos);
  }
  // Nor any long piece of the ticket text (a secret could show in part).
  for (std::size_t at = 0; at + 26 <= text.size(); at += 13) {
    EXPECT_EQ(log.find(text.substr(at, 26)), std::string::npos) << at;
  }
}

}  // namespace
}  // namespace vz_sync::testing
