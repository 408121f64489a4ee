#include "transport/proxy_url.h"

#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "foundation/settings/config_mgr.h"

namespace qxagent::proxy {

void PrintTo(const ProxyUrlParts& parts, std::ostream* out) {
  *out << "{scheme '" << parts.scheme << "', user '" << parts.user << "', password '" << parts.password
       << "', host '" << parts.host << "', port '" << parts.port << "'}";
}

namespace {

using namespace std::string_literals;

const ProxyUrlParts kRefused{};

TEST(ParseProxyUrlTest, SplitsUsableUrlsAndRefusesTheRestWhole) {
  struct Case {
    const char* name;
    std::string url;
    ProxyUrlParts expected;
  };
  const std::string longest_name(255, 'h');
  const std::vector<Case> cases = {
      {"host and port without a scheme",
       "proxy.example.com:3128",
       {"http", "", "", "proxy.example.com", "3128"}},
      {"every part, trailing slash",
       "https://user:pass@192.168.1.10:8443/",
       {"https", "user", "pass", "192.168.1.10", "8443"}},
      {"port ends at the first slash", "http://proxy:8080/a/b:9", {"http", "", "", "proxy", "8080"}},
      {"no port", "http://proxy.example.com", {"http", "", "", "proxy.example.com", "80"}},
      {"no port, trailing slash", "http://proxy.example.com/", {"http", "", "", "proxy.example.com", "80"}},
      {"no port whatever the scheme", "https://proxy", {"https", "", "", "proxy", "80"}},
      {"a colon that ends the URL", "http://proxy:", {"http", "", "", "proxy", "80"}},
      {"user name without a password", "http://someone@proxy:8080", {"http", "", "", "proxy", "8080"}},
      {"password holding colons",
       "http://user:pa:ss:@proxy:3128",
       {"http", "user", "pa:ss:", "proxy", "3128"}},
      {"empty password", "http://user:@proxy:3128", {"http", "user", "", "proxy", "3128"}},
      {"user and password percent-decoded as curl does",
       "http://us%40er:p%3Ass%2f%2F@proxy:1",
       {"http", "us@er", "p:ss//", "proxy", "1"}},
      {"a percent sign without two hex digits stays, and so does a plus",
       "http://u%4:p%zz+%@proxy:1",
       {"http", "u%4", "p%zz+%", "proxy", "1"}},
      {"escapes of the host stay", "http://user:pw@pro%78y:1", kRefused},
      {"at sign in the password: the last one ends the credentials",
       "http://user:p@ss@127.0.0.1:3128",
       {"http", "user", "p@ss", "127.0.0.1", "3128"}},
      {"an at sign after the authority is no credential",
       "http://proxy:8080/a@b",
       {"http", "", "", "proxy", "8080"}},
      {"an escaped NUL in the password", "http://user:p%00ss@proxy:8080", kRefused},
      {"highest port", "proxy:65535", {"http", "", "", "proxy", "65535"}},
      {"port as written", "proxy:0080", {"http", "", "", "proxy", "0080"}},
      {"host of 255 characters", longest_name + ":1", {"http", "", "", longest_name, "1"}},
      {"empty URL", "", kRefused},
      {"port 0", "http://proxy:0", kRefused},
      {"port 65536", "http://proxy:65536", kRefused},
      {"port beyond unsigned long", "http://proxy:99999999999999999999999", kRefused},
      {"letter after the port", "http://proxy:80a", kRefused},
      {"minus sign", "http://proxy:-1", kRefused},
      {"empty port before a slash", "http://proxy:/", kRefused},
      {"underscore in the host", "http://proxy_host:8080", kRefused},
      {"host beginning with a dash", "http://-proxy:8080", kRefused},
      {"host of 256 characters", std::string(256, 'h') + ":1", kRefused},
      // std::regex would recurse once per character and overflow the stack.
      {"host of 100000 characters", "http://" + std::string(100000, 'h') + ":8080", kRefused},
      {"bracketed IPv6 address", "http://[::1]:8080", {"http", "", "", "::1", "8080"}},
      {"bracketed IPv6 address with credentials, no port and a path",
       "user:pw@[2001:db8::5]/x",
       {"http", "user", "pw", "2001:db8::5", "80"}},
      {"bracketed IPv6 address and a colon that ends the URL",
       "http://[::1]:",
       {"http", "", "", "::1", "80"}},
      {"bracketed IPv4 address", "http://[127.0.0.1]:8080", kRefused},
      {"bracketed IPv6 address without its closing bracket", "http://[::1:8080", kRefused},
      {"bracketed IPv6 address followed by a letter", "http://[::1]x:8080", kRefused},
      {"bracketed IPv6 address and a bad port", "http://[::1]:65536", kRefused},
      {"empty brackets", "http://[]:8080", kRefused},
      {"unbracketed IPv6 address", "http://::1:8080", kRefused},
      {"line feed in the host", "http://proxy\nevil:8080", kRefused},
      {"NUL in the host", "http://1.2.3.4\0x:8080"s, kRefused},
      {"nothing after the at sign", "http://user:secret@", kRefused},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseProxyUrl(c.url), c.expected);
    // Every refusal says why, in words that never quote the URL (and with it a password).
    std::string problem = "left over";
    EXPECT_EQ(ParseProxyUrl(c.url, problem), c.expected);
    EXPECT_EQ(problem.empty(), !(c.expected == kRefused)) << problem;
    if (!c.url.empty()) {
      EXPECT_EQ(problem.find(c.url), std::string::npos) << problem;
    }
  }
}

TEST(ParseUsableProxyUrlTest, TakesOnlyHttpProxiesAndNamesTheSchemeItRefuses) {
  struct Case {
    const char* name;
    std::string url;
    ProxyUrlParts expected;
    // A part of the reason; empty for a usable URL.
    std::string problem;
  };
  const std::vector<Case> cases = {
      {"http", "http://user:pw@proxy:3128", {"http", "user", "pw", "proxy", "3128"}, ""},
      {"http in capitals", "HTTP://proxy:3128", {"HTTP", "", "", "proxy", "3128"}, ""},
      {"no scheme counts as http", "proxy:3128", {"http", "", "", "proxy", "3128"}, ""},
      {"an IPv6 proxy", "http://[::1]:3128", {"http", "", "", "::1", "3128"}, ""},
      {"socks5", "socks5://proxy:1080", kRefused, "its scheme \"socks5\" is not supported"},
      {"socks5h", "socks5h://user:pw@proxy:1080", kRefused, "its scheme \"socks5h\" is not supported"},
      {"https: the agent speaks no TLS to its proxy", "https://proxy:3128", kRefused,
       "its scheme \"https\" is not supported"},
      {"an unusable URL keeps its own reason", "socks5://proxy:0", kRefused, "its port is not a number"},
      // What comes before "://" may be a password written without a scheme: it is never quoted.
      {"text that is no scheme", "user:secret://@proxy:1", kRefused, "is no scheme name"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::string problem = "left over";
    EXPECT_EQ(ParseUsableProxyUrl(c.url, problem), c.expected);
    if (c.problem.empty()) {
      EXPECT_EQ(problem, "");
    } else {
      EXPECT_NE(problem.find(c.problem), std::string::npos) << problem;
      EXPECT_EQ(problem.find("secret"), std::string::npos) << problem;
    }
  }
}

TEST(ReadSettingValueTest, GivesTextsTheDefaultForMissingValuesAndEmptyForOthers) {
  const std::shared_ptr<ConfigMgr> config = MakeConfigMgr("", R"({
    "proxy": {"url": 3128, "use_proxy": "Yes", "empty": "", "nothing": null, "object": {"a": "b"},
              "flag": true},
    "top": "level"})");
  struct Case {
    const char* key;
    std::string expected;
  };
  const std::vector<Case> cases = {
      {"proxy\\use_proxy", "Yes"},
      {"top", "level"},
      {"proxy\\empty", ""},
      {"proxy\\url", ""},
      {"proxy\\object", ""},
      {"proxy\\flag", ""},
      {"proxy", ""},
      {"proxy\\missing", "default"},
      {"missing\\url", "default"},
      {"proxy\\nothing", "default"},
      {"", "default"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.key);
    EXPECT_EQ(ReadSettingValue(*config, c.key, "default"), c.expected);
  }
}

}  // namespace
}  // namespace qxagent::proxy
