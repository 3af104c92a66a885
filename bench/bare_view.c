/* The yardstick: one GtkWindow with one WebKitWebView on the default web context, loading
 * one address, and nothing else. What the shell costs is measured against this.
 *
 *   bare-view URL [CERT.pem]
 *
 * CERT.pem is trusted for the address's host alone (the bench's local https stand-in).
 * The page reaches native code through the engine's own script message with reply:
 *   window.webkit.messageHandlers.bare.postMessage("ping")  answers a JSON text
 *   ... postMessage("hide") / postMessage("show")           hides / shows the window
 * and, for the floor of a custom-scheme fetch, through a scheme handler that answers at
 * once without reading the request:
 *   fetch("bare://localhost/ping", {method: "POST", ...})  answers the same JSON text
 */
#include <gtk/gtk.h>
#include <libsoup/soup.h>
#include <stdio.h>
#include <string.h>
#include <webkit2/webkit2.h>

#define TITLE "Bare view"

/* As long as the client's get_versions answer, so both replies carry the same bytes. */
static const char kPingAnswer[] =
    "{\"node\":\"\",\"chrome\":\"webview\",\"electron\":\"trellis\",\"desktop\":\"1.6.0-zephyn.4\","
    "\"trellis\":\"1.0.0\"}";

static gboolean on_message(WebKitUserContentManager* manager, JSCValue* value, WebKitScriptMessageReply* reply,
                           gpointer window) {
  (void)manager;
  char* text = jsc_value_is_string(value) ? jsc_value_to_string(value) : g_strdup("");
  JSCContext* context = jsc_value_get_context(value);
  JSCValue* answer;
  if (strcmp(text, "hide") == 0) {
    gtk_widget_hide(GTK_WIDGET(window));
    answer = jsc_value_new_null(context);
  } else if (strcmp(text, "show") == 0) {
    gtk_widget_show(GTK_WIDGET(window));
    answer = jsc_value_new_null(context);
  } else {
    answer = jsc_value_new_string(context, kPingAnswer);
  }
  webkit_script_message_reply_return_value(reply, answer);
  g_object_unref(answer);
  g_free(text);
  return TRUE;
}

/* What any scheme handler must send for a cross-origin-isolated https page to read the
 * answer: the status, the type, the CORS grant for the caller, the resource policy. */
static void on_scheme_request(WebKitURISchemeRequest* request, gpointer data) {
  (void)data;
  SoupMessageHeaders* in = webkit_uri_scheme_request_get_http_headers(request);
  const char* origin = in ? soup_message_headers_get_one(in, "Origin") : NULL;
  GInputStream* body = g_memory_input_stream_new_from_data(kPingAnswer, sizeof kPingAnswer - 1, NULL);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(body, sizeof kPingAnswer - 1);
  webkit_uri_scheme_response_set_content_type(response, "application/json");
  SoupMessageHeaders* out = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(out, "Access-Control-Allow-Origin", origin ? origin : "*");
  soup_message_headers_append(out, "Cross-Origin-Resource-Policy", "cross-origin");
  webkit_uri_scheme_response_set_http_headers(response, out); /* takes the headers */
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(body);
}

static void trust_certificate(WebKitWebContext* context, const char* url, const char* cert_path) {
  GError* error = NULL;
  GTlsCertificate* cert = g_tls_certificate_new_from_file(cert_path, &error);
  GUri* uri = g_uri_parse(url, G_URI_FLAGS_NONE, NULL);
  if (!cert) {
    fprintf(stderr, "bare-view: %s\n", error->message);
    g_error_free(error);
  } else if (uri && g_uri_get_host(uri)) {
    webkit_web_context_allow_tls_certificate_for_host(context, cert, g_uri_get_host(uri));
  }
  if (uri) g_uri_unref(uri);
  if (cert) g_object_unref(cert);
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s URL [CERT.pem]\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  WebKitWebContext* context = webkit_web_context_get_default();
  if (argc > 2) trust_certificate(context, argv[1], argv[2]);
  webkit_web_context_register_uri_scheme(context, "bare", on_scheme_request, NULL, NULL);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, "bare");
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, "bare");

  GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_title(GTK_WINDOW(window), TITLE);
  gtk_window_set_default_size(GTK_WINDOW(window), 1280, 720);
  g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), NULL);

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  webkit_user_content_manager_register_script_message_handler_with_reply(content, "bare", NULL);
  g_signal_connect(content, "script-message-with-reply-received::bare", G_CALLBACK(on_message), window);
  GtkWidget* view =
      GTK_WIDGET(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content, NULL));
  g_object_unref(content);
  gtk_container_add(GTK_CONTAINER(window), view);
  gtk_widget_show_all(window);
  webkit_web_view_load_uri(WEBKIT_WEB_VIEW(view), argv[1]);
  gtk_main();
  return 0;
}
