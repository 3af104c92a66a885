#include "trellis/shell.h"

#include <glib.h>

#include "trellis/args.h"
#include "trellis/opener.h"
#include "trellis/url.h"

namespace trellis {
namespace {

bool ascii_starts_with_nocase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (g_ascii_tolower(text[i]) != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool ShellPlugin::allowed_target(std::string_view target) {
  // The text itself must begin with the scheme: the launcher gets it as written, and a
  // parser that forgives leading blanks must not decide for it.
  const bool web = ascii_starts_with_nocase(target, "http://") || ascii_starts_with_nocase(target, "https://");
  const bool mail = ascii_starts_with_nocase(target, "mailto:");
  const bool tel = ascii_starts_with_nocase(target, "tel:");
  if (!web && !mail && !tel) return false;
  for (char c : target)
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) return false;
  auto url = Url::parse(target);
  if (!url || opener::asks_to_attach_files(*url)) return false;
  if (web) return url->has_host && !url->host.empty();
  return target.size() > (mail ? 7u : 4u);
}

bool ShellPlugin::handle(App& app, std::string_view command, const Invoke& call) {
  (void)app;
  if (command != "open") return false;
  std::string path;
  if (auto failed = args::read_string(call, "path", &path)) {
    call.reject(*failed);
    return true;
  }
  // `with` would name the program to run: a page must not choose what gets executed.
  if (!allowed_target(path)) {
    call.reject("Not allowed to open path " + path);
    return true;
  }
  if (auto failed = opener::open(Url::parse(path)->text))
    call.reject(*failed);
  else
    call.resolve("null");
  return true;
}

}  // namespace trellis
