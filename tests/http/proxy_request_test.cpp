// Requests through real proxies: the order in which a request chooses its proxy (its own
// values, a script, the system settings), plain and CONNECT requests through squid, SOCKS5
// through dante and microsocks (with a password), and proxy scripts from files and from nginx,
// friendly and hostile. Each proxy's own log proves which way a request went.
#include "http/http_request.h"
#include "http/proxy/system_proxy_settings.h"
#include "platform/operation_queue.h"
#include "support/nginx_server.h"
#include "support/socks_server.h"
#include "support/squid_server.h"
#include "support/temp_dir.h"
#include "support/wait.h"

#include <QTcpServer>

#include <gtest/gtest.h>

#include <map>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace http {
namespace {

using testsupport::NginxServer;
using testsupport::SocksServer;
using testsupport::SquidServer;
using Env = std::map<std::string, std::string>;

// Sets environment variables for one test (and clears the proxy ones it does not set); the
// settings are read again on the next request and restored afterwards.
class ProxyEnvironment {
 public:
  explicit ProxyEnvironment(const Env& values) {
    for (const char* name : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy",
                             "ALL_PROXY", "no_proxy", "NO_PROXY"}) {
      qunsetenv(name);
    }
    for (const auto& [name, value] : values) qputenv(name.c_str(), QByteArray::fromStdString(value));
    proxy::SystemProxySettings::forgetCurrent();
  }
  ~ProxyEnvironment() {
    for (const char* name : {"http_proxy", "https_proxy", "all_proxy", "no_proxy"}) qunsetenv(name);
    proxy::SystemProxySettings::forgetCurrent();
  }
};

struct Peers {
  testsupport::TempDir site;
  std::unique_ptr<NginxServer> http;
  std::unique_ptr<NginxServer> https;
  std::unique_ptr<SquidServer> squid;
  std::unique_ptr<SocksServer> dante;
  std::unique_ptr<SocksServer> microsocks;
  testsupport::TempDir config;  // an empty XDG_CONFIG_HOME: no desktop settings
};
Peers* peers = nullptr;

class ProxyRequestTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (!NginxServer::isInstalled() || !SquidServer::isInstalled() ||
        !SocksServer::isInstalled(SocksServer::Kind::Dante) ||
        !SocksServer::isInstalled(SocksServer::Kind::Microsocks)) {
      return;
    }
    peers = new Peers;
    qputenv("XDG_CONFIG_HOME", QByteArray::fromStdString(peers->config.path().string()));
    testsupport::writeFile(peers->site / "index.txt", "hello through anything\n");
    NginxServer::Options site;
    site.root = peers->site.path();
    site.extraServerConfig = "types { application/x-ns-proxy-autoconfig pac; }";
    peers->http = std::make_unique<NginxServer>(site);
    site.tls = true;
    site.certificateName = "127.0.0.1";
    site.certificateAltNames = "IP:127.0.0.1,DNS:localhost";
    peers->https = std::make_unique<NginxServer>(site);
    peers->squid = std::make_unique<SquidServer>();
    peers->dante = std::make_unique<SocksServer>(SocksServer::Options{});
    SocksServer::Options microsocks;
    microsocks.kind = SocksServer::Kind::Microsocks;
    microsocks.user = "alice";
    microsocks.password = "wonderland";
    peers->microsocks = std::make_unique<SocksServer>(microsocks);
  }
  static void TearDownTestSuite() {
    delete peers;
    peers = nullptr;
  }
  void SetUp() override {
    if (!peers) GTEST_SKIP() << "nginx, squid, dante or microsocks is not installed";
    ASSERT_TRUE(peers->http->isRunning()) << peers->http->errorText().toStdString();
    ASSERT_TRUE(peers->https->isRunning()) << peers->https->errorText().toStdString();
    ASSERT_TRUE(peers->squid->isRunning()) << peers->squid->errorText().toStdString();
    ASSERT_TRUE(peers->dante->isRunning()) << peers->dante->errorText().toStdString();
    ASSERT_TRUE(peers->microsocks->isRunning()) << peers->microsocks->errorText().toStdString();
  }

  static std::string squidPort() { return std::to_string(peers->squid->port()); }
  static QUrl index(const char* host = "127.0.0.1", bool tls = false) {
    const NginxServer& server = tls ? *peers->https : *peers->http;
    return QUrl(QStringLiteral("%1://%2:%3/index.txt")
                    .arg(tls ? "https" : "http", host)
                    .arg(server.port()));
  }
  // Runs a request for `url` synchronously after `configure` and returns it.
  static std::shared_ptr<HTTPRequest> fetch(const QUrl& url,
                                            const std::function<void(HTTPRequest&)>& configure = {}) {
    auto request = HTTPRequest::requestWithURL(url);
    request->setValidatesSecureCertificate(false);
    request->setShouldAttemptPersistentConnection(false);
    request->setTimeOutSeconds(10);
    if (configure) configure(*request);
    request->startSynchronous();
    return request;
  }
  static bool squidSaw(const std::string& what) { return peers->squid->waitForLogLine(what); }
  static bool squidNeverSaw(const std::string& what) {
    testsupport::serveFor(std::chrono::milliseconds(300));
    for (const auto& line : peers->squid->accessLog()) {
      if (line.find(what) != std::string::npos) return false;
    }
    return true;
  }
  static void expectBody(const std::shared_ptr<HTTPRequest>& request) {
    ASSERT_FALSE(request->error()) << request->error()->localizedDescription().toStdString();
    EXPECT_EQ(request->responseStatusCode(), 200);
    EXPECT_EQ(request->responseString(), "hello through anything\n");
  }
  static std::string writeScript(const std::string& name, const std::string& text) {
    testsupport::writeFile(peers->site / name, text);
    return (peers->site / name).string();
  }
};

TEST_F(ProxyRequestTest, ApplicationValuesComeFirstAndIncompleteOnesNeverAskTheSystem) {
  // The system names squid; a request with values of its own must not ask it.
  ProxyEnvironment env(Env{{"http_proxy", "127.0.0.1:" + squidPort()}});
  struct Case {
    const char* name;
    const char* path;
    std::function<void(HTTPRequest&)> configure;
    bool throughSquid;
  };
  const int port = peers->squid->port();
  const Case cases[] = {
      {"host without port", "/index.txt?host-only", [](HTTPRequest& r) { r.setProxyHost("127.0.0.1"); }, false},
      {"port without host", "/index.txt?port-only", [port](HTTPRequest& r) { r.setProxyPort(port); }, false},
      {"ftp script URL", "/index.txt?ftp-script",
       [](HTTPRequest& r) { r.setPACurl(QUrl("ftp://127.0.0.1/proxy.pac")); }, false},
      {"host and port", "/index.txt?own-values",
       [port](HTTPRequest& r) { r.setProxyHost("127.0.0.1"); r.setProxyPort(port); }, true},
      {"the system's", "/index.txt?system", nullptr, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QUrl url = index();
    url.setPath(QStringLiteral("/index.txt"));
    url.setQuery(QString::fromLatin1(c.path).section('?', 1));
    expectBody(fetch(url, c.configure));
    const std::string logged = "GET " + url.toString().toStdString();
    if (c.throughSquid) EXPECT_TRUE(squidSaw(logged));
    else EXPECT_TRUE(squidNeverSaw(logged));
  }
}

TEST_F(ProxyRequestTest, TheEnvironmentAndItsExclusionsChooseTheWay) {
  struct Case {
    std::map<std::string, std::string> env;
    const char* query;
    bool throughSquid;
  };
  const std::string squid = "http://127.0.0.1:" + squidPort();
  const Case cases[] = {
      {{{"http_proxy", squid}}, "env-lower", true},
      {{{"HTTP_PROXY", squid}}, "env-upper-ignored", false},  // may come from a request header
      {{{"all_proxy", squid}}, "env-all", true},
      {{{"http_proxy", squid}, {"no_proxy", "localhost,127.0.0.1"}}, "no-proxy-ip", false},
      {{{"http_proxy", squid}, {"NO_PROXY", "*"}}, "no-proxy-star", false},
      {{{"http_proxy", squid}, {"no_proxy", "127.0.0.0/8"}}, "no-proxy-cidr", false},
      {{{"http_proxy", squid}, {"no_proxy", "127.0.0.1:1"}}, "no-proxy-other-port", true},
      {{{"https_proxy", squid}}, "https-only", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    ProxyEnvironment env(c.env);
    QUrl url = index();
    url.setQuery(QString::fromLatin1(c.query));
    expectBody(fetch(url));
    const std::string logged = "GET " + url.toString().toStdString();
    if (c.throughSquid) EXPECT_TRUE(squidSaw(logged));
    else EXPECT_TRUE(squidNeverSaw(logged));
  }
}

TEST_F(ProxyRequestTest, AnUnreadableSystemProxyFailsTheRequest) {
  ProxyEnvironment env(Env{{"http_proxy", "http://127.0.0.1:99999"}});
  auto request = fetch(index());
  ASSERT_TRUE(request->error());
  EXPECT_EQ(request->error()->code(), 6);
  EXPECT_EQ(request->error()->localizedDescription(),
            "Unable to obtain information on proxy servers needed for request");
}

TEST_F(ProxyRequestTest, HttpsGoesThroughTheHttpProxyInATunnel) {
  ProxyEnvironment env(Env{{"https_proxy", "127.0.0.1:" + squidPort()}});
  auto request = fetch(index("127.0.0.1", true));
  expectBody(request);
  EXPECT_EQ(request->proxyType(), "HTTP");
  EXPECT_TRUE(squidSaw("CONNECT 127.0.0.1:" + std::to_string(peers->https->port())));
}

TEST_F(ProxyRequestTest, SocksCarriesBothSchemesAndAsksForAPassword) {
  struct Case {
    bool tls;
    SocksServer* server;
    const char* credentials;  // user:password in the settings URL
    bool succeeds;
  };
  const Case cases[] = {
      {false, peers->dante.get(), "", true},
      {true, peers->dante.get(), "", true},
      {false, peers->microsocks.get(), "alice:wonderland@", true},
      {true, peers->microsocks.get(), "alice:wonderland@", true},
      {false, peers->microsocks.get(), "alice:wrong@", false},
      {false, peers->microsocks.get(), "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.tls << " " << c.server->port() << " " << c.credentials);
    const std::string proxyURL = std::string("socks5://") + c.credentials + "127.0.0.1:" +
                                 std::to_string(c.server->port());
    ProxyEnvironment env(Env{{"all_proxy", proxyURL}});
    auto request = fetch(index("127.0.0.1", c.tls));
    EXPECT_EQ(request->proxyType(), "SOCKS");
    if (!c.succeeds) {
      ASSERT_TRUE(request->error());
      EXPECT_EQ(request->error()->code(), 1);
      continue;
    }
    expectBody(request);
    const int target = c.tls ? peers->https->port() : peers->http->port();
    const std::string logged = c.server == peers->dante.get()
                                   ? "127.0.0.1." + std::to_string(target)
                                   : "127.0.0.1:" + std::to_string(target);
    EXPECT_TRUE(c.server->waitForLog(logged)) << c.server->log();
  }
  // A request's own SOCKS proxy takes its credentials from the proxy user name and password.
  auto own = fetch(index(), [](HTTPRequest& r) {
    r.setProxyHost("127.0.0.1");
    r.setProxyPort(peers->microsocks->port());
    r.setProxyType("SOCKS");
    r.setProxyUsername("alice");
    r.setProxyPassword("wonderland");
  });
  expectBody(own);
}

TEST_F(ProxyRequestTest, ProxyScriptsFromFilesChooseByHostAndFailSafe) {
  const std::string squid = "127.0.0.1:" + squidPort();
  const std::string byHost = writeScript(
      "by-host.pac", "function FindProxyForURL(url, host) {\n"
                     "  if (dnsDomainIs(host, 'localhost')) return 'PROXY " + squid + "; DIRECT';\n"
                     "  return 'DIRECT';\n}\n");
  // ISO Latin-1 bytes (not UTF-8) in a comment and in a string the script compares.
  const std::string latin1 = writeScript(
      "latin1.pac", "// caf\xe9 proxy\nfunction FindProxyForURL(url, host) {\n"
                    "  return 'caf\xe9'.length === 4 ? 'PROXY " + squid + "' : 'DIRECT';\n}\n");
  const std::string throws = writeScript(
      "throws.pac", "function FindProxyForURL(url, host) { throw new Error('no proxy'); }");
  const std::string loops = writeScript(
      "loops.pac", "function FindProxyForURL(url, host) { while (true) {} }");
  struct Case {
    std::string script;
    const char* host;
    const char* query;
    bool throughSquid;
  };
  const Case cases[] = {
      {byHost, "localhost", "pac-named-host", true},
      {byHost, "127.0.0.1", "pac-other-host", false},
      {latin1, "127.0.0.1", "pac-latin1", true},
      {throws, "127.0.0.1", "pac-throws", false},
      {loops, "127.0.0.1", "pac-loops", false},
      {(peers->site / "missing.pac").string(), "127.0.0.1", "pac-missing", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    QUrl url = index(c.host);
    url.setQuery(QString::fromLatin1(c.query));
    auto request = fetch(url, [&c](HTTPRequest& r) {
      r.setPACurl(QUrl::fromLocalFile(QString::fromStdString(c.script)));
      r.setTimeOutSeconds(2);  // bounds the looping script too
    });
    expectBody(request);
    const std::string logged = "GET " + url.toString().toStdString();
    if (c.throughSquid) EXPECT_TRUE(squidSaw(logged));
    else EXPECT_TRUE(squidNeverSaw(logged));
  }
}

TEST_F(ProxyRequestTest, AScriptFileThatStallsIsGivenUpAfterTheTimeOut) {
  // A pipe with a writer that never writes: reading it would wait for ever.
  const std::string fifo = (peers->config / "stalled.pac").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const int writer = ::open(fifo.c_str(), O_RDWR | O_NONBLOCK);
  ASSERT_GE(writer, 0);
  QUrl url = index();
  url.setQuery("pac-stalled");
  auto request = fetch(url, [&fifo](HTTPRequest& r) {
    r.setPACurl(QUrl::fromLocalFile(QString::fromStdString(fifo)));
    r.setTimeOutSeconds(1);
  });
  ::close(writer);
  expectBody(request);
  EXPECT_TRUE(squidNeverSaw("GET " + url.toString().toStdString()));
}

TEST_F(ProxyRequestTest, ScriptsFromTheWebAndTheSharedQueuesWidth) {
  writeScript("web.pac", "function FindProxyForURL(url, host) { return 'PROXY 127.0.0.1:" +
                             squidPort() + "'; }");
  const int width = HTTPRequest::sharedQueue()->maxConcurrentOperationCount();
  struct Case {
    QUrl script;
    const char* query;
    bool synchronous;
    bool throughSquid;
  };
  const QUrl served = peers->http->url("/web.pac");
  const QUrl unreachable("http://127.0.0.1:1/web.pac");
  const Case cases[] = {
      {served, "web-pac-sync", true, true},
      {served, "web-pac-async", false, true},
      {unreachable, "web-pac-fails-sync", true, false},
      {unreachable, "web-pac-fails-async", false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    QUrl url = index();
    url.setQuery(QString::fromLatin1(c.query));
    auto request = HTTPRequest::requestWithURL(url);
    request->setShouldAttemptPersistentConnection(false);
    request->setPACurl(c.script);
    if (c.synchronous) {
      request->startSynchronous();
    } else {
      request->startAsynchronous();
      ASSERT_TRUE(testsupport::waitUntil([&] { return request->isFinished(); }));
    }
    expectBody(request);
    const std::string logged = "GET " + url.toString().toStdString();
    if (c.throughSquid) EXPECT_TRUE(squidSaw(logged));
    else EXPECT_TRUE(squidNeverSaw(logged));
    EXPECT_EQ(HTTPRequest::sharedQueue()->maxConcurrentOperationCount(), width);
  }

  // Cancelled while its script downloads from a server that never answers: the width widened
  // for the script request is given back too.
  QTcpServer silent;
  ASSERT_TRUE(silent.listen(QHostAddress::LocalHost, 0));
  auto request = HTTPRequest::requestWithURL(index());
  request->setPACurl(QUrl(QStringLiteral("http://127.0.0.1:%1/never.pac").arg(silent.serverPort())));
  request->startAsynchronous();
  ASSERT_TRUE(testsupport::waitUntil(
      [&] { return HTTPRequest::sharedQueue()->maxConcurrentOperationCount() == width + 1; }));
  request->cancel();
  ASSERT_TRUE(testsupport::waitUntil([&] { return request->isFinished(); }));
  ASSERT_TRUE(request->error());
  EXPECT_EQ(request->error()->code(), 4);
  EXPECT_EQ(HTTPRequest::sharedQueue()->maxConcurrentOperationCount(), width);
}

TEST_F(ProxyRequestTest, CredentialsInASettingsUrlBecomeTheProxyCredentials) {
  ProxyEnvironment env(Env{{"http_proxy", "http://bob:s%40cret@127.0.0.1:" + squidPort()}});
  auto request = fetch(index());
  expectBody(request);
  EXPECT_EQ(request->proxyUsername(), "bob");
  EXPECT_EQ(request->proxyPassword(), "s@cret");
  // A request's own credentials are kept.
  auto own = fetch(index(), [](HTTPRequest& r) { r.setProxyUsername("carol"); });
  EXPECT_EQ(own->proxyUsername(), "carol");
}

}  // namespace
}  // namespace http
