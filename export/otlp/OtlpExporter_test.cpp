#include "OtlpExporter.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <malloc.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/make_shared.hpp>
#include <cctype>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <numeric>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include <zrperf/export/otlp/internal/OtlpInstanceId.h>
#include <zrperf/export/otlp/internal/OtlpSchedule.h>
#include <zrperf/export/otlp/internal/OtlpTransport.h>
#include <zrperf/tests/support/CapturingSink.h>
#include <zrperf/tests/support/OtlpReceiver.h>
#include <zrperf/tests/support/RunTogether.h>
#include <zrperf/tests/support/TempDir.h>
#include <zrperf/tests/support/UserModeEmulator.h>

namespace {

using std::chrono::milliseconds;
using zrotlp_test::Action;
using zrotlp_test::DecodeRequest;
using zrotlp_test::FindPoint;
using zrotlp_test::LoopbackReceiver;
using zrotlp_test::TextNode;

// Each of the first `free` waits (-1: all) moves the time to its deadline at
// once and is noted; after them, waits block for real until Allow().
class FakeClock : public zrotlp::Clock {
 public:
  explicit FakeClock(int free) : m_free(free) {}
  TimePoint Now() override {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_now;
  }
  void WaitUntil(std::condition_variable& wake, std::unique_lock<std::mutex>& lock,
                 TimePoint deadline) override {
    {
      std::lock_guard<std::mutex> own(m_mutex);
      if (m_free != 0) {
        if (m_free > 0) --m_free;
        m_waits.push_back((deadline - m_now) / milliseconds(1));
        m_now = std::max(m_now, deadline);
        return;
      }
    }
    wake.wait_for(lock, milliseconds(2));
  }
  double Draw() override { return 0.5; }

  void Allow(int free) {
    std::lock_guard<std::mutex> lock(m_mutex);
    m_free = free;
  }
  std::vector<long long> Waits() {  // in milliseconds
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_waits;
  }

 private:
  std::mutex m_mutex;
  int m_free;  // -1: unlimited
  TimePoint m_now = TimePoint() + std::chrono::hours(1000);
  std::vector<long long> m_waits;
};

// Waits up to 60 s for `done`, looking every millisecond.
template <typename Done>
bool Eventually(Done done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() > limit) return false;
    std::this_thread::sleep_for(milliseconds(1));
  }
  return true;
}

std::uint64_t Attempts(const COtlpExporter& e) {
  const COtlpExporter::Stats s = e.GetStats();
  return s.ok + s.retried + s.failed;
}

// Scripted answers: a status, or what `how` names (closing, stalling, ...).
Action Answer(int status, std::string body = "", std::string headers = "") {
  Action a;
  a.status = status;
  a.body = std::move(body);
  a.headers = std::move(headers);
  return a;
}
Action Does(bool Action::*how) {
  Action a;
  a.status = 0;
  a.*how = true;
  return a;
}

// A receiver, counters and options pushing to it.
class OtlpExporter : public ::testing::Test {
 protected:
  OtlpExporter() {
    o.endpoint = receiver.Url();
    o.timeout = milliseconds(10000);  // no answer times out; stalling tests shorten it
  }
  // An exporter of `o` and `counters` on `clock`.
  std::unique_ptr<COtlpExporter> StartWith(std::shared_ptr<zrotlp::Clock> clock) {
    std::string error;
    zrotlp::SetClockForNewExporters(std::move(clock));
    auto exporter = COtlpExporter::Start(o, counters, &error);
    zrotlp::SetClockForNewExporters(nullptr);
    EXPECT_TRUE(exporter) << error;
    return exporter;
  }

  LoopbackReceiver receiver;
  boost::shared_ptr<CPerfCounters> counters = boost::make_shared<CPerfCounters>();
  COtlpExporter::Options o;
};

TEST_F(OtlpExporter, RefusesUnusableOptionsAtStartWithoutQuotingHeadersOrUserInformation) {
  zrperf_test::ScopedSink sink;
  // "s3c": no part of a secret shows, even one cut at a '/'.
  const auto refused = [&](const COtlpExporter::Options& options) {
    std::string error;
    const bool started = COtlpExporter::Start(options, counters, &error) != nullptr;
    EXPECT_FALSE(started) << options.endpoint;
    EXPECT_NE(error.find("cannot start"), std::string::npos) << error;
    EXPECT_EQ(error.find("s3c"), std::string::npos) << error;
    EXPECT_EQ(error.find("ret@"), std::string::npos) << error;  // nor one cut at an '@'
    return error;
  };
  o = COtlpExporter::Options();
  EXPECT_EQ(o.timeout, milliseconds(10000));  // the documented default
  // Each kind of unusable endpoint, also with user information, which is never quoted.
  for (const char* url : {"", "localhost:4318", "ftp://host/", "http://", "u:s3cret@localhost:4318",
                          "grpc://u:s3cret@h:4317", "http://u:s3cret@", "http://u:s3cret@h/?x=1",
                          "http://u:s3cret@h/#f", "http://u:s3cret@h:99999",
                          "http://u:s3c/ret@h :1", "http://u:s3c@ret@h:99999", "s3cret@u://h :1"}) {
    o.endpoint = url;
    const std::string error = refused(o);
    EXPECT_EQ(error.find("***@") != std::string::npos, std::strchr(url, '@') != nullptr) << error;
  }
  o.endpoint = "http://127.0.0.1:4318";
  // Each malformed header, none quoted: its name may be a token as well as its value.
  for (const char* header :
       {"Authorization s3cret", "Bad Name: s3cret", "Bearer s3cret: x", "s3cret\x01: x",
        "Content-Type: s3cret", "X-Token: s3cret\r\nX-Other: 1", "s3cret: a\x7f", ": s3cret"}) {
    o.headers = {"X-Fine: 1", header};
    EXPECT_NE(refused(o).find("header 2: "), std::string::npos) << header;
  }
  o.headers = {"Authorization: Bearer s3cret"};
  o.period = milliseconds(10);
  refused(o);
  o.period = milliseconds(60000);
  o.timeout = milliseconds(0);
  refused(o);
  o.timeout = milliseconds(1000);
  o.attributes = {{"deployment.environment", "\xff"}};
  refused(o);
  o.attributes = {{"team", "a"}, {"team", "b"}};
  refused(o);
  o.attributes.clear();
  o.maxBuckets = 1;  // 0 (no budget) and from 2 up are taken
  refused(o);
  const std::vector<zrperf_test::Record> records = sink->Records();
  EXPECT_EQ(records.size(), 26u);
  for (const zrperf_test::Record& r : records) {
    EXPECT_EQ(r.level, -1);
    EXPECT_EQ(r.message.find("s3c"), std::string::npos) << r.message;
  }

  o.disabled = true;  // nothing is checked or pushed; one record says so
  o.endpoint.clear();
  std::unique_ptr<COtlpExporter> idle = COtlpExporter::Start(o, counters);
  ASSERT_TRUE(idle);
  EXPECT_FALSE(idle->Flush(milliseconds(1)) || Attempts(*idle) > 0 || !idle->Url().empty());
  EXPECT_NE(sink->Records().at(records.size()).message.find("OTEL_SDK_DISABLED"),
            std::string::npos);

  // Posted to the base path + /v1/metrics; user information is not shown.
  std::string url, display, error;
  ASSERT_TRUE(zrotlp::ResolveEndpoint("https://u:pw@collector:4318/base/", &url, &display, &error));
  EXPECT_EQ(url, "https://u:pw@collector:4318/base/v1/metrics");
  EXPECT_EQ(display, "https://collector:4318/base/v1/metrics");
  ASSERT_TRUE(zrotlp::ResolveEndpoint("http://u:pw;o@c/", &url, &display, &error));
  EXPECT_EQ(display, "http://c/v1/metrics");
  ASSERT_TRUE(zrotlp::ResolveEndpoint("http://c/v1/metrics", &url, &display, &error));
  EXPECT_EQ(url, "http://c/v1/metrics");
}

// Each TLS file in each role (CA file, CA directory's file, certificate, key):
// a regular file (else refused without blocking; skipped in a CA directory) of
// at most 1 MiB; a CA directory of at most 4096 entries and 4 MiB. A
// certificate needs its key. Each refusal names the file.
TEST_F(OtlpExporter, TlsFilesAreReadWithinTheirBoundsAndNeverBlockAtStart) {
  zrperf_test::ScopedSink sink;
  zrperf_test::TempDir dir("zrperf-otlp-bounds");
  const auto sized = [&](const std::string& name, off_t size) {
    const std::string path = dir.Path(name);
    const int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC | O_CLOEXEC, 0600);
    EXPECT_TRUE(fd >= 0 && ftruncate(fd, size) == 0) << path;
    close(fd);
    return path;
  };
  int dirs = 0;
  const auto holding = [&](const std::vector<std::string>& targets) {
    const std::string path = dir.Path("d" + std::to_string(++dirs));
    EXPECT_EQ(mkdir(path.c_str(), 0700), 0);
    for (std::size_t i = 0; i < targets.size(); ++i)
      EXPECT_EQ(symlink(targets[i].c_str(), (path + "/" + std::to_string(i)).c_str()), 0);
    return path;
  };
  const std::string full = sized("full.pem", 1024 * 1024), fifo = dir.Path("fifo");
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // The error; empty when the exporter started.
  const auto start = [&](const std::string& ca, const std::string& caDir, const std::string& cert,
                         const std::string& key) {
    std::tie(o.caFile, o.caDir, o.clientCertFile, o.clientKeyFile) = std::tie(ca, caDir, cert, key);
    std::string error;
    return COtlpExporter::Start(o, counters, &error) ? std::string() : error;
  };
  const char *large = " is larger than 1048576 bytes", *other = " is not a regular file";
  const struct {
    std::string file;
    const char *alone, *inDirectory;  // what the error says after the file's name
  } files[] = {{full, "", ""},
               {sized("over.pem", 1024 * 1024 + 1), large, large},
               {sized("huge.pem", 2LL << 30), large, large},
               {fifo, other, ""},
               {"/dev/zero", other, ""},
               {dir.path(), other, ""},
               {dir.Path("gone"), " cannot be opened", ""}};
  for (const auto& f : files) {
    const std::string inDir = holding({f.file});
    const std::tuple<std::string, std::string, const char*> roles[] = {
        {start(f.file, "", full, full), f.file, f.alone},
        {start("", inDir, full, full), inDir + "/0", f.inDirectory},
        {start("", "", f.file, full), f.file, f.alone},
        {start("", "", full, f.file), f.file, f.alone}};
    for (const auto& [error, name, what] : roles) {
      EXPECT_TRUE(*what == '\0' ? error.empty() : error.find(name + what) != std::string::npos)
          << name << what << ": " << error;
    }
  }
  const std::string many = holding({});
  for (int i = 0; i < 4096; ++i) std::ofstream(many + "/" + std::to_string(i));
  EXPECT_EQ(start("", many, "", ""), "");
  std::ofstream(many + "/4096");
  EXPECT_NE(start("", many, "", "").find(many + " holds more than 4096 entries"),
            std::string::npos);
  const std::string big = holding({full, full, full, full});  // 4 MiB
  EXPECT_EQ(start("", big, "", ""), "");
  EXPECT_EQ(symlink(sized("one.pem", 1).c_str(), (big + "/4").c_str()), 0);
  EXPECT_NE(start("", big, "", "").find(big + " holds more than 4194304 bytes"), std::string::npos);
  for (const std::string& notDir : {fifo, full, dir.Path("gone")}) {
    EXPECT_NE(start("", notDir, "", "").find("CA directory: " + notDir), std::string::npos)
        << notDir;
  }
  for (const std::string& error : {start("", "", full, ""), start("", "", "", full)})
    EXPECT_NE(error.find("needs its key"), std::string::npos) << error;
}

// Each name the transport sets is refused in any case (a longer name or other
// prefix passes); a header needs ':', a token name, and no control byte but
// tab in its value. Every byte is tried in both.
TEST(OtlpHeaders, EachReservedNameInAnyCaseAndEachMalformedFormIsRefused) {
  std::string why;
  for (const std::string name : {"Content-Type", "Content-Encoding", "Content-Length",
                                 "Transfer-Encoding", "Expect", "Host"}) {
    std::string lower = name, upper = name;
    for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    for (const std::string& n : {name, lower, upper}) {
      EXPECT_FALSE(zrotlp::CheckHeader(n + ": x", &why)) << n;
      EXPECT_EQ(why, "its name is " + lower + ", which the exporter sets itself") << n;
    }
    for (const std::string& n : {"X-" + name, name + "s", name.substr(0, name.size() - 1)})
      EXPECT_TRUE(zrotlp::CheckHeader(n + ": x", &why)) << n << ": " << why;
  }
  const std::pair<std::string, bool> forms[] = {{"X-Token", false},
                                                {"X-Token s3cret", false},
                                                {": x", false},
                                                {"X-Token:", true},
                                                {"X-Token: a\tb", true},
                                                {"X-Token: a: b", true},
                                                {"Authorization: Bearer s3cret", true}};
  for (const auto& [header, ok] : forms) EXPECT_EQ(zrotlp::CheckHeader(header, &why), ok) << header;
  for (int b = 0; b < 256; ++b) {
    const char c = static_cast<char>(b);
    const bool token = std::isalnum(b) != 0 || (b != 0 && std::strchr("!#$%&'*+-.^_`|~", b));
    if (c != ':') {
      EXPECT_EQ(zrotlp::CheckHeader(std::string("X") + c + "Y: v", &why), token) << b;
    }
    const bool text = (b >= 0x20 && b != 0x7F) || c == '\t';
    EXPECT_EQ(zrotlp::CheckHeader(std::string("X: a") + c + "b", &why), text) << b;
  }
}

TEST_F(OtlpExporter, PushesWhatWasRecordedWithTheCallersHeadersOnFlushAndAfterPasses) {
  ZRPERF_REQUIRE_PROTOC();
  for (int i = 1; i <= 100; ++i) counters->GetCounter("disk0.read")->AddSample(CTimeInterval(i));
  for (int last : {159, 160}) {  // buckets 0 to 159 fit the default budget at scale 4, 0 to 160 not
    for (int i : {0, last}) {
      counters->GetCounter("span" + std::to_string(last))
          ->AddSample(CTimeInterval(CTimeCounterSnapshot::BucketUpperUnits(i)));
    }
  }
  o.gzip = true;
  o.headers = {"Authorization: Bearer s3cret"};
  o.serviceName = "storage";
  o.attributes = {{"deployment.environment", "test"}, {"host.name", "override"}};
  o.period = std::chrono::hours(1);
  auto exporter = COtlpExporter::Start(o, counters);
  ASSERT_TRUE(exporter);
  EXPECT_EQ(exporter->Url(), receiver.Url() + "/v1/metrics");

  // Flushes on several threads at once: each is answered by a push made after it.
  zrperf_test::RunTogether(4, [&](int) { EXPECT_TRUE(exporter->Flush(std::chrono::seconds(30))); });
  const std::vector<zrotlp_test::Request> requests = receiver.Requests();
  ASSERT_GE(requests.size(), 1u);
  ASSERT_LE(requests.size(), 4u);
  const zrotlp_test::Request& r = requests.front();
  EXPECT_EQ(r.head.rfind("POST /v1/metrics HTTP/1.1\r\n", 0), 0u) << r.head;
  for (const char* h : {"Content-Type: application/x-protobuf\r\n", "Content-Encoding: gzip\r\n",
                        "Authorization: Bearer s3cret\r\n"}) {
    EXPECT_NE(r.head.find(h), std::string::npos) << h << " not in\n" << r.head;
  }
  const TextNode request = DecodeRequest(r.Plain());
  EXPECT_EQ(FindPoint(request, "zrperf.elapsed", "disk0.read")->Count("count"), 100u);
  EXPECT_EQ(FindPoint(request, "zrperf.elapsed", "span159")->Value("scale"), "4");
  EXPECT_EQ(FindPoint(request, "zrperf.elapsed", "span160")->Value("scale"), "3");
  std::map<std::string, std::string> resource = zrotlp_test::Resource(request);
  EXPECT_EQ(resource["service.instance.id"].size(), 36u);
  resource.erase("service.instance.id");
  // Each key once: the caller's host.name replaces the default, not joins it.
  EXPECT_EQ(resource, (std::map<std::string, std::string>{{"deployment.environment", "test"},
                                                          {"host.name", "override"},
                                                          {"process.pid", std::to_string(getpid())},
                                                          {"service.name", "storage"}}));

  // A statistics pass asks for a push; the pass itself does not wait for it.
  PerfCntLogger logger;
  exporter->PushAfterEachPass(&logger);
  counters->GetCounter("disk0.read")->AddSample(CTimeInterval(1));
  const std::size_t before = receiver.Requests().size();
  logger.LogPerfStats();
  ASSERT_TRUE(receiver.WaitForRequests(before + 1));
  exporter.reset();  // the last push
  const TextNode last = DecodeRequest(receiver.Requests().back().Plain());
  EXPECT_EQ(FindPoint(last, "zrperf.elapsed", "disk0.read")->Count("count"), 101u);
  logger.LogPerfStats();  // the callback outlives the exporter harmlessly
}

TEST_F(OtlpExporter, RetriesOnlyWhatTheProtocolSaysWithBackoffAndReportsEachReasonOnce) {
  ZRPERF_REQUIRE_PROTOC();
  zrperf_test::ScopedSink sink;
  const std::string status = std::string("\x08\x03\x12\x05other", 9);  // google.rpc.Status
  receiver.Script(
      {Answer(503), Answer(503, "", "Retry-After: 7\r\n"), Answer(429), Answer(502), Answer(504),
       Does(&Action::close), Does(&Action::garbage), Does(&Action::halfAnswer),
       Does(&Action::stall), Answer(200), Answer(400, "bad thing"), Answer(400, "bad thing"),
       Answer(400, status, "Content-Type: application/x-protobuf\r\n"), Answer(401), Answer(200)});
  auto clock = std::make_shared<FakeClock>(15);
  o.headers = {"X-Api-Key: s3cret"};
  o.timeout = milliseconds(2000);  // the stall
  auto exporter = StartWith(clock);
  ASSERT_TRUE(receiver.WaitForRequests(15));
  ASSERT_TRUE(Eventually([&] { return Attempts(*exporter) == 15; }));

  const COtlpExporter::Stats stats = exporter->GetStats();
  EXPECT_EQ(stats.retried, 9u);
  EXPECT_EQ(stats.failed, 4u);
  EXPECT_EQ(stats.ok, 2u);
  // Waits: the period; back-off doubling from 1 s (3/4 with this draw) up to
  // the period, or Retry-After's 7 s; the period after a success or a drop.
  EXPECT_EQ(clock->Waits(),
            (std::vector<long long>{60000, 750, 7000, 3000, 6000, 12000, 24000, 45000, 45000, 45000,
                                    60000, 60000, 60000, 60000, 60000}));
  // The last push carries the attempts before it.
  const TextNode last = DecodeRequest(receiver.Requests().back().Plain());
  EXPECT_EQ(FindPoint(last, "zrperf.otlp.pushes", "retried", "outcome")->Count("as_int"), 9u);
  EXPECT_EQ(FindPoint(last, "zrperf.otlp.pushes", "failed", "outcome")->Count("as_int"), 4u);

  // Records: the outage's first failure, one a minute later, each 400 reason once, the 401.
  std::vector<std::string> failures;
  for (const zrperf_test::Record& r : sink->Records()) {
    EXPECT_EQ(r.message.find("s3cret"), std::string::npos) << r.message;
    if (r.level == -1) failures.push_back(r.message);
  }
  const char* said[] = {"HTTP 503", "6 more failures", "HTTP 400: bad thing", "HTTP 400: other",
                        "HTTP 401"};
  ASSERT_EQ(failures.size(), std::size(said));
  for (std::size_t i = 0; i < failures.size(); ++i)
    EXPECT_NE(failures[i].find(said[i]), std::string::npos) << failures[i];
}

TEST_F(OtlpExporter, ReportsSixtyFourDistinctRefusalsOnceEachAndFurtherOnesAtTheMinutesRate) {
  zrperf_test::ScopedSink sink;
  std::vector<Action> script;
  for (int i = 0; i < 66; ++i) {  // the last repeats the first
    script.push_back(Answer(400, "reason " + std::to_string(i < 65 ? i : 0)));
  }
  receiver.Script(script);
  o.period = milliseconds(100);  // 66 attempts within 7 s of the fake clock
  auto exporter = StartWith(std::make_shared<FakeClock>(66));
  ASSERT_TRUE(receiver.WaitForRequests(66));
  ASSERT_TRUE(Eventually([&] { return exporter->GetStats().failed >= 66; }));
  exporter.reset();
  // Reasons 0 to 63 once each; the 65th is not remembered, so its repeat is not either.
  std::vector<int> reported, want(64);
  for (const zrperf_test::Record& r : sink->Records()) {
    const std::size_t at = r.message.find("HTTP 400: reason ");
    if (r.level == -1 && at != std::string::npos)
      reported.push_back(std::stoi(r.message.substr(at + 17)));
  }
  std::iota(want.begin(), want.end(), 0);
  EXPECT_EQ(reported, want);
}

TEST_F(OtlpExporter, RetryScheduleAndRetryAfterForms) {
  using zrotlp::RetryDelay;
  const milliseconds second(1000), minute(60000);
  EXPECT_EQ(RetryDelay(1, std::nullopt, second, minute, 0.0), milliseconds(500));
  EXPECT_EQ(RetryDelay(3, std::nullopt, second, minute, 0.999), milliseconds(3998));
  EXPECT_EQ(RetryDelay(1000, std::nullopt, second, minute, 0.0), milliseconds(30000));
  EXPECT_EQ(RetryDelay(1, std::chrono::seconds(0), second, minute, 0.0), milliseconds(500));
  EXPECT_EQ(RetryDelay(1, std::chrono::seconds(90), second, minute, 0.0), milliseconds(90000));
  EXPECT_EQ(RetryDelay(1, std::chrono::seconds(999999), second, minute, 0.0),
            std::chrono::hours(1));  // Retry-After is honoured up to an hour

  using zrotlp::ParseRetryAfter;
  const std::time_t now = 784111777;  // Sun, 06 Nov 1994 08:49:37 GMT
  EXPECT_EQ(ParseRetryAfter(" 120 ", now), std::chrono::seconds(120));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:51:37 GMT", now), std::chrono::seconds(120));
  EXPECT_EQ(ParseRetryAfter("Sunday, 06-Nov-94 08:50:37 GMT", now), std::chrono::seconds(60));
  EXPECT_EQ(ParseRetryAfter("Sun, 06 Nov 1994 08:00:00 GMT", now), std::chrono::seconds(0));
  EXPECT_EQ(ParseRetryAfter("soon", now), std::nullopt);
  EXPECT_EQ(ParseRetryAfter("-5", now), std::nullopt);
}

TEST_F(OtlpExporter, LosesNoSampleAcrossAnOutageAndHoldsOneRequestWhileItLasts) {
  ZRPERF_REQUIRE_PROTOC();
  const int port = receiver.Port();
  auto clock = std::make_shared<FakeClock>(-1);
  for (int c = 0; c < 50; ++c) counters->GetCounter("c" + std::to_string(c));
  auto exporter = StartWith(clock);
  ASSERT_TRUE(receiver.WaitForRequests(3));

  receiver.Close();  // absent: connections refused
  ASSERT_TRUE(Eventually([&] { return exporter->GetStats().retried >= 1; }));
  const std::uint64_t okBefore = exporter->GetStats().ok;
  constexpr int kThreads = 4, kSamples = 20000;
  zrperf_test::RunTogether(kThreads, [&](int t) {
    for (int i = 0; i < kSamples; ++i) {
      counters->GetCounter("c" + std::to_string((i + t) % 50))->AddSample(CTimeInterval(i % 977));
      counters->GetMediaSpeedCounter("tape")->AddTransfer(512, CTimeInterval(3));
    }
  });
  ASSERT_TRUE(Eventually([&] { return exporter->GetStats().retried >= 100; }));
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  const std::size_t heldAt100 = mallinfo2().uordblks;
  ASSERT_TRUE(Eventually([&] { return exporter->GetStats().retried >= 1000; }));
  const std::size_t heldAt1000 = mallinfo2().uordblks;
  EXPECT_LT(heldAt1000, heldAt100 + 256 * 1024) << "memory grows while the receiver is down";
#endif
  EXPECT_EQ(exporter->GetStats().ok, okBefore);

  receiver.Listen(port);
  const std::size_t seen = receiver.Requests().size();
  ASSERT_TRUE(receiver.WaitForRequests(seen + 1));
  clock->Allow(0);
  exporter.reset();
  const TextNode last = DecodeRequest(receiver.Requests().back().Plain());
  unsigned long long samples = 0;
  for (int c = 0; c < 50; ++c) {
    const TextNode* p = FindPoint(last, "zrperf.elapsed", "c" + std::to_string(c));
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->Count("count"),
              counters->GetCounter("c" + std::to_string(c))->GetSnapshot().GetCount());
    samples += p->Count("count");
  }
  EXPECT_EQ(samples, static_cast<unsigned long long>(kThreads) * kSamples);
  EXPECT_EQ(FindPoint(last, "zrperf.transfers", "tape")->Count("as_int"),
            static_cast<unsigned long long>(kThreads) * kSamples);
}

TEST_F(OtlpExporter, AcceptedDeltaPointsAddUpToEverySampleAcrossFailuresWhileThreadsRecord) {
  ZRPERF_REQUIRE_PROTOC();
  const Action close = Does(&Action::close), half = Does(&Action::halfAnswer),
               stall = Does(&Action::stall), ok = Answer(200);
  const std::vector<Action> script = {Answer(503), ok,          Answer(429), close, ok,
                                      stall,       Answer(400), ok,          half,  Answer(503),
                                      ok,          close,       Answer(502), ok,    Answer(400)};
  receiver.Script(script);
  auto clock = std::make_shared<FakeClock>(-1);  // pushes back to back
  // In every request from the first; names equal up to a NUL are points of their own.
  const std::string c1z("c1\0z", 4), tape2("tape\0b", 6);
  for (const std::string& name : {std::string("c0"), std::string("c1"), c1z})
    counters->GetCounter(name);
  for (const std::string& name : {std::string("tape"), tape2}) counters->GetMediaSpeedCounter(name);
  o.temporality = COtlpExporter::Options::Temporality::kDelta;
  o.maxBuckets = 2;                // the smallest budget: c1 spans 1 s, so it goes to scale -5
  o.timeout = milliseconds(2000);  // the stall
  auto exporter = StartWith(clock);
  ASSERT_TRUE(exporter);
  // Recording runs through every scripted answer, and a few pushes past them.
  zrperf_test::RunTogether(4, [&](int t) {
    const std::string name = t == 3 ? c1z : "c" + std::to_string(t % 2);
    for (long long i = 0; i < 2000 || receiver.Count() < script.size() + 3; ++i) {
      const long long units = t % 2 == 0 ? i % 977 : (i % 2 == 0 ? 20'000'000 + i : i % 5);
      counters->GetCounter(name)->AddSample(CTimeInterval(units));
      counters->GetMediaSpeedCounter(t == 3 ? tape2 : "tape")->AddTransfer(512, CTimeInterval(3));
    }
  });
  clock->Allow(0);  // no push falls due any more; this flush's is the last until Stop()
  ASSERT_TRUE(exporter->Flush(std::chrono::seconds(30)));

  // What the receiver answered 200 to, in order, is all that counts.
  const std::vector<zrotlp_test::Request> requests = receiver.Requests();
  const COtlpExporter::Stats stats = exporter->GetStats();
  std::vector<TextNode> accepted;
  for (std::size_t k = 0; k < requests.size(); ++k) {
    const Action& a = k < script.size() ? script[k] : Action();
    if (a.status == 200) accepted.push_back(DecodeRequest(requests[k].Plain()));
  }
  ASSERT_EQ(accepted.size(), stats.ok);
  // Each figure summed over consecutive windows: the counters' totals, and the
  // attempts before the last accepted push.
  const CTimeCounterSnapshot c0 = counters->GetCounter("c0")->GetSnapshot();
  const CTimeCounterSnapshot c1 = counters->GetCounter("c1")->GetSnapshot();
  const CTimeCounterSnapshot c1z1 = counters->GetCounter(c1z)->GetSnapshot();
  const CMediaSpeedCounterSnapshot tape = counters->GetMediaSpeedCounter("tape")->GetSnapshot();
  const CMediaSpeedCounterSnapshot tapeb = counters->GetMediaSpeedCounter(tape2)->GetSnapshot();
  using Strings = std::vector<std::string>;
  const struct {
    const char *metric, *value, *key, *field;
    unsigned long long total;
  } figures[] = {
      {"zrperf.elapsed", "c0", "counter", "count", c0.GetCount()},
      {"zrperf.elapsed", "c1", "counter", "count", c1.GetCount()},
      {"zrperf.elapsed", "c1", "counter", "bucket_counts", c1.GetCount() - c1.GetZeroCount()},
      {"zrperf.elapsed", "c1%00z", "counter", "count", c1z1.GetCount()},
      {"zrperf.transferred", "tape", "counter", "as_int", tape.GetBytes()},
      {"zrperf.transferred", "tape%00b", "counter", "as_int", tapeb.GetBytes()},
      {"zrperf.otlp.pushes", "ok", "outcome", "as_int", stats.ok - 1},
      {"zrperf.otlp.pushes", "retried", "outcome", "as_int", stats.retried},
      {"zrperf.otlp.pushes", "failed", "outcome", "as_int", stats.failed}};
  for (const auto& f : figures) {
    const std::string at = std::string(f.metric) + " " + f.value + " " + f.field;
    unsigned long long sum = 0;
    std::string end;
    for (const TextNode& request : accepted) {
      const TextNode* p = FindPoint(request, f.metric, f.value, f.key);
      ASSERT_NE(p, nullptr) << at;
      const TextNode* in = std::string(f.field) == "bucket_counts" ? p->Child("positive") : p;
      for (const std::string& c : in != nullptr ? in->Values(f.field) : Strings()) {
        sum += std::stoull(c);
      }
      if (!end.empty()) {
        EXPECT_EQ(p->Value("start_time_unix_nano"), end) << at;
      }
      end = p->Value("time_unix_nano");
    }
    EXPECT_EQ(sum, f.total) << at;
    const TextNode* m = zrotlp_test::FindMetric(accepted.back(), f.metric);
    const TextNode* data = m->Child("sum") ? m->Child("sum") : m->Child("exponential_histogram");
    EXPECT_EQ(data->Value("aggregation_temporality"), "AGGREGATION_TEMPORALITY_DELTA") << at;
  }
  EXPECT_EQ(stats.failed, 2u);

  // After a Reset(): the new counters' samples alone, in the last push.
  counters->Reset();
  for (int i = 0; i < 3; ++i) counters->GetCounter("c0")->AddSample(CTimeInterval(10));
  exporter.reset();
  const TextNode last = DecodeRequest(receiver.Requests().back().Plain());
  EXPECT_EQ(FindPoint(last, "zrperf.elapsed", "c0")->Count("count"), 3u);
  EXPECT_EQ(FindPoint(last, "zrperf.elapsed", "c1")->Count("count"), 0u);
  EXPECT_EQ(FindPoint(last, "zrperf.transferred", "tape")->Count("as_int"), 0u);
}

TEST_F(OtlpExporter, StopAndFlushWaitAtMostTheTimeoutWhateverTheReceiverAndForkedChildrenDo) {
  const Action stall = Does(&Action::stall);
  receiver.Script({stall, Answer(400)});
  o.timeout = milliseconds(1000);
  o.period = std::chrono::hours(1);
  o.initialBackoff = std::chrono::hours(1);  // only a flush cuts the wait after the stall short
  auto exporter = COtlpExporter::Start(o, counters);
  ASSERT_TRUE(exporter);
  EXPECT_FALSE(exporter->Flush(milliseconds(50)));  // stalled: the wait ends first
  // Children forked meanwhile neither flush, join nor push (a push would take the 400).
  for (int round = 0; round < 20; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      const bool flushed = exporter->Flush(std::chrono::seconds(1));
      exporter.reset();
      _exit(flushed ? 1 : 0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  }
  // During the back-off after the stall: pushed at once, refused with 400.
  EXPECT_FALSE(exporter->Flush(std::chrono::seconds(30)));
  EXPECT_TRUE(exporter->Flush(std::chrono::seconds(30)));
  const COtlpExporter::Stats stats = exporter->GetStats();
  EXPECT_EQ(stats.retried, 1u);
  EXPECT_EQ(stats.failed, 1u);
  EXPECT_EQ(stats.ok, 1u);

  // Stop while the receiver never answers: one last attempt, cut at the timeout.
  receiver.Script({stall, stall});
  counters->GetCounter("late")->AddSample(CTimeInterval(1));
  const std::size_t before = receiver.Requests().size();
  const auto start = std::chrono::steady_clock::now();
  exporter->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
  EXPECT_EQ(receiver.Requests().size(), before + 1);
  EXPECT_FALSE(exporter->Flush(std::chrono::seconds(1)));
  exporter->Stop();
}

// A child forked while another thread holds the instance id's lock starts an
// exporter with an id of its own (alarm() turns a hang into a failure).
TEST_F(OtlpExporter, ChildForkedWhileAnotherThreadHoldsTheInstanceIdStarts) {
#if defined(__SANITIZE_ADDRESS__)
  // As in PerfCntLogger_fork_test: GCC 12's AddressSanitizer allocator is not
  // fork-safe while other threads allocate; the other builds run this test.
  GTEST_SKIP() << "the AddressSanitizer runtime of this compiler is not fork-safe with threads";
#endif
  if (zrperf_test::UnderUserModeEmulator())
    GTEST_SKIP() << "qemu-user cannot fork a multi-threaded guest";
  const std::string parentId = zrotlp::InstanceId();
  std::atomic<bool> reading{true};
  std::thread reader([&] {
    while (reading.load(std::memory_order_relaxed)) zrotlp::InstanceId();
  });
  for (int round = 0; round < 100; ++round) {
    const pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
      alarm(60);  // a child that waits for the lock dies of SIGALRM
#if defined(__SANITIZE_THREAD__)
      // ThreadSanitizer cannot start a thread in the child of a multi-threaded
      // process (the child's new thread ids collide with the parent's); there the
      // child only takes the id's lock, which is what could hang.
      const bool started = true;
#else
      const bool started = COtlpExporter::Start(o, counters) != nullptr;
#endif
      const std::string id = zrotlp::InstanceId();
      _exit(started && id.size() == 36 && id != parentId ? 0 : 1);  // no destructor: no push
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0)
        << "round " << round << ": " << status;
  }
  reading = false;
  reader.join();
}

}  // namespace
