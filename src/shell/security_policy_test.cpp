#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "build_info.hpp"
#include "shell/assets.hpp"
#include "shell/webview.hpp"

namespace quorvel::shell {
namespace {

std::vector<std::string> connect_sources(std::string_view policy) {
  const auto at = policy.find("connect-src ");
  std::vector<std::string> out;
  if (at == std::string_view::npos) return out;
  auto rest = policy.substr(at + 12);
  rest = rest.substr(0, rest.find(';'));
  for (std::size_t start = 0; start < rest.size();) {
    const auto end = std::min(rest.find(' ', start), rest.size());
    out.emplace_back(rest.substr(start, end - start));
    start = end + 1;
  }
  return out;
}

// A release's page may reach the program, its channel and the web app; only a development
// build's page reaches a server on this machine.
TEST(SecurityPolicy, OnlyADevelopmentBuildsPageReachesThisMachine) {
  struct Case {
    const char* channel;
    bool local;
  };
  for (const Case c : {Case{"stable", false}, Case{"beta", true}, Case{"staging", true}}) {
    SCOPED_TRACE(c.channel);
    const auto sources = connect_sources(content_security_policy(c.channel));
    std::vector<std::string> plain;
    for (const auto& s : sources)
      if (s.starts_with("http:") && s != "http://ipc.localhost") plain.push_back(s);
    const std::vector<std::string> local = {"http://localhost:*", "http://127.0.0.1:*"};
    EXPECT_EQ(plain, c.local ? local : std::vector<std::string>());
    EXPECT_NE(std::find(sources.begin(), sources.end(), "https://app.quorvel.com"), sources.end());
    EXPECT_TRUE(content_security_policy(c.channel).starts_with(
        "default-src 'self'; script-src 'self'; style-src 'self' 'unsafe-inline'; "));
  }
}

// The window's header and the page's own policy come from one source: they are the same text.
TEST(SecurityPolicy, ThePageCarriesThePolicyTheWindowSends) {
  const Asset* page = find_asset("/index.html");
  ASSERT_NE(page, nullptr);
  const std::string html(reinterpret_cast<const char*>(page->bytes.data()), page->bytes.size());
  const std::string meta = "<meta http-equiv=\"Content-Security-Policy\" content=\"" +
                           std::string(content_security_policy(build::kChannel)) + "\" />";
  EXPECT_NE(html.find(meta), std::string::npos) << html.substr(0, 600);
}

}  // namespace
}  // namespace quorvel::shell
