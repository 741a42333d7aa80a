// Proxy scripts: every standard helper with a few inputs, answers read into proxy lists, and
// hostile scripts (throwing, looping, recursing, allocating, reaching for files or the network)
// that must end in an error while the engine stays usable.
#include "http/proxy/pac_evaluator.h"
#include "http/proxy/proxy_list.h"

#include <QDateTime>

#include <gtest/gtest.h>

namespace http::proxy {
namespace {

using namespace std::chrono_literals;

// Names the tests know; nothing reaches a real resolver.
PacEvaluator::Options testOptions() {
  PacEvaluator::Options options;
  options.resolver = [](const QString& host) -> std::optional<QString> {
    if (host == QLatin1String("localhost")) return QStringLiteral("127.0.0.1");
    if (host == QLatin1String("mirror.example.test")) return QStringLiteral("192.0.2.77");
    if (host == QLatin1String("10.1.2.3")) return host;
    return std::nullopt;
  };
  options.myIpAddress = QStringLiteral("192.0.2.10");
  options.timeLimit = 1500ms;
  return options;
}

QString evaluateExpression(const QString& expression) {
  const QString script =
      QStringLiteral("function FindProxyForURL(url, host) { return String(%1); }").arg(expression);
  QString error;
  const auto answer = PacEvaluator::findProxyForURL(
      script, QUrl("http://www.example.test/a/b?c=d"), testOptions(), &error);
  return answer ? *answer : QStringLiteral("error: ") + error;
}

TEST(PacHelpers, EachHelperAnswersLikeTheOriginalDefinitions) {
  const QString today = QLocale::c().toString(QDate::currentDate(), "MMM").toUpper();
  const int hour = QTime::currentTime().hour();
  const QString weekday = QLocale::c().toString(QDate::currentDate(), "ddd").toUpper();
  struct Case {
    QString expression;
    const char* expected;
  };
  const Case cases[] = {
      {"isPlainHostName('updates')", "true"},
      {"isPlainHostName('www.example.test')", "false"},
      {"dnsDomainIs('www.Example.test', '.example.test')", "true"},
      {"dnsDomainIs('example.test', '.example.test')", "false"},
      {"localHostOrDomainIs('www', 'www.corp.test')", "true"},
      {"localHostOrDomainIs('www.corp.test', 'www.corp.test')", "true"},
      {"localHostOrDomainIs('www.other.test', 'www.corp.test')", "false"},
      {"isResolvable('localhost')", "true"},
      {"isResolvable('nowhere.test')", "false"},
      {"dnsResolve('mirror.example.test')", "192.0.2.77"},
      {"dnsResolve('nowhere.test')", "null"},
      {"myIpAddress()", "192.0.2.10"},
      {"isInNet('192.168.4.20', '192.168.0.0', '255.255.0.0')", "true"},
      {"isInNet('192.169.4.20', '192.168.0.0', '255.255.0.0')", "false"},
      {"isInNet('mirror.example.test', '192.0.2.0', '255.255.255.0')", "true"},
      {"isInNet('nowhere.test', '0.0.0.0', '0.0.0.0')", "false"},
      {"isInNet('300.1.1.1', '0.0.0.0', '0.0.0.0')", "false"},
      {"dnsDomainLevels('www')", "0"},
      {"dnsDomainLevels('a.b.c.test')", "3"},
      {"shExpMatch('http://x.downloads.test/f.zip', 'http://*.downloads.test/*')", "true"},
      {"shExpMatch('a.b', 'a?b')", "true"},
      {"shExpMatch('axxb', 'a?b')", "false"},
      {"shExpMatch('a+b(c)', 'a+b(*)')", "true"},
      {"weekdayRange('SUN', 'SAT')", "true"},
      {"weekdayRange('" + weekday + "')", "true"},
      {"weekdayRange('XYZ')", "false"},
      {"dateRange('" + today + "')", "true"},
      {"dateRange(1, 31)", "true"},
      {"dateRange(1995)", "false"},
      {"dateRange('JAN', 'DEC')", "true"},
      {"dateRange(1, 'JAN', 1990, 31, 'DEC', 2999)", "true"},
      {"dateRange(1, 'JAN', 1990, 31, 'DEC', 1991)", "false"},
      {QStringLiteral("timeRange(%1)").arg(hour), "true"},
      {QStringLiteral("timeRange(%1)").arg((hour + 12) % 24), "false"},
      {"timeRange(0, 0, 0, 23, 59, 60)", "true"},
      {"timeRange(0, 24, 'GMT')", "true"},
      {"convert_addr('1.2.3.4')", "16909060"},
      {"(alert('hello from a test'), 'ok')", "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.expression.toStdString());
    EXPECT_EQ(evaluateExpression(c.expression), QString::fromLatin1(c.expected));
  }
}

TEST(PacHelpers, TheScriptSeesTheUrlWithoutCredentialsAndTheHost) {
  const QString script =
      "function FindProxyForURL(url, host) { return url + ' ' + host; }";
  const auto answer = PacEvaluator::findProxyForURL(
      script, QUrl("http://user:secret@Cdn.Example.test:8080/f.zip"), testOptions());
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, "http://cdn.example.test:8080/f.zip cdn.example.test");
}

TEST(PacScripts, HostileScriptsEndInAnErrorAndLeaveTheEngineUsable) {
  struct Case {
    const char* name;
    const char* script;
  };
  const Case cases[] = {
      {"syntax error", "function FindProxyForURL(url, host) { return 'DIRECT' "},
      {"no function", "var x = 1;"},
      {"throws", "function FindProxyForURL(url, host) { throw new Error('no'); }"},
      {"throws while loading", "throw 'broken';"},
      {"loops forever", "function FindProxyForURL(url, host) { for (;;) {} }"},
      {"loops while loading", "while (true) {}"},
      {"recurses", "function f(n) { return f(n + 1) + 1; }\n"
                   "function FindProxyForURL(url, host) { return f(0); }"},
      {"allocates", "function FindProxyForURL(url, host) {\n"
                    "  var keep = []; for (;;) keep.push(new Array(100000).join('x') + keep.length);\n"
                    "}"},
      {"answers a number", "function FindProxyForURL(url, host) { return 42; }"},
      {"reads a file", "function FindProxyForURL(url, host) {\n"
                       "  var r = new XMLHttpRequest(); r.open('GET', 'file:///etc/passwd', false);\n"
                       "  r.send(); return r.responseText; }"},
      {"imports", "function FindProxyForURL(url, host) { return require('fs').readFileSync('/etc/passwd'); }"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    QString error;
    const auto answer =
        PacEvaluator::findProxyForURL(QString::fromLatin1(c.script), QUrl("http://a.test/"),
                                      testOptions(), &error);
    EXPECT_FALSE(answer) << answer->toStdString();
    EXPECT_FALSE(error.isEmpty());
    // The next script evaluates normally.
    EXPECT_EQ(evaluateExpression("'DIRECT'"), "DIRECT");
  }
}

TEST(PacAnswers, AnswersAreReadIntoOrderedLists) {
  struct Case {
    const char* answer;
    QList<ProxyEntry> expected;
  };
  const ProxyEntry direct = ProxyEntry::direct();
  auto entry = [](const QString& type, const char* host, int port) {
    return ProxyEntry{type, QString::fromLatin1(host), port, {}, {}, {}};
  };
  const Case cases[] = {
      {"DIRECT", {direct}},
      {"PROXY 127.0.0.1:13128; SOCKS 127.0.0.1:11080; DIRECT",
       {entry(kProxyTypeHTTP, "127.0.0.1", 13128), entry(kProxyTypeSOCKS, "127.0.0.1", 11080),
        direct}},
      {"  proxy  cache.test:3128 ;socks5 s.test", {entry(kProxyTypeHTTP, "cache.test", 3128),
                                                   entry(kProxyTypeSOCKS, "s.test", 1080)}},
      {"HTTP h.test; HTTPS t.test:8443; SOCKS4 [::1]:1081",
       {entry(kProxyTypeHTTP, "h.test", 80), entry(kProxyTypeHTTPS, "t.test", 8443),
        entry(kProxyTypeSOCKS, "::1", 1081)}},
      {"PROXY; FTP x:1; PROXY h:0; PROXY h:70000; PROXY h:x", {}},
      {"", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer);
    EXPECT_EQ(parsePACResult(QString::fromLatin1(c.answer)), c.expected);
  }
  // HTTPS proxies cannot be used by the transport: the next entry is taken.
  EXPECT_EQ(firstUsableEntry(parsePACResult("HTTPS t.test:8443; PROXY p.test:3128")).host,
            "p.test");
  EXPECT_EQ(firstUsableEntry(parsePACResult("HTTPS t.test:8443")).type, kProxyTypeNone);
}

}  // namespace
}  // namespace http::proxy
