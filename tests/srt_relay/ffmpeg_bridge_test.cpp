#include "srt_relay/ffmpeg_bridge.hpp"

#include <gtest/gtest.h>

#include "srt_relay/slate.hpp"
#include "srt_relay/thumbnails.hpp"

namespace vantorelle {
namespace {

using Args = std::vector<std::string>;

Source field_site(std::uint32_t index) {
  Source s;
  s.index = index;
  s.id = "site-" + std::to_string(index);
  s.name = "Field";
  return s;
}

const Ipv4 kStationHost = boost::asio::ip::make_address_v4("10.1.2.3");

// Every command line the gateway hands to FFmpeg, argument by argument.
TEST(FfmpegArgumentsTest, EveryCommandLine) {
  struct Case {
    const char* what;
    Args got;
    Args want;
  } cases[] = {
      {"rtmp ingest input", rtmp_input_args(field_site(3)), {"-listen", "1", "-i", "rtmp://0.0.0.0:5003/live/site-3"}},
      {"rist ingest input", rist_input_args(field_site(3)), {"-i", "rist://@0.0.0.0:5003"}},
      // 5000 + N is a 16-bit port.
      {"ingest port wraps", rist_input_args(field_site(60537)), {"-i", "rist://@0.0.0.0:1"}},
      {"rtmp output", rtmp_output_args(kStationHost, 1935, "live/vmix-2"),
       {"-c", "copy", "-f", "flv", "rtmp://10.1.2.3:1935/live/vmix-2"}},
      {"rist output", rist_output_args(kStationHost, 8000), {"-c", "copy", "-f", "mpegts", "rist://10.1.2.3:8000"}},
      {"ingest child", ingest_bridge_args(rtmp_input_args(field_site(7)), MulticastGroup::site(7)),
       {"-hide_banner", "-loglevel", "error", "-nostdin", "-listen", "1", "-i", "rtmp://0.0.0.0:5007/live/site-7",
        "-c", "copy", "-f", "mpegts", "udp://239.192.100.7:15007?pkt_size=1316&localaddr=127.0.0.1"}},
      {"output child", output_bridge_args(MulticastGroup::program_out(4), rist_output_args(kStationHost, 9000)),
       {"-hide_banner", "-loglevel", "error", "-nostdin", "-i", "udp://239.192.101.4:16004?localaddr=127.0.0.1", "-c",
        "copy", "-f", "mpegts", "rist://10.1.2.3:9000"}},
      {"measured output child",
       output_bridge_args(MulticastGroup::program_out(4), rist_output_args(kStationHost, 9000), 41234),
       {"-hide_banner", "-loglevel", "error", "-nostdin", "-progress", "udp://127.0.0.1:41234", "-stats_period", "0.5",
        "-i", "udp://239.192.101.4:16004?localaddr=127.0.0.1", "-c", "copy", "-f", "mpegts",
        "rist://10.1.2.3:9000"}},
      {"slate encoding", slate_encode_args("/data/slate-image.png", "/tmp/s/slate.ts", "mjpeg"),
       {"-hide_banner", "-loglevel", "error", "-nostdin", "-y", "-xerror", "-loop", "1", "-f", "image2",
        "-pattern_type", "none", "-c:v", "mjpeg", "-i", "/data/slate-image.png", "-vf",
        "scale=1920:1080:force_original_aspect_ratio=decrease,pad=1920:1080:(ow-iw)/2:(oh-ih)/2:black", "-r", "25",
        "-frames:v", "25", "-c:v", "libx264", "-preset", "veryfast", "-tune", "stillimage", "-bf", "0", "-g", "25",
        "-keyint_min", "25", "-sc_threshold", "0", "-pix_fmt", "yuv420p", "-f", "mpegts", "/tmp/s/slate.ts"}},
      {"slate child", slate_loop_args("/tmp/s/slate.ts", fabric_output_url(MulticastGroup::slate())),
       {"-hide_banner", "-loglevel", "error", "-nostdin", "-re", "-stream_loop", "-1", "-i", "/tmp/s/slate.ts", "-c",
        "copy", "-f", "mpegts", "udp://239.192.254.1:19999?pkt_size=1316&localaddr=127.0.0.1"}},
      // One picture every 5 s at the start-up interval.
      {"thumbnail child", thumbnail_args(fabric_input_url(MulticastGroup::return_feed(3)), 5, "/t/return_site-3.jpg"),
       {"-y", "-loglevel", "error", "-i", "udp://239.192.102.3:17003?localaddr=127.0.0.1", "-vf",
        "fps=1/5,format=yuvj420p", "-update", "1", "-qscale:v", "5", "/t/return_site-3.jpg"}},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want) << c.what;
  EXPECT_EQ(thumbnail_process_name("return_site-3"), "thumb-return_site-3");
}

// What an output child has written, from its progress reports: the last
// total in the report counts, and a total FFmpeg cannot give yet is none.
TEST(FfmpegArgumentsTest, ProgressReportTotals) {
  struct Case {
    std::string report;
    std::optional<std::uint64_t> total;
  } cases[] = {
      {"frame=13\nbitrate= 503.8kbits/s\ntotal_size=25192\nout_time_us=400011\nprogress=continue\n", 25192},
      {"total_size=0\nprogress=continue\n", 0},
      {"total_size=N/A\nprogress=continue\n", std::nullopt},
      {"total_size=10\ntotal_size=20\n", 20},
      {"total_size=77", 77},
      {"total_size=-5\n", std::nullopt},
      {"total_size=12x\n", std::nullopt},
      {"xtotal_size=12\n", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(progress_total_size(c.report), c.total) << c.report;
}

// An operator's path only ever lands inside the URL: it can't become an
// option, can't change the host, and whitespace or control characters are
// escaped rather than passed on raw.
TEST(FfmpegArgumentsTest, RtmpPathStaysInsideTheUrl) {
  struct Case {
    std::string path;
    std::string url;
  } cases[] = {
      {"-f", "rtmp://10.1.2.3:1935/-f"},
      {"live/key?token=a&b=c", "rtmp://10.1.2.3:1935/live/key?token=a&b=c"},
      {"@evil.example:80/x", "rtmp://10.1.2.3:1935/@evil.example:80/x"},
      {"live/a b", "rtmp://10.1.2.3:1935/live/a%20b"},
      {"live/key\n", "rtmp://10.1.2.3:1935/live/key%0A"},
      {std::string("a\0b\t\x7f", 5), "rtmp://10.1.2.3:1935/a%00b%09%7F"},
      {"", "rtmp://10.1.2.3:1935/"},
      {"live/caf\xc3\xa9", "rtmp://10.1.2.3:1935/live/caf\xc3\xa9"},
  };
  for (const auto& c : cases) {
    const Args args = rtmp_output_args(kStationHost, 1935, c.path);
    ASSERT_EQ(args.size(), 5u);
    EXPECT_EQ(args.back(), c.url) << c.path;
  }
}

// Why an output child failed, as the log and the diagnostics say it: what
// FFmpeg wrote last, the same text from every child (no addresses of its
// own), and never the RTMP path, which may be a stream key.
TEST(FfmpegArgumentsTest, OutputFailuresSayWhatFfmpegSaidLastWithoutTheStreamKey) {
  const std::string url = "rtmp://10.1.2.3:1935/live/s3cr3t-key";
  struct Case {
    std::string errors;
    std::optional<std::string> reason;
  } cases[] = {
      {"[tcp @ 0x55c1fdad99c0] Connection to tcp://10.1.2.3:1935?tcp_nodelay=0 failed: Connection refused\n"
       "[rtmp @ 0x55c1fdadcb40] Cannot open connection tcp://10.1.2.3:1935?tcp_nodelay=0\n" +
           url + ": Connection refused\n",
       "Connection refused"},
      {"[rtmp @ 0x5612] Server error: live/s3cr3t-key is not allowed\r\n\r\n",
       "Server error: … is not allowed"},
      {"Error writing trailer of " + url + ": Broken pipe", "Error writing trailer of rtmp://10.1.2.3:1935: Broken pipe"},
      {"[flv] no address here\n", "[flv] no address here"},
      // A reason FFmpeg left empty is passed over for the line before it.
      {"Could not write header for output file #0 (incorrect codec parameters ?): Invalid data\n"
       "Error initializing output stream 0:0 -- \n",
       "Could not write header for output file #0 (incorrect codec parameters ?): Invalid data"},
      {"", std::nullopt},
      {"\n\n", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(output_failure_reason(c.errors, url), c.reason) << c.errors;

  EXPECT_EQ(output_address(url), "rtmp://10.1.2.3:1935");
  EXPECT_EQ(output_address("rist://10.1.2.3:9000"), "rist://10.1.2.3:9000");
  EXPECT_EQ(output_failure_text(url, url + ": Connection refused\n", ExitStatus{256}),
            "ffmpeg output to rtmp://10.1.2.3:1935 failed: Connection refused");
  EXPECT_EQ(output_failure_text(url, "", ExitStatus{256}), "ffmpeg output to rtmp://10.1.2.3:1935 failed: it exited with status 1");
  EXPECT_EQ(output_failure_text(url, "", ExitStatus{9}), "ffmpeg output to rtmp://10.1.2.3:1935 failed: it was killed by signal 9");
}

}  // namespace
}  // namespace vantorelle
