/*
 * Checks what Url::parse accepts, how it splits and normalises a URL, and which ports and origin
 * follow from the result. Accepted inputs sit mostly in tables and are compared field by field;
 * refused inputs must give no URL and also set an error message. The normalised text ties the
 * tests together: parsing it again has to give the same fields, so code may pass on the text in
 * place of the parsed URL. The tests share no state, so rows can be added or reordered freely.
 */
#include <gtest/gtest.h>

#include "trellis/url.h"

namespace {

using trellis::Url;

TEST(Url, ParsesAndNormalises) {
  // One row per input, with the value expected in each field. The rows with a host cover default
  // ports, IPv6, escapes and dot segments; the rows without one cover opaque and file URLs.
  const struct {
    const char* text;
    const char* scheme;
    bool has_host;
    // Lower-cased and without the brackets of an IPv6 address: "[::1]" is stored as "::1", and the
    // brackets come back in the text and the origin.
    const char* host;
    // A port is dropped only when it is the default of its own scheme: 443 goes for https, while
    // 80 stays for https and goes for http.
    int port;  // -1: none kept
    const char* path;
    const char* query;     // nullptr: none
    const char* fragment;  // nullptr: none
    const char* normalised;
    // Scheme, host and any port kept, without a trailing slash. A URL with no host gives the
    // string "null".
    const char* origin;
  } cases[] = {
      {"HTTPS://Chat.Zephyn.App:443", "https", true, "chat.zephyn.app", -1, "/", nullptr, nullptr,
       "https://chat.zephyn.app/", "https://chat.zephyn.app"},
      {"http://example.com:80/a", "http", true, "example.com", -1, "/a", nullptr, nullptr, "http://example.com/a",
       "http://example.com"},
      {"https://example.com:80/", "https", true, "example.com", 80, "/", nullptr, nullptr, "https://example.com:80/",
       "https://example.com:80"},
      {"https://127.0.0.1:47443/", "https", true, "127.0.0.1", 47443, "/", nullptr, nullptr,
       "https://127.0.0.1:47443/", "https://127.0.0.1:47443"},
      {"wss://h.example:443/s", "wss", true, "h.example", -1, "/s", nullptr, nullptr, "wss://h.example/s",
       "wss://h.example"},
      {"https://[::1]:8443/x", "https", true, "::1", 8443, "/x", nullptr, nullptr, "https://[::1]:8443/x",
       "https://[::1]:8443"},
      {"https://h.example?x=1", "https", true, "h.example", -1, "/", "x=1", nullptr, "https://h.example/?x=1",
       "https://h.example"},
      {"https://h.example/p%20q?a=%2F#f", "https", true, "h.example", -1, "/p%20q", "a=%2F", "f",
       "https://h.example/p%20q?a=%2F#f", "https://h.example"},
      {"https://h.example/a/../b", "https", true, "h.example", -1, "/b", nullptr, nullptr, "https://h.example/b",
       "https://h.example"},
      {"https://h.example/#", "https", true, "h.example", -1, "/", nullptr, "", "https://h.example/#",
       "https://h.example"},
      {"trellis://localhost/ipc", "trellis", true, "localhost", -1, "/ipc", nullptr, nullptr,
       "trellis://localhost/ipc", "trellis://localhost"},
      // No host: opaque and local-file URLs have no origin.
      {"mailto:x@y.example", "mailto", false, "", -1, "x@y.example", nullptr, nullptr, "mailto:x@y.example", "null"},
      {"about:blank", "about", false, "", -1, "blank", nullptr, nullptr, "about:blank", "null"},
      {"data:text/plain,hi", "data", false, "", -1, "text/plain,hi", nullptr, nullptr, "data:text/plain,hi", "null"},
      {"tel:+123", "tel", false, "", -1, "+123", nullptr, nullptr, "tel:+123", "null"},
      {"file:///etc/passwd", "file", false, "", -1, "/etc/passwd", nullptr, nullptr, "file:///etc/passwd", "null"},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto url = Url::parse(c.text, &error);
    // ASSERT rather than EXPECT, because the lines below dereference the result.
    ASSERT_TRUE(url) << c.text << ": " << error;
    EXPECT_EQ(url->scheme, c.scheme) << c.text;
    EXPECT_EQ(url->has_host, c.has_host) << c.text;
    EXPECT_EQ(url->host, c.host) << c.text;
    EXPECT_EQ(url->port.value_or(-1), c.port) << c.text;
    EXPECT_EQ(url->path, c.path) << c.text;
    // The substitute text keeps a missing query distinct from an empty one, which value_or("")
    // would not.
    EXPECT_EQ(url->query.value_or("(none)"), c.query ? c.query : "(none)") << c.text;
    EXPECT_EQ(url->fragment.value_or("(none)"), c.fragment ? c.fragment : "(none)") << c.text;
    EXPECT_EQ(url->text, c.normalised) << c.text;
    EXPECT_EQ(url->origin(), c.origin) << c.text;
  }
}

// An explicit port wins, then the scheme's default, and -1 stands for a scheme without one. This
// is how a caller gets 443 back after normalisation has dropped it.
TEST(Url, EffectivePortFallsBackToTheSchemeDefault) {
  EXPECT_EQ(Url::parse("https://h.example/")->effective_port(), 443);
  EXPECT_EQ(Url::parse("http://h.example/")->effective_port(), 80);
  EXPECT_EQ(Url::parse("https://h.example:8443/")->effective_port(), 8443);
  EXPECT_EQ(Url::parse("trellis://localhost/")->effective_port(), -1);
  EXPECT_EQ(trellis::default_port("wss"), 443);
  // A scheme outside the known defaults gives -1, even a familiar one such as ftp.
  EXPECT_EQ(trellis::default_port("ftp"), -1);
}

// What stands before the "@" is user information, even when it looks like a host name, so the host
// is evil.example. The origin leaves the credentials out.
TEST(Url, CredentialsDoNotChangeTheHost) {
  const auto url = Url::parse("https://chat.zephyn.app@evil.example/");
  ASSERT_TRUE(url);
  EXPECT_EQ(url->host, "evil.example");
  EXPECT_EQ(url->origin(), "https://evil.example");
}

TEST(Url, RefusesWhatIsNotAnAbsoluteUrl) {
  // The first three have no scheme, and the next two have an empty host, which http and https do
  // not allow although file does. Port 99999 is above 65535. The last three put a space, an
  // encoded slash and an encoded NUL in the host.
  for (const char* bad : {"", "relative/path", "/abs/path", "http://", "https:///x", "https://h:99999/",
                          "https://a b/", "https://chat.example%2F.evil.example/", "https://h.example%00/"}) {
    std::string error;
    EXPECT_FALSE(Url::parse(bad, &error)) << '"' << bad << '"';
    EXPECT_FALSE(error.empty()) << '"' << bad << '"';
  }
}

// Parse, write out, parse again: the same URL, so what a check saw is what a launcher
// that parses the text gets. Includes the case a fuzzer found: a path that begins with
// "//" once the dot segments are gone would read back as a host.
TEST(Url, TextParsesBackToTheSameUrl) {
  // In the first row, removing ".." leaves the path "//evil.example/x". Written directly after
  // "mailto:" it would look like a host, so the text gets "/." in front. "x:/a//b" needs no such
  // guard, as its double slash is not at the start. Escapes of unreserved characters are decoded
  // (%41 becomes A), but %2F stays encoded, since decoding it would add a separator.
  const struct {
    const char* text;
    const char* written;  // nullptr: as given
  } cases[] = {
      {"mailto:/..//evil.example/x", "mailto:/.//evil.example/x"},
      {"mailto:/.//evil.example/x", nullptr},
      {"tel:/..//evil.example", "tel:/.//evil.example"},
      {"x:/a/..//b", "x:/.//b"},
      {"x:/a//b", nullptr},
      {"file:///etc/passwd", nullptr},
      {"file:////share/x", nullptr},
      {"foo://h", "foo://h/"},
      {"https://u:p@h.example/", nullptr},
      {"HTTPS://H.Example:443/A?B#C", "https://h.example/A?B#C"},
      {"https://[::1]:8443/a?b#c", nullptr},
      {"https://h.example/100%", nullptr},
      {"https://h.example/?q=100%&r=%41", "https://h.example/?q=100%&r=A"},
      {"https://h.example/a#50%", nullptr},
      {"https://h.example/%zz%41", "https://h.example/%zzA"},
      {"https://h.example/a%2Fb?c=%2F", nullptr},
      {"mailto:someone@example.org?subject=a%20b", nullptr},
      {"about:blank", nullptr},
      {"data:text/html,<p>%</p>", nullptr},
      {"blob:https://h.example/1f2e", nullptr},
      {"trellis://localhost/ipc", nullptr},
  };
  for (const auto& c : cases) {
    std::string error;
    const auto first = Url::parse(c.text, &error);
    ASSERT_TRUE(first) << c.text << ": " << error;
    EXPECT_EQ(first->text, c.written ? c.written : c.text);
    // Parses the written text, not the original input, which is the step a receiver of the text
    // would take.
    const auto again = Url::parse(first->text, &error);
    ASSERT_TRUE(again) << first->text << ": " << error;
    EXPECT_EQ(again->scheme, first->scheme) << c.text;
    EXPECT_EQ(again->has_host, first->has_host) << c.text;
    EXPECT_EQ(again->host, first->host) << c.text;
    EXPECT_EQ(again->port, first->port) << c.text;
    EXPECT_EQ(again->path, first->path) << c.text;
    // Compares the optionals themselves, so a query that turned from absent into empty would fail.
    EXPECT_EQ(again->query, first->query) << c.text;
    EXPECT_EQ(again->fragment, first->fragment) << c.text;
    // Writing is stable: normalising a second time changes nothing.
    EXPECT_EQ(again->text, first->text) << c.text;
  }
  // The loop shows only that both parses agree. This pins down what they agree on: no host, and a
  // path without the "/." that the text carries.
  const auto mail = Url::parse("mailto:/..//evil.example/x");
  ASSERT_TRUE(mail);
  EXPECT_FALSE(mail->has_host);
  EXPECT_EQ(mail->path, "//evil.example/x");
}

// A stray "%" is part of a path, a query or a fragment as written; in a host it is not.
TEST(Url, StrayPercentOutsideTheHost) {
  const auto path = Url::parse("https://h.example/100%");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->path, "/100%");
  // The stray "%" must not disturb the parts before it, so the host and the explicit port are
  // checked as well.
  const auto query = Url::parse("https://h.example:8443/search?q=100%");
  ASSERT_TRUE(query);
  EXPECT_EQ(query->host, "h.example");
  EXPECT_EQ(query->port, 8443);
  EXPECT_EQ(query->query, "q=100%");
  const auto fragment = Url::parse("https://h.example/#a%zz");
  ASSERT_TRUE(fragment);
  EXPECT_EQ(fragment->fragment, "a%zz");
  // Some rows have the stray "%" in the host or port. Others have it in the path, where it is
  // allowed, next to a host that is not, such as one with a second "@" or a ";". Tolerating the
  // "%" must not let those through.
  for (const char* bad : {"https://h%/", "https://h.example%/x", "https://h.example:44%3/", "https://a@b@c.example/%",
                          "https://x;y.example/%", "https://h%zz.example/"}) {
    // Declared inside the loop, so a message left by an earlier row cannot satisfy the check.
    std::string error;
    EXPECT_FALSE(Url::parse(bad, &error)) << '"' << bad << '"';
    EXPECT_FALSE(error.empty()) << '"' << bad << '"';
  }
}

// Text that parsers read differently is refused rather than passed on: control
// characters (browsers drop some, GUri encodes them), a backslash before "@" (a browser
// ends the host there).
TEST(Url, RefusesTextThatParsersReadDifferently) {
  for (const char* bad : {"https://h.example/\n", "https://h.example/a\tb", "https://h.example/\r", "\x01https://h/",
                          "https://h.example/\x7f", "mailto:a@b.example\n\nbody",
                          "https://evil.example\\@good.example/", "https://u\\x@good.example/"}) {
    std::string error;
    EXPECT_FALSE(Url::parse(bad, &error)) << '"' << bad << '"';
    EXPECT_FALSE(error.empty()) << '"' << bad << '"';
  }
}

}  // namespace
