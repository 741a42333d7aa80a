// The system proxy settings: the environment's variables and no_proxy rules, GNOME's settings
// written by gsettings (dconf, private D-Bus session, throw-away config folder), KDE's
// kioslaverc, the order of the three sources, and proxy URLs as the settings write them.
#include "http/proxy/system_proxy_settings.h"
#include "support/temp_dir.h"

#include <QProcess>
#include <QStandardPaths>

#include <gtest/gtest.h>

namespace http::proxy {
namespace {

// What proxiesForURL gave, as one line: "DIRECT", "HTTP h:p", "SOCKS h:p user", "SCRIPT url",
// or "FAIL" when no list could be given.
QString describe(const std::optional<QList<ProxyEntry>>& list) {
  if (!list) return QStringLiteral("FAIL");
  QStringList parts;
  for (const ProxyEntry& e : *list) {
    if (e.type == kProxyTypeNone) parts << QStringLiteral("DIRECT");
    else if (e.type == kProxyTypeAutoConfigurationURL) parts << "SCRIPT " + e.scriptURL.toString();
    else parts << QStringLiteral("%1 %2:%3%4").arg(e.type, e.host).arg(e.port).arg(
                      e.user.isEmpty() ? QString() : " " + e.user + ":" + e.password);
  }
  return parts.join(QStringLiteral("; "));
}

SystemProxySources environmentOnly(const std::map<QString, QString>& vars) {
  SystemProxySources sources;
  for (const auto& [name, value] : vars) sources.environment.insert(name, value);
  return sources;
}

TEST(ProxySettings, TheEnvironmentNamesProxiesPerScheme) {
  struct Case {
    std::map<QString, QString> env;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {{}, "http://a.test/", "DIRECT"},
      {{{"http_proxy", "p.test:3128"}}, "http://a.test/", "HTTP p.test:3128"},
      {{{"http_proxy", "p.test:3128"}}, "https://a.test/", "DIRECT"},
      {{{"HTTP_PROXY", "p.test:3128"}}, "http://a.test/", "DIRECT"},  // upper case is not read
      {{{"HTTPS_PROXY", "http://s.test:8080"}}, "https://a.test/", "HTTP s.test:8080"},
      {{{"https_proxy", "s.test:1"}, {"HTTPS_PROXY", "S.test:2"}}, "https://a.test/", "HTTP s.test:1"},
      {{{"all_proxy", "socks5h://k.test"}}, "https://a.test/", "SOCKS k.test:1080"},
      {{{"ALL_PROXY", "socks://k.test:9"}, {"http_proxy", "p.test:3"}}, "http://a.test/", "HTTP p.test:3"},
      {{{"ALL_PROXY", "socks://k.test:9"}, {"http_proxy", "p.test:3"}}, "https://a.test/", "SOCKS k.test:9"},
      {{{"http_proxy", "http://u%3Ax:p%40ss@p.test:3128/"}}, "http://a.test/", "HTTP p.test:3128 u:x:p@ss"},
      {{{"http_proxy", "p.test"}}, "http://a.test/", "HTTP p.test:1080"},
      {{{"http_proxy", "http://p.test:0"}}, "http://a.test/", "FAIL"},
      {{{"http_proxy", "ftp://p.test:21"}}, "http://a.test/", "FAIL"},
      {{{"http_proxy", "http://:80"}}, "http://a.test/", "FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    const auto settings = SystemProxySettings::read(environmentOnly(c.env));
    EXPECT_EQ(describe(settings.proxiesForURL(QUrl(c.url))), c.expected);
  }
}

TEST(ProxySettings, ExclusionListsFollowEachSourcesRules) {
  using D = HostExclusions::Dialect;
  struct Case {
    D dialect;
    const char* list;
    const char* url;
    bool excluded;
  };
  const Case cases[] = {
      {D::NoProxy, "*", "http://any.test/", true},
      {D::NoProxy, "example.test", "http://example.test/", true},
      {D::NoProxy, "example.test", "http://www.Example.test./", true},
      {D::NoProxy, "example.test", "http://badexample.test/", false},
      {D::NoProxy, ".example.test", "http://example.test/", true},
      {D::NoProxy, "*.example.test", "http://a.example.test/", true},
      {D::NoProxy, "a.test:8080", "http://a.test:8080/", true},
      {D::NoProxy, "a.test:8080", "http://a.test/", false},
      {D::NoProxy, "a.test:443", "https://a.test/", true},
      {D::NoProxy, "127.0.0.1", "http://127.0.0.1:99/", true},
      {D::NoProxy, "127.0.0.0/8", "http://127.4.5.6/", true},
      {D::NoProxy, "10.0.0.0/8", "http://127.4.5.6/", false},
      {D::NoProxy, "::1", "http://[::1]:8080/", true},
      {D::NoProxy, "[::1]:8080", "http://[::1]:8080/", true},
      {D::NoProxy, "localhost, , other.test", "http://other.test/", true},
      {D::NoProxy, "localhost other.test", "http://other.test/", true},
      {D::NoProxy, "", "http://a.test/", false},
      {D::GnomeIgnore, "*.intranet.test", "http://a.intranet.test/", true},
      {D::GnomeIgnore, "*.intranet.test", "http://intranet.test/", false},
      {D::GnomeIgnore, "local?ost", "http://localhost/", true},
      {D::GnomeIgnore, "127.0.0.0/8", "http://127.0.0.1/", true},
      {D::GnomeIgnore, "intranet.test", "http://a.intranet.test/", false},
      {D::KdeNoProxy, ".intranet.test,localhost", "http://a.intranet.test/", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.list << " " << c.url);
    const HostExclusions rules = c.dialect == D::GnomeIgnore
                                     ? HostExclusions(c.dialect, QString(c.list).split(','))
                                     : HostExclusions::fromList(c.dialect, c.list);
    EXPECT_EQ(rules.matches(QUrl(c.url)), c.excluded);
  }
  // no_proxy of the environment applies to its proxies only when it matches.
  const auto settings = SystemProxySettings::read(
      environmentOnly({{"http_proxy", "p.test:1"}, {"NO_PROXY", ".intranet.test"}}));
  EXPECT_EQ(describe(settings.proxiesForURL(QUrl("http://a.intranet.test/"))), "DIRECT");
  EXPECT_EQ(describe(settings.proxiesForURL(QUrl("http://internet.test/"))), "HTTP p.test:1");
}

TEST(ProxySettings, KdeSettingsAreReadFromKioslaverc) {
  testsupport::TempDir dir;
  struct Case {
    const char* file;
    const char* url;
    const char* expected;
  };
  const Case cases[] = {
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 13131\n"
       "httpsProxy=http://127.0.0.1:13132\nsocksProxy=socks://127.0.0.1 11080\n"
       "NoProxyFor=.intranet.test,localhost\n",
       "http://updates.test/", "HTTP 127.0.0.1:13131"},
      {"[Proxy Settings]\nProxyType=1\nhttpsProxy=http://127.0.0.1:13132\n", "https://u.test/",
       "HTTP 127.0.0.1:13132"},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 13131\nNoProxyFor=.intranet.test\n",
       "http://a.intranet.test/", "DIRECT"},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 13131\nNoProxyFor=.only.test\n"
       "ReversedException=true\n",
       "http://a.intranet.test/", "DIRECT"},
      {"[Proxy Settings]\nProxyType=1\nsocksProxy=socks://127.0.0.1 11080\n", "http://u.test/",
       "SOCKS 127.0.0.1:11080"},
      {"[Proxy Settings]\nProxyType=2\nProxy Config Script=http://127.0.0.1:18090/proxy.pac\n",
       "http://u.test/", "SCRIPT http://127.0.0.1:18090/proxy.pac"},
      {"[Proxy Settings]\nProxyType=3\n", "http://u.test/", "DIRECT"},
      {"[Proxy Settings]\nProxyType=4\nhttpProxy=MY_PROXY\n", "http://u.test/", "HTTP e.test:8"},
      {"[Proxy Settings]\nProxyType=0\nhttpProxy=http://127.0.0.1 13131\n", "http://u.test/", "DIRECT"},
      {"[Other]\nProxyType=1\nhttpProxy=http://127.0.0.1 13131\n", "http://u.test/", "DIRECT"},
      {"[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 notaport\n", "http://u.test/", "FAIL"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    testsupport::writeFile(dir / "kioslaverc", c.file);
    SystemProxySources sources = environmentOnly({{"MY_PROXY", "e.test:8"}});
    sources.kdeConfigPath = QString::fromStdString((dir / "kioslaverc").string());
    EXPECT_EQ(describe(SystemProxySettings::read(sources).proxiesForURL(QUrl(c.url))), c.expected);
  }
}

// Writes GNOME proxy settings with gsettings into `configHome` inside a private D-Bus session.
bool writeGnomeSettings(const testsupport::TempDir& home, const QStringList& commands) {
  QProcess shell;
  QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
  env.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
  env.insert("HOME", QString::fromStdString(home.path().string()));
  env.insert("XDG_RUNTIME_DIR", QString::fromStdString((home / "run").string()));
  env.insert("GSETTINGS_BACKEND", "dconf");
  std::filesystem::create_directories(home / "run");
  std::filesystem::permissions(home / "run", std::filesystem::perms::owner_all);
  shell.setProcessEnvironment(env);
  shell.start("dbus-run-session", {"--", "sh", "-ec", commands.join("; ")});
  return shell.waitForFinished(30000) && shell.exitCode() == 0;
}

TEST(ProxySettings, GnomeSettingsAreReadThroughGsettings) {
  const QString gsettings = QStandardPaths::findExecutable("gsettings");
  if (gsettings.isEmpty() || QStandardPaths::findExecutable("dbus-run-session").isEmpty()) {
    GTEST_SKIP() << "gsettings or dbus-run-session is not installed";
  }
  testsupport::TempDir home;
  const QString set = "gsettings set org.gnome.system.proxy";
  ASSERT_TRUE(writeGnomeSettings(
      home, {set + " mode manual", set + ".http host 127.0.0.1", set + ".http port 13128",
             set + ".http use-authentication true", set + ".http authentication-user alice",
             set + ".http authentication-password \"it's me\"", set + ".socks host 127.0.0.1",
             set + ".socks port 11080",
             set + " ignore-hosts \"['localhost', '127.0.0.0/8', '*.intranet.test']\""}));
  SystemProxySources sources;
  sources.environment.insert("XDG_CONFIG_HOME", QString::fromStdString((home / "config").string()));
  sources.environment.insert("HOME", QString::fromStdString(home.path().string()));
  sources.environment.insert("GSETTINGS_BACKEND", "dconf");
  sources.gsettingsProgram = gsettings;
  struct Case {
    const char* url;
    const char* expected;
  };
  const Case manual[] = {
      {"http://updates.test/", "HTTP 127.0.0.1:13128 alice:it's me"},
      {"https://updates.test/", "SOCKS 127.0.0.1:11080"},
      {"http://a.intranet.test/", "DIRECT"},
      {"http://127.0.0.1:99/", "DIRECT"},
  };
  auto settings = SystemProxySettings::read(sources);
  EXPECT_EQ(settings.sourceName(), "GNOME");
  for (const Case& c : manual) {
    SCOPED_TRACE(c.url);
    EXPECT_EQ(describe(settings.proxiesForURL(QUrl(c.url))), c.expected);
  }

  // The environment comes first.
  SystemProxySources withEnvironment = sources;
  withEnvironment.environment.insert("http_proxy", "e.test:1");
  EXPECT_EQ(describe(SystemProxySettings::read(withEnvironment).proxiesForURL(QUrl("http://u.test/"))),
            "HTTP e.test:1");

  ASSERT_TRUE(writeGnomeSettings(home, {set + " mode auto",
                                        set + " autoconfig-url 'http://127.0.0.1:18090/proxy.pac'"}));
  EXPECT_EQ(describe(SystemProxySettings::read(sources).proxiesForURL(QUrl("http://u.test/"))),
            "SCRIPT http://127.0.0.1:18090/proxy.pac");

  // "none" leaves the choice to KDE.
  ASSERT_TRUE(writeGnomeSettings(home, {set + " mode none"}));
  testsupport::writeFile(home / "kioslaverc",
                         "[Proxy Settings]\nProxyType=1\nhttpProxy=http://127.0.0.1 13131\n");
  sources.kdeConfigPath = QString::fromStdString((home / "kioslaverc").string());
  settings = SystemProxySettings::read(sources);
  EXPECT_EQ(settings.sourceName(), "KDE");
  EXPECT_EQ(describe(settings.proxiesForURL(QUrl("http://u.test/"))), "HTTP 127.0.0.1:13131");
}

}  // namespace
}  // namespace http::proxy
