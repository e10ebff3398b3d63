// The playback bench's second reference: WebKit's own network path for the
// same bytes. A plain web view (same WebKitGTK as the shell, no shell, no
// bridge) opens a page of the stand-in's own origin and times the page's
// fetch() of the given path until its whole text is a string the page can
// read. One run per line read from standard input; each run prints one JSON
// line {"ms": ..., "length": ...} or {"error": ...}.
//
//   playback_page_fetch HOST PORT TOKEN PATH
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdio>
#include <iostream>
#include <string>

namespace {

// Touching the middle of the text makes sure it is one string, not pieces
// joined later, as on the shell's side.
constexpr const char* kFetch = R"JS(
const t0 = performance.now();
const response = await fetch(path, {headers: {Authorization: auth}, cache: 'no-store'});
const text = await response.text();
text.charCodeAt(text.length >> 1);
return JSON.stringify({ms: performance.now() - t0, status: response.status, length: text.length});
)JS";

struct Bench {
  WebKitWebView* view = nullptr;
  std::string path;
  std::string auth;
  GMainLoop* loop = nullptr;
};

void run_once(Bench& bench);

void finished(GObject* source, GAsyncResult* result, gpointer data) {
  auto& bench = *static_cast<Bench*>(data);
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(source),
                                                                          result, &error);
  if (value == nullptr) {
    std::printf("{\"error\": \"%s\"}\n", error != nullptr ? error->message : "no result");
    if (error != nullptr) g_error_free(error);
  } else {
    char* text = jsc_value_to_string(value);
    std::printf("%s\n", text);
    g_free(text);
    g_object_unref(value);
  }
  std::fflush(stdout);
  run_once(bench);
}

// Waits for the next line, then fetches once.
void run_once(Bench& bench) {
  std::string line;
  if (!std::getline(std::cin, line)) {
    g_main_loop_quit(bench.loop);
    return;
  }
  GVariantDict arguments;
  g_variant_dict_init(&arguments, nullptr);
  g_variant_dict_insert(&arguments, "path", "s", bench.path.c_str());
  g_variant_dict_insert(&arguments, "auth", "s", bench.auth.c_str());
  webkit_web_view_call_async_javascript_function(bench.view, kFetch, -1,
                                                 g_variant_dict_end(&arguments), nullptr, nullptr,
                                                 nullptr, finished, &bench);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::fprintf(stderr, "usage: %s HOST PORT TOKEN PATH\n", argv[0]);
    return 2;
  }
  gtk_init(&argc, &argv);
  Bench bench;
  bench.path = argv[4];
  bench.auth = std::string("Bearer ") + argv[3];
  bench.loop = g_main_loop_new(nullptr, FALSE);
  bench.view = WEBKIT_WEB_VIEW(webkit_web_view_new());
  GtkWidget* window = gtk_offscreen_window_new();
  gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(bench.view));
  gtk_widget_show_all(window);
  // Any page of the stand-in's origin will do (it answers 401 without the
  // token); the fetch is then same-origin.
  const std::string origin = std::string("http://") + argv[1] + ":" + argv[2] + "/health";
  g_signal_connect(bench.view, "load-changed",
                   G_CALLBACK(+[](WebKitWebView*, WebKitLoadEvent event, gpointer data) {
                     if (event == WEBKIT_LOAD_FINISHED) {
                       std::printf("ready\n");
                       std::fflush(stdout);
                       run_once(*static_cast<Bench*>(data));
                     }
                   }),
                   &bench);
  webkit_web_view_load_uri(bench.view, origin.c_str());
  g_main_loop_run(bench.loop);
  gtk_widget_destroy(window);
  g_main_loop_unref(bench.loop);
  return 0;
}
