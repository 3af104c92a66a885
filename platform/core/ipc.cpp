// The command channel: pages POST messages to trellis://localhost/ipc. Who sent a message
// is decided from the Origin header that the engine sets for the sending document, never
// from anything in the message.
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <webkit2/webkit2.h>

#include <deque>

#include "internal.h"
#include "trellis/app.h"

namespace trellis {

namespace {

constexpr std::size_t kMaxMessageBytes = 64 * 1024 * 1024;
constexpr std::size_t kMaxHeldDropped = 256;

// Messages without the key get no answer; their requests are held so the engine does
// not see them finished. Bounded so a page cannot make the shell grow without end.
std::deque<WebKitURISchemeRequest*> g_dropped;

// Takes over one reference of the request.
void hold_dropped(WebKitURISchemeRequest* request) {
  g_dropped.push_back(request);
  if (g_dropped.size() > kMaxHeldDropped) {
    g_object_unref(g_dropped.front());
    g_dropped.pop_front();
  }
}

void finish(WebKitURISchemeRequest* request, int status, const std::string& body, const std::string& origin) {
  GInputStream* stream = g_memory_input_stream_new_from_data(g_memdup2(body.data(), body.size()),
                                                             static_cast<gssize>(body.size()), g_free);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, static_cast<gint64>(body.size()));
  webkit_uri_scheme_response_set_status(response, static_cast<guint>(status), nullptr);
  webkit_uri_scheme_response_set_content_type(response, status == 200 ? "application/json" : "text/plain");
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin.empty() ? "*" : origin.c_str());
  soup_message_headers_append(headers, "Access-Control-Allow-Methods", "POST, OPTIONS");
  soup_message_headers_append(headers, "Access-Control-Allow-Headers", "Content-Type");
  soup_message_headers_append(headers, "Cache-Control", "no-store");
  // Cross-origin-isolated pages may call too.
  soup_message_headers_append(headers, "Cross-Origin-Resource-Policy", "cross-origin");
  webkit_uri_scheme_response_set_http_headers(response, headers);  // takes the headers
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
}

std::string read_body(WebKitURISchemeRequest* request) {
  GInputStream* in = webkit_uri_scheme_request_get_http_body(request);
  std::string body;
  if (!in) return body;
  char buf[16384];
  while (body.size() < kMaxMessageBytes) {
    gssize n = g_input_stream_read(in, buf, sizeof buf, nullptr, nullptr);
    if (n <= 0) break;
    body.append(buf, static_cast<std::size_t>(n));
  }
  g_object_unref(in);
  return body;
}

void on_request(WebKitURISchemeRequest* request, gpointer data) {
  auto* app = static_cast<App*>(data);
  std::string path = webkit_uri_scheme_request_get_path(request) ? webkit_uri_scheme_request_get_path(request) : "";
  const char* method = webkit_uri_scheme_request_get_http_method(request);
  SoupMessageHeaders* headers = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin_header = headers ? soup_message_headers_get_one(headers, "Origin") : nullptr;
  std::string origin_text = origin_header ? origin_header : "";

  if (method && g_strcmp0(method, "OPTIONS") == 0) {
    finish(request, 204, "", origin_text);
    return;
  }
  if (path != "/ipc" || !method || g_strcmp0(method, "POST") != 0) {
    GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
    webkit_uri_scheme_request_finish_error(request, error);
    g_error_free(error);
    return;
  }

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

  std::string body = read_body(request);
  g_object_ref(request);
  bool accepted = app->handle_message(body, origin, [request, origin_text](bool ok, std::string text) {
    // Answers may come from workers; the engine wants them on the loop.
    run_on_main([request, ok, text = std::move(text), origin_text] {
      finish(request, ok ? 200 : 400, text, origin_text);
      g_object_unref(request);
    });
  });
  if (!accepted) hold_dropped(request);
}

}  // namespace

void ipc_install(App& app) {
  WebKitWebContext* context = webkit_web_context_get_default();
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
