#include "net/modular/connection/settings_reconciliation.h"

#include <gtest/gtest.h>

#include <functional>
#include <limits>

namespace shunt {
namespace {

// Limits that leave the requests below untouched unless a case says so.
NegotiationLimits Limits() {
  return NegotiationLimits{
      .max_tcp_multiplex_level = 32,
      .max_kcp_multiplex_level = 16,
      .min_kcp_server_update_interval_ms = 10,
      .allow_non_concessional_flow_control = true,
      .max_server_receive_window_size_bytes = 1 << 20,
      .max_client_receive_window_size_bytes = 1 << 21,
      .min_receive_window_size_bytes = 1 << 12,
      .downstream_shutdown_timeout_ms = 30000,
      .downstream_shutdown_retry_interval_ms = 1000,
      .heartbeat_timeout_ms = 60000,
      .heartbeat_interval_ms = 1000,
      .max_recovery_ratio = 1.0f,
      .max_erasure_packets = 1000,
      .default_compression_level = 3,
      .max_compression_level = 9,
      .max_downstream_compression_window_bytes = 1 << 20,
      .max_upstream_compression_window_bytes = 1 << 18,
      .max_message_size_bytes = 1 << 24,
  };
}

// Every value here lies within Limits(), since the "nothing to change" case expects the settings
// back as they are.
NegotiationRequest KcpRequest() {
  NegotiationRequest request;
  request.session_token = "t";
  KcpSettings kcp;
  kcp.client = {true, true, true, 8, 5, 30};
  kcp.server = {false, true, true, 8, 20, 40};
  request.requested_settings.kcp_settings = kcp;
  request.requested_settings.general_downstream = GeneralSettings{20000, 2000};
  request.requested_settings.heartbeating_upstream = HeartbeatingSettings{2000, 20000};
  request.support = LocalProtocolSupport();
  return request;
}

struct Case {
  const char* name;
  // given edits the limits, the request and the desired delta encoding before the call; want
  // applies the expected changes to a copy of the request's settings.
  std::function<void(NegotiationLimits&, NegotiationRequest&, DeltaEncodingSettings&)> given;
  std::function<void(ProtocolSettings&)> want;  // changes to the request's settings
};

TEST(ReconcileProtocolSettings, AdjustsRequestsToTheServersLimits) {
  using L = NegotiationLimits;
  using R = NegotiationRequest;
  using D = DeltaEncodingSettings;
  using S = ProtocolSettings;
  // Sets the client's and the server's KCP levels together.
  auto kcp_level = [](S& s, std::uint32_t level) {
    s.kcp_settings->client.multiplex_level = s.kcp_settings->server.multiplex_level = level;
  };
  // Replaces KCP with TCP at the given client and server levels, keeping 5 and 6 as each side's
  // second value.
  auto tcp = [](R& r, std::uint8_t client, std::uint8_t server) {
    r.requested_settings.kcp_settings.reset();
    r.requested_settings.tcp_settings = TcpSettings{{client, 5}, {server, 6}};
  };
  // In the KCP level cases both sides get the least of the cap and the two requested levels, but
  // at least 1. For example, min(16, 64, 64) = 16, and a server level of 3 against the client's 8
  // gives 3 to both.
  const Case cases[] = {
      {"nothing to change", [](L&, R&, D&) {}, [](S&) {}},
      {"KCP levels 64 and 64 are capped to 16",
       [&](L&, R& r, D&) { kcp_level(r.requested_settings, 64); }, [&](S& s) { kcp_level(s, 16); }},
      {"KCP levels 0 and 0 become 1", [&](L&, R& r, D&) { kcp_level(r.requested_settings, 0); },
       [&](S& s) { kcp_level(s, 1); }},
      {"the lower of two KCP levels wins",
       [](L&, R& r, D&) { r.requested_settings.kcp_settings->server.multiplex_level = 3; },
       [&](S& s) { kcp_level(s, 3); }},
      {"the server's KCP update interval is raised to the floor, the client's is not",
       [](L& l, R&, D&) { l.min_kcp_server_update_interval_ms = 50; },
       [](S& s) { s.kcp_settings->server.update_interval_ms = 50; }},
      {"an update interval of 0 with a floor of 0 becomes 1",
       [](L& l, R& r, D&) {
         l.min_kcp_server_update_interval_ms = 0;
         // Both the floor and the requested interval are 0, and the result is still raised to 1.
         r.requested_settings.kcp_settings->server.update_interval_ms = 0;
       },
       [](S& s) { s.kcp_settings->server.update_interval_ms = 1; }},
      {"non-concessional flow control needs the server's consent",
       [](L& l, R&, D&) { l.allow_non_concessional_flow_control = false; },
       [](S& s) {
         s.kcp_settings->client.non_concessional_flow_control = false;
         s.kcp_settings->server.non_concessional_flow_control = false;
       }},
      {"TCP levels: the least of cap and both, at least 1; erasure removed",
       [&](L& l, R& r, D&) {
         // min(4, 9, 7) = 4 on both sides; the erasure members are removed by the shared TCP rule
         // below, not by this case's want.
         l.max_tcp_multiplex_level = 4;
         tcp(r, 9, 7);
         r.requested_settings.erasure_codec_upstream = ErasureCodecSettings{10, 2, 16};
         r.requested_settings.erasure_codec_downstream = ErasureCodecSettings{10, 2, 16};
       },
       [](S& s) {
         s.kcp_settings.reset();
         s.tcp_settings = TcpSettings{{4, 5}, {4, 6}};
       }},
      {"TCP level 0 becomes 1", [&](L&, R& r, D&) { tcp(r, 0, 3); },
       [](S& s) {
         // min(32, 0, 3) = 0, which is raised to 1.
         s.kcp_settings.reset();
         s.tcp_settings = TcpSettings{{1, 5}, {1, 6}};
       }},
      {"Shove loses its flow control and keeps its level",
       [](L&, R& r, D&) {
         r.requested_settings.kcp_settings.reset();
         r.requested_settings.shove_settings = ShoveSettings{1000};
         // Shove loses this flow control through the shared rule below, and its 1000 is not capped
         // by either multiplex limit.
         r.requested_settings.flow_control = FlowControlSettings{1, 1};
       },
       [](S& s) {
         s.kcp_settings.reset();
         s.shove_settings = ShoveSettings{1000};
       }},
      {"receive windows: capped, then raised to the floor, which wins",
       [](L& l, R& r, D&) {
         l.max_client_receive_window_size_bytes = 100;
         l.min_receive_window_size_bytes = 500;
         // The first window, 1000, is capped to the client limit of 100 and then raised to the 500
         // floor; the second, 4 << 20, is capped to the server limit of 1 << 20.
         r.requested_settings.flow_control = FlowControlSettings{1000, 4 << 20};
       },
       [](S& s) { s.flow_control = FlowControlSettings{500, 1 << 20}; }},
      {"shutdown: timeout capped, retry interval raised",
       [](L&, R& r, D&) {
         // Only downstream is limited: 50000 is capped to 30000 and 10 is raised to 1000, while
         // upstream keeps {50000, 10}.
         r.requested_settings.general_downstream = GeneralSettings{50000, 10};
         r.requested_settings.general_upstream = GeneralSettings{50000, 10};
       },
       [](S& s) {
         s.general_downstream = GeneralSettings{30000, 1000};
         s.general_upstream = GeneralSettings{50000, 10};
       }},
      {"shutdown downstream filled in from the limits, upstream left absent",
       [](L&, R& r, D&) { r.requested_settings.general_downstream.reset(); },
       [](S& s) { s.general_downstream = GeneralSettings{30000, 1000}; }},
      {"upstream heartbeat {5000, 16000} with limits {60000, 1000}",
       [](L&, R& r, D&) {
         // The interval 5000 is lowered to an eighth of the 16000 timeout, 2000; the timeout is
         // already under 60000.
         r.requested_settings.heartbeating_upstream = HeartbeatingSettings{5000, 16000};
       },
       [](S& s) { s.heartbeating_upstream = HeartbeatingSettings{2000, 16000}; }},
      {"upstream heartbeat filled in from the limits",
       [](L& l, R& r, D&) {
         l.heartbeat_interval_ms = 100;
         l.heartbeat_timeout_ms = 4000;
         r.requested_settings.heartbeating_upstream.reset();
       },
       [](S& s) { s.heartbeating_upstream = HeartbeatingSettings{100, 4000}; }},
      {"upstream heartbeat timeout capped, interval floored",
       [](L&, R& r, D&) {
         // The timeout 1,000,000 is capped to 60000, and the interval 10 is raised to the 1000
         // floor.
         r.requested_settings.heartbeating_upstream = HeartbeatingSettings{10, 1'000'000};
       },
       [](S& s) { s.heartbeating_upstream = HeartbeatingSettings{1000, 60000}; }},
      {"downstream heartbeat: interval only, timeout unchanged",
       [](L&, R& r, D&) {
         // 9000 lies under 1,000,000 / 8 = 125000, and the downstream timeout is not capped.
         r.requested_settings.heartbeating_downstream = HeartbeatingSettings{9000, 1'000'000};
       },
       [](S& s) { s.heartbeating_downstream = HeartbeatingSettings{9000, 1'000'000}; }},
      {"downstream heartbeat interval at most an eighth of its timeout",
       [](L&, R& r, D&) {
         // 16007 / 8 = 2000 in integer division.
         r.requested_settings.heartbeating_downstream = HeartbeatingSettings{9000, 16007};
       },
       [](S& s) { s.heartbeating_downstream = HeartbeatingSettings{2000, 16007}; }},
      {"erasure {10, 2, 16} at ratio 0.5 and 1000 unchanged",
       [](L& l, R& r, D&) {
         // 2 recovery packets over 10 gives 0.2, within the 0.5 ratio, and 16 × (10 + 2) = 192
         // stays within 1000 packets.
         l.max_recovery_ratio = 0.5f;
         r.requested_settings.erasure_codec_upstream = ErasureCodecSettings{10, 2, 16};
         r.requested_settings.erasure_codec_downstream = ErasureCodecSettings{10, 2, 16};
       },
       [](S& s) {
         s.erasure_codec_upstream = ErasureCodecSettings{10, 2, 16};
         s.erasure_codec_downstream = ErasureCodecSettings{10, 2, 16};
       }},
      {"erasure upstream {200, 100, 4} at ratio 1.0 and 1000 becomes {170, 85, 3}",
       [](L&, R& r, D&) {
         // The expectation keeps the 2:1 proportion while shrinking 300 packets to 170 + 85 = 255.
         // The upstream 4 falls to 3, since 3 × 255 = 765 fits 1000 and 4 × 255 = 1020 does not;
         // the downstream 0 becomes 1.
         r.requested_settings.erasure_codec_upstream = ErasureCodecSettings{200, 100, 4};
         r.requested_settings.erasure_codec_downstream = ErasureCodecSettings{200, 100, 0};
       },
       [](S& s) {
         s.erasure_codec_upstream = ErasureCodecSettings{170, 85, 3};
         s.erasure_codec_downstream = ErasureCodecSettings{170, 85, 1};
       }},
      {"recovery limited by the ratio",
       [](L& l, R& r, D&) {
         l.max_recovery_ratio = 0.25f;
         // 10 × 0.25 = 2.5, which allows at most 2 recovery packets.
         r.requested_settings.erasure_codec_upstream = ErasureCodecSettings{10, 9, 4};
       },
       [](S& s) { s.erasure_codec_upstream = ErasureCodecSettings{10, 2, 4}; }},
      {"a one-group window over the budget scales the group down",
       [](L& l, R& r, D&) {
         // 150 + 50 = 200 is twice the budget of 100, so the group is halved to 75 + 25. Upstream
         // only 1 × 100 fits, while downstream keeps its 8.
         l.max_erasure_packets = 100;
         r.requested_settings.erasure_codec_upstream = ErasureCodecSettings{150, 50, 8};
         r.requested_settings.erasure_codec_downstream = ErasureCodecSettings{150, 50, 8};
       },
       [](S& s) {
         s.erasure_codec_upstream = ErasureCodecSettings{75, 25, 1};
         s.erasure_codec_downstream = ErasureCodecSettings{75, 25, 8};
       }},
      {"a recovery ratio of 0 removes both erasure members",
       [](L& l, R& r, D&) {
         // A ratio of 0 or below removes both erasure members, through the shared rule below, so
         // the want has nothing to change.
         l.max_recovery_ratio = 0.0f;
         r.requested_settings.erasure_codec_upstream = ErasureCodecSettings{10, 2, 16};
         r.requested_settings.erasure_codec_downstream = ErasureCodecSettings{10, 2, 16};
       },
       [](S&) {}},
      {"a negative ratio removes them too",
       [](L& l, R& r, D&) {
         l.max_recovery_ratio = -1.0f;
         r.requested_settings.erasure_codec_upstream = ErasureCodecSettings{10, 2, 16};
         r.requested_settings.erasure_codec_downstream = ErasureCodecSettings{10, 2, 16};
       },
       [](S&) {}},
      {"no original packets removes the member",
       [](L&, R& r, D&) {
         // An upstream member of all zeros is removed, which the shared rule below takes out of
         // the expectation.
         r.requested_settings.erasure_codec_upstream = ErasureCodecSettings{0, 0, 0};
       },
       [](S&) {}},
      {"compression levels: 0 takes the default, capped signed, windows capped",
       [](L&, R& r, D&) {
         // Level 0 takes the default 3, and the window 1 << 30 is capped to the upstream 1 << 18;
         // downstream, level 22 is capped to 9, and 100 is within 1 << 20.
         r.requested_settings.compression_upstream = CompressionSettings{0, 1u << 30};
         r.requested_settings.compression_downstream = CompressionSettings{22, 100};
       },
       [](S& s) {
         s.compression_upstream = CompressionSettings{3, 1 << 18};
         s.compression_downstream = CompressionSettings{9, 100};
       }},
      {"a negative compression level stays",
       [](L&, R& r, D&) {
         // -5 lies under the cap of 9 and is not raised to the default, and a window of 0 is not
         // raised either.
         r.requested_settings.compression_upstream = CompressionSettings{-5, 0};
       },
       [](S& s) { s.compression_upstream = CompressionSettings{-5, 0}; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    NegotiationLimits limits = Limits();
    NegotiationRequest request = KcpRequest();
    DeltaEncodingSettings desired;
    c.given(limits, request, desired);
    const NegotiationResult<NegotiationResponse> response =
        ReconcileProtocolSettings(limits, request, desired);
    ASSERT_TRUE(response);
    ProtocolSettings want = request.requested_settings;
    // desired is left at its default in this test, so both directions are expected to hold a
    // default DeltaEncodingSettings whatever the request asked for.
    want.delta_encoding_upstream = want.delta_encoding_downstream = DeltaEncodingSettings{};
    c.want(want);
    // The rules every case shares: Shove drops flow control, TCP drops both erasure members, a
    // recovery ratio of 0 or below drops them too, and an upstream erasure member of all zeros is
    // removed.
    if (want.shove_settings) want.flow_control.reset();
    if (want.tcp_settings) {
      want.erasure_codec_upstream.reset();
      want.erasure_codec_downstream.reset();
    }
    if (limits.max_recovery_ratio <= 0.0f) {
      want.erasure_codec_upstream.reset();
      want.erasure_codec_downstream.reset();
    }
    if (want.erasure_codec_upstream == ErasureCodecSettings{0, 0, 0}) {
      want.erasure_codec_upstream.reset();
    }
    EXPECT_EQ(response.Value().determined_settings, want);
    // No case moves the initial configuration from its default.
    EXPECT_EQ(response.Value().initial_configuration, InitialConfiguration{});
  }
}

TEST(ReconcileProtocolSettings, DeltaEncodingFallsBackToWhatTheClientDecodes) {
  // A default format of SUFFIX_ARRAY and entries 5 to 8 with their own formats; the last is a
  // value outside the named ones.
  const DeltaEncodingSettings desired{
      DiffFormat::SUFFIX_ARRAY,
      {{5, DiffFormat::PREFIX_OVERLAP}, {6, DiffFormat::MYERS}, {7, DiffFormat::UNKNOWN},
       {8, static_cast<DiffFormat>(77)}}};
  const struct {
    const char* name;
    DiffFormatList client;
    DeltaEncodingSettings want;
  } cases[] = {
      {"client lists 1 and 2",
       {DiffFormat::NOT_DELTA_ENCODED, DiffFormat::MYERS},
       {DiffFormat::NOT_DELTA_ENCODED,
        {{5, DiffFormat::NOT_DELTA_ENCODED}, {6, DiffFormat::MYERS},
         {7, DiffFormat::NOT_DELTA_ENCODED}, {8, DiffFormat::NOT_DELTA_ENCODED}}}},
      {"client lists nothing",
       {},
       {DiffFormat::NOT_DELTA_ENCODED,
        {{5, DiffFormat::NOT_DELTA_ENCODED}, {6, DiffFormat::NOT_DELTA_ENCODED},
         {7, DiffFormat::NOT_DELTA_ENCODED}, {8, DiffFormat::NOT_DELTA_ENCODED}}}},
      {"client lists everything",
       LocalProtocolSupport().supported_diff_format,
       {DiffFormat::SUFFIX_ARRAY,
        {{5, DiffFormat::PREFIX_OVERLAP}, {6, DiffFormat::MYERS},
         {7, DiffFormat::NOT_DELTA_ENCODED}, {8, DiffFormat::NOT_DELTA_ENCODED}}}},
  };
  // Each format the client does not list falls back to NOT_DELTA_ENCODED. With {NOT_DELTA_ENCODED,
  // MYERS} only entry 6 keeps its format. Even when every local format is listed, UNKNOWN and the
  // out-of-range value still fall back.
  for (const auto& c : cases) {
    NegotiationRequest request = KcpRequest();
    request.support.supported_diff_format = c.client;
    // Whatever the client asked for either direction is replaced.
    request.requested_settings.delta_encoding_upstream =
        DeltaEncodingSettings{DiffFormat::MYERS, {{1, DiffFormat::MYERS}}};
    const NegotiationResult<NegotiationResponse> response =
        ReconcileProtocolSettings(Limits(), request, desired);
    ASSERT_TRUE(response);
    // The same filtered settings go to both directions, and the request's upstream entry 1 does
    // not survive.
    EXPECT_EQ(response.Value().determined_settings.delta_encoding_upstream, c.want) << c.name;
    EXPECT_EQ(response.Value().determined_settings.delta_encoding_downstream, c.want) << c.name;
  }
}

TEST(ReconcileProtocolSettings, AnnouncesTheServersMaximumAndEchoesTheClientsSupport) {
  NegotiationRequest request = KcpRequest();
  request.support.supported_diff_format = {DiffFormat::UNKNOWN, DiffFormat::MYERS};
  request.support.supported_kcp_version = 1;
  request.support.supported_compression_version = 0;
  request.support.max_message_size_bytes = 12;
  const NegotiationResult<NegotiationResponse> response =
      ReconcileProtocolSettings(Limits(), request, DeltaEncodingSettings{});
  ASSERT_TRUE(response);
  // The support comes back as the client sent it, UNKNOWN included, except for the message size,
  // which becomes the server's 1 << 24 even though the client asked for only 12.
  ProtocolSupport want = request.support;
  want.max_message_size_bytes = 1 << 24;
  EXPECT_EQ(response.Value().support, want);
}

}  // namespace
}  // namespace shunt
