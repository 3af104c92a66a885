// The command channel: pages POST messages to trellis://localhost/ipc. Who sent a message
// is decided from the Origin header that the engine sets for the sending document, never
// from anything in the message.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <optional>
#include <string>

#include "internal.h"
#include "trellis/app.h"

namespace trellis {

namespace {

// Well above any command's needs; a body beyond it is refused unread.
constexpr std::size_t kMaxMessageBytes = 16 * 1024 * 1024;

// cors: the caller's origin may call, so its page may read the answer.
void finish(WebKitURISchemeRequest* request, int status, const std::string& body, const std::string& origin,
            bool cors) {
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, status == 200 ? "application/json" : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  if (cors) {
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
    soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
    soup_message_headers_append(headers, "Vary", "Origin");
  }
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Cross-origin-isolated pages may call too.
  soup_message_headers_append(headers, "Cross-Origin-Resource-Policy", "cross-origin");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

// Ends the request as a failed load: the page sees a network error, not an answer.
void fail(WebKitURISchemeRequest* request, GIOErrorEnum code, const char* text) {
  GError* error = g_error_new_literal(G_IO_ERROR, code, text);
  webkit_uri_scheme_request_finish_error(request, error);
  g_error_free(error);
}

// A message without the key: no answer of ours, the load just fails, and nothing of the
// message is kept.
void drop(WebKitURISchemeRequest* request) { fail(request, G_IO_ERROR_PERMISSION_DENIED, "dropped"); }

// The page API writes the key first. A body is held while the key may still come in its
// opening, and once it has; past the opening without it the rest is only looked through,
// so a message without the key is never held whole.
constexpr std::size_t kKeyWithin = 64 * 1024;

struct Body {
  enum Kind { Held, Keyless, KeyLate, TooLarge } kind = Held;
  std::string text;    // Held: the whole body
  bool keyed = false;  // the key is in the opening
};

Body read_body(WebKitURISchemeRequest* request, std::string_view key) {
  Body out;
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  if (!in) return out;
  std::size_t total = 0;
  bool& keyed = out.keyed;
  bool scanning = false;  // past the opening without the key
  bool seen = false;      // the key turned up while scanning
  std::string carry;      // scanning: the end of what was read, for a key split across reads
  const std::size_t overlap = key.empty() ? 0 : key.size() - 1;
  char buf[65536];
  for (;;) {
    const gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    const std::string_view chunk(buf, static_cast<std::size_t>(n));
    total += chunk.size();
    if (total > kMaxMessageBytes) {
      out.kind = Body::TooLarge;
      break;
    }
    if (!scanning) {
      const std::size_t from = out.text.size() > overlap ? out.text.size() - overlap : 0;
      out.text.append(chunk);
      if (!keyed) {
        const std::size_t at = out.text.find(key, from);
        keyed = at < kKeyWithin;
        // Enough read to know that the key does not begin within the opening.
        if (!keyed && out.text.size() >= kKeyWithin + overlap) {
          scanning = true;
          seen = at != std::string::npos;
          carry = out.text.substr(out.text.size() - overlap);
          std::string().swap(out.text);
        }
      }
    } else if (!seen) {
      carry.append(chunk);
      seen = carry.find(key) != std::string::npos;
      carry.erase(0, carry.size() - overlap);
    }
  }
  g_object_unref(in);
  if (out.kind == Body::Held && scanning) out.kind = seen ? Body::KeyLate : Body::Keyless;
  return out;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin_text = origin_header ? origin_header : "";

  CallOrigin origin;
  WebKitWebView* view = webkit_uri_scheme_request_get_web_view(request);
  origin.window_label = app->label_of(view);
  origin.webview_label = origin.window_label;
  // An origin has no path; the document is taken to be at its root.
  std::string page = origin_text.empty() || origin_text == "null" ? "" : origin_text + "/";
  if (auto url = Url::parse(page)) {
    origin.url = *url;
    origin.local = is_local_page(app->manifest().frontend, *url) || origin_text == kInternalOrigin;
  } else {
    origin.url.scheme = "null";
    origin.url.text = "null";
  }
  // Only the origins that may call are let read the answers; anyone else's own commands
  // are refused anyway, and their page sees a network failure.
  const bool cors = origin.local;

  if (method && g_strcmp0(method, "OPTIONS") == 0) {
    finish(request, 204, "", origin_text, cors);
    return;
  }
  if (path != "/ipc" || !method || g_strcmp0(method, "POST") != 0) {
    fail(request, G_IO_ERROR_NOT_FOUND, "not found");
    return;
  }

  Body body = read_body(request, app->command_key());
  switch (body.kind) {
    case Body::TooLarge:
      if (body.keyed) {
        finish(request, 400, "invalid message: longer than " + std::to_string(kMaxMessageBytes >> 20) + " MiB",
               origin_text, cors);
      } else {
        drop(request);
      }
      return;
    case Body::Keyless:
      drop(request);
      return;
    case Body::KeyLate:
      finish(request, 400, "invalid message: the key comes after the first " + std::to_string(kKeyWithin >> 10) + " KiB",
             origin_text, cors);
      return;
    case Body::Held:
      break;
  }
  g_object_ref(request);
  bool accepted = app->handle_message(body.text, origin, [request, origin_text, cors](bool ok, std::string text) {
    // Answers may come from workers; the engine wants them on the loop.
    run_on_main([request, ok, text = std::move(text), origin_text, cors] {
      finish(request, ok ? 200 : 400, text, origin_text, cors);
      g_object_unref(request);
    });
  });
  if (!accepted) {
    drop(request);
    g_object_unref(request);
  }
}

}  // namespace

void ipc_install(App& app) {
  WebKitWebContext* context = app.web_context();
  webkit_web_context_register_uri_scheme(context, std::string(kInternalScheme).c_str(), on_request, &app, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, std::string(kInternalScheme).c_str());
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, std::string(kInternalScheme).c_str());

  const AppManifest& m = app.manifest();
  if (!m.trusted_cert_pem.empty() && !m.trusted_cert_host.empty()) {
    GError* error = nullptr;
    GTlsCertificate* cert = g_tls_certificate_new_from_pem(m.trusted_cert_pem.c_str(), -1, &error);
    if (cert) {
      webkit_web_context_allow_tls_certificate_for_host(context, cert, m.trusted_cert_host.c_str());
      g_object_unref(cert);
    } else {
      g_error_free(error);
    }
  }
}

}  // namespace trellis
