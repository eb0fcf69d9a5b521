// The Linux shell: one GTK window holding one WebKitGTK web view. The page
// is loaded from the custom scheme "app", answered from the asset table.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <string>

#include "AssetService.h"
#include "Shell.h"

namespace vantor::host {
namespace {

// Registered with the web context in run, so every "app:" request goes to onSchemeRequest.
constexpr char kScheme[] = "app";
// Used for the service, the start URL, the IPC origin check and the CORS header, so all four agree
// on one origin.
constexpr char kOrigin[] = "app://player";

// Any non-empty value other than "0" turns debug logging on; unset, empty or "0" leave it off.
bool debugAssets() {
  const char* v = std::getenv("VANTOR_DEBUG_ASSETS");
  return v && *v && std::string(v) != "0";
}

// Lives inside the shell as state_, and its address is the user data for the scheme and IPC
// handlers, so it must outlive gtk_main; run blocks in gtk_main, which keeps it alive.
struct ShellState {
  const AppContext* context = nullptr;
  std::unique_ptr<assets::AssetService> service;
  GtkWidget* window = nullptr;
  WebKitWebView* view = nullptr;
};

// --- application origin -------------------------------------------------

struct PendingRequest {
  // The URI is copied into a std::string so the worker thread does not depend on the request's own
  // string.
  ShellState* state;
  std::string uri;
  assets::AssetResponse response;
};

// Runs on a GTask worker thread and does only the serve call, storing the response in the task
// data for finishRequest; the boolean returned merely completes the task.
void serveInThread(GTask* task, gpointer, gpointer data, GCancellable*) {
  auto* pending = static_cast<PendingRequest*>(data);
  pending->response = pending->state->service->serve(pending->uri);
  g_task_return_boolean(task, TRUE);
}

// Runs back on the main context once the worker finishes; the source object is the scheme request
// that was given to g_task_new.
void finishRequest(GObject* source, GAsyncResult* result, gpointer) {
  auto* request = WEBKIT_URI_SCHEME_REQUEST(source);
  auto* pending = static_cast<PendingRequest*>(g_task_get_task_data(G_TASK(result)));
  // The body is moved onto the heap so the GBytes can point at its memory without copying; the
  // free function deletes the ByteBuffer when the last GBytes reference goes.
  auto* body = new assets::ByteBuffer(std::move(pending->response.body));
  GBytes* bytes = g_bytes_new_with_free_func(
      body->data(), body->size(), [](gpointer p) { delete static_cast<assets::ByteBuffer*>(p); },
      body);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response =
      webkit_uri_scheme_response_new(stream, static_cast<gint64>(g_bytes_get_size(bytes)));
  const int status = pending->response.status;
  // Only two reason phrases are used: 200 gets "OK" and any other status, such as the service's
  // 500, gets "Internal Server Error".
  webkit_uri_scheme_response_set_status(response, status,
                                        status == 200 ? "OK" : "Internal Server Error");
  webkit_uri_scheme_response_set_content_type(response, pending->response.contentType.c_str());
  // Setting headers replaces the content type set above, so repeat it here.
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Type", pending->response.contentType.c_str());
  // Lets requests made from the app origin read the response, since the scheme is registered as
  // CORS-enabled.
  soup_message_headers_append(headers, "Access-Control-Allow-Origin", kOrigin);
  webkit_uri_scheme_response_set_http_headers(response, headers);
  // After finishing, the local references are dropped; the ByteBuffer is deleted by the GBytes
  // free function once nothing holds the bytes.
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

void onSchemeRequest(WebKitURISchemeRequest* request, gpointer data) {
  auto* state = static_cast<ShellState*>(data);
  // Owned by the task through the destroy notify below, which deletes it when the task is
  // finalised.
  auto* pending = new PendingRequest{state, webkit_uri_scheme_request_get_uri(request), {}};
  // The request is the task's source object, and a GTask holds a reference to its source, so the
  // request stays alive until finishRequest.
  GTask* task = g_task_new(request, nullptr, finishRequest, nullptr);
  g_task_set_task_data(task, pending, [](gpointer p) { delete static_cast<PendingRequest*>(p); });
  g_task_run_in_thread(task, serveInThread);
  // Drops only the creator's reference; the task is kept alive while it runs in the thread.
  g_object_unref(task);
}

// --- page to host -------------------------------------------------------

std::string jsValueText(JSCValue* value) {
  char* s = jsc_value_to_string(value);
  // A null result is mapped to an empty string, and g_free accepts the null pointer too.
  std::string text = s ? s : "";
  g_free(s);
  return text;
}

void onConsoleMessage(WebKitUserContentManager*, WebKitJavascriptResult* js, gpointer) {
  std::string raw = jsValueText(webkit_javascript_result_get_js_value(js));
  // Parsing with exceptions off yields a discarded value on bad JSON, so malformed or non-object
  // messages are ignored instead of throwing.
  nlohmann::json message = nlohmann::json::parse(raw, nullptr, false);
  if (message.is_discarded() || !message.is_object()) return;
  // level falls back to "log" and text to empty, so a message missing either still prints.
  std::string level = message.value("level", "log");
  std::string text = message.value("text", "");
  std::fprintf(stderr, "console.%s: %s\n", level.c_str(), text.c_str());
  std::fflush(stderr);
}

gboolean onIpcMessage(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply,
                      gpointer data) {
  auto* state = static_cast<ShellState*>(data);
  nlohmann::json answer;
  // Only the player's own pages may call native commands.
  const char* uri = webkit_web_view_get_uri(state->view);
  std::string origin = uri ? uri : "";
  if (origin.rfind(std::string(kOrigin) + "/", 0) != 0) {
    answer["error"] = "commands are available to the application origin only";
  } else {
    nlohmann::json message = nlohmann::json::parse(jsValueText(value), nullptr, false);
    // A non-object message or one without "cmd" yields an empty name, which then fails the lookup
    // with a "not found" error.
    std::string name = message.is_object() ? message.value("cmd", "") : "";
    const CommandHandler* handler = state->context->findCommand(name);
    if (!handler) {
      answer["error"] = "command " + name + " not found";
    } else {
      try {
        // args defaults to an empty object; an exception thrown by the handler is turned into the
        // error field rather than escaping into the GLib callback.
        answer["value"] = (*handler)(message.value("args", nlohmann::json::object()));
      } catch (const std::exception& e) {
        answer["error"] = e.what();
      }
    }
  }
  // The replace error handler keeps dump from throwing on invalid UTF-8 inside strings.
  std::string text = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), text.c_str());
  // The page always receives one JSON string holding either "value" or "error"; returning TRUE
  // reports that a reply was given.
  webkit_script_message_reply_return_value(reply, result);
  g_object_unref(result);
  return TRUE;
}

void onLoadChanged(WebKitWebView* view, WebKitLoadEvent event, gpointer) {
  if (event == WEBKIT_LOAD_FINISHED)
    std::fprintf(stderr, "host: page loaded: %s\n", webkit_web_view_get_uri(view));
}

gboolean onLoadFailed(WebKitWebView*, WebKitLoadEvent, gchar* uri, GError* error, gpointer) {
  std::fprintf(stderr, "host: page failed to load %s: %s\n", uri, error ? error->message : "");
  // Returning FALSE lets WebKit's default handling of the failed load continue after the message
  // is printed.
  return FALSE;
}

// --- window icon --------------------------------------------------------

void setWindowIcon(GtkWindow* window, const assets::AssetService& service) {
  // Fetched through the same service as the page; the key check rejects the index.html fallback,
  // which would also answer 200.
  assets::AssetResponse icon = service.serve(std::string(kOrigin) + "/icon.png");
  if (icon.status != 200 || icon.key != "/icon.png") return;
  GdkPixbufLoader* loader = gdk_pixbuf_loader_new();
  // Both write and close must succeed; when write fails the loader is still closed before it is
  // released.
  if (gdk_pixbuf_loader_write(loader, icon.body.data(), icon.body.size(), nullptr) &&
      gdk_pixbuf_loader_close(loader, nullptr)) {
    if (GdkPixbuf* full = gdk_pixbuf_loader_get_pixbuf(loader)) {
      // Scaled to 32 by 32 whatever the source size or aspect ratio.
      GdkPixbuf* small = gdk_pixbuf_scale_simple(full, 32, 32, GDK_INTERP_BILINEAR);
      gtk_window_set_icon(window, small);
      g_object_unref(small);
    }
  } else {
    gdk_pixbuf_loader_close(loader, nullptr);
  }
  g_object_unref(loader);
}

class WebKitGtkShell final : public Shell {
 public:
  void run(const AppContext& context) override {
    // gtk_init_check returns false when no display can be opened, which becomes an exception for
    // the caller.
    if (!gtk_init_check(nullptr, nullptr))
      throw std::runtime_error("cannot open a display (is DISPLAY set?)");
    state_.context = &context;
    assets::DebugLog debug;
    if (debugAssets())
      debug = [](std::string_view line) {
        std::fprintf(stderr, "debug: %.*s\n", int(line.size()), line.data());
      };
    // Created before the scheme is registered and before setWindowIcon, both of which dereference
    // state_.service.
    state_.service = std::make_unique<assets::AssetService>(context.assets, kOrigin, debug);

    // Persistent, per-user profile keyed by the application identifier.
    gchar* dataDir = g_build_filename(g_get_user_data_dir(), context.identifier.c_str(), nullptr);
    gchar* cacheDir = g_build_filename(g_get_user_cache_dir(), context.identifier.c_str(), nullptr);
    WebKitWebsiteDataManager* dataManager = webkit_website_data_manager_new(
        "base-data-directory", dataDir, "base-cache-directory", cacheDir, nullptr);
    g_free(dataDir);
    g_free(cacheDir);
    WebKitWebContext* webContext = webkit_web_context_new_with_website_data_manager(dataManager);
    // state_ is passed as user data with no destroy notify, since the shell owns it.
    webkit_web_context_register_uri_scheme(webContext, kScheme, onSchemeRequest, &state_, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(webContext);
    // Marking the scheme secure and CORS-enabled lets pages served from it be treated as a secure
    // origin and have cross-origin fetches honour the header set in finishRequest.
    webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

    WebKitUserContentManager* content = webkit_user_content_manager_new();
    // The bridge script is added first, then each plugin's page script, so the bridge is in place
    // before plugin code runs at document start.
    addScript(content, bridgePageScript());
    for (const Plugin& plugin : context.plugins) addScript(content, plugin.pageScript.c_str());
    g_signal_connect(content, "script-message-received::vantorConsole",
                     G_CALLBACK(onConsoleMessage), nullptr);
    // The registered name must match the detail in the signal string above, or onConsoleMessage is
    // never called.
    webkit_user_content_manager_register_script_message_handler(content, "vantorConsole");
    g_signal_connect(content, "script-message-with-reply-received::vantorIpc",
                     G_CALLBACK(onIpcMessage), &state_);
    // The with-reply variant makes the page's postMessage return a promise, which is settled by
    // the value onIpcMessage hands to the reply.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "vantorIpc",
                                                                           nullptr);

    WebKitSettings* settings = webkit_settings_new();
    webkit_settings_set_enable_webgl(settings, TRUE);
    webkit_settings_set_enable_webaudio(settings, TRUE);
    webkit_settings_set_enable_media(settings, TRUE);
    // Together with the autoplay policy below, media may start without a user gesture.
    webkit_settings_set_media_playback_requires_user_gesture(settings, FALSE);
    webkit_settings_set_enable_developer_extras(settings, FALSE);
    // Page console output reaches stderr only through the vantorConsole handler, not through
    // WebKit's own stdout logging.
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, FALSE);
    WebKitWebsitePolicies* policies =
        webkit_website_policies_new_with_policies("autoplay", WEBKIT_AUTOPLAY_ALLOW, nullptr);

    // Context, content manager, settings and policies are construct properties, so they are set
    // when the view is created.
    state_.view = WEBKIT_WEB_VIEW(g_object_new(
        WEBKIT_TYPE_WEB_VIEW, "web-context", webContext, "user-content-manager", content,
        "settings", settings, "website-policies", policies, nullptr));
    g_signal_connect(state_.view, "load-changed", G_CALLBACK(onLoadChanged), nullptr);
    g_signal_connect(state_.view, "load-failed", G_CALLBACK(onLoadFailed), nullptr);

    state_.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(state_.window);
    gtk_widget_set_name(state_.window, context.window.label.c_str());
    gtk_window_set_title(window, context.window.title.c_str());
    gtk_window_set_default_size(window, int(context.window.width), int(context.window.height));
    gtk_window_set_resizable(window, context.window.resizable);
    setWindowIcon(window, *state_.service);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(state_.view));
    // Closing the window quits gtk_main, which lets run continue to its cleanup.
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    gtk_widget_show_all(state_.window);
    gtk_window_present(window);
    gtk_widget_grab_focus(GTK_WIDGET(state_.view));

    std::string url = std::string(kOrigin) + "/" + context.window.url;
    webkit_web_view_load_uri(state_.view, url.c_str());
    std::fprintf(stderr, "host: window \"%s\" opened\n", context.window.title.c_str());
    // Blocks until the window is destroyed; the unrefs below run only after that.
    gtk_main();

    g_object_unref(policies);
    g_object_unref(settings);
    g_object_unref(content);
    g_object_unref(dataManager);
  }

  void openWithDefaultHandler(const std::string& uri) override {
    GError* error = nullptr;
    // On failure a CommandError carries the GLib message, or a fallback text when none was set;
    // the GError is cleared before throwing.
    if (!g_app_info_launch_default_for_uri(uri.c_str(), nullptr, &error)) {
      std::string message = error ? error->message : "no default handler";
      g_clear_error(&error);
      throw CommandError("cannot open " + uri + ": " + message);
    }
  }

 private:
  static void addScript(WebKitUserContentManager* content, const char* source) {
    // Injected into every frame at document start, before the page's own scripts.
    WebKitUserScript* script = webkit_user_script_new(
        source, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES, WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START,
        nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    webkit_user_script_unref(script);
  }

  ShellState state_;
};

}  // namespace

// Factory the host calls to obtain this platform's shell.
std::unique_ptr<Shell> createPlatformShell() { return std::make_unique<WebKitGtkShell>(); }

}  // namespace vantor::host
