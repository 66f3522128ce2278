/* The baselines of the start-up and command-road benchmarks: the least a WebKitGTK
 * window can do.
 *   bench_bare_webkit           an empty page loaded from memory; prints one line when
 *                               the load has finished and stays open until killed, so
 *                               its memory can be read. The line carries the same
 *                               milestones as the application's start-up line, counted
 *                               from the process's start, so the two read side by side.
 *   bench_bare_webkit echo N    the same page calls a script-message handler that
 *                               answers at once, N times in a row, and prints the
 *                               median and 99th percentile of one round trip in µs
 *                               (the page's clock is coarse, so each figure is the mean
 *                               of a block of 20 calls): the floor of any page →
 *                               process → page call. */
#include <gtk/gtk.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

/* Milliseconds of the boot clock at the process's start, as the kernel recorded it
 * (field 22 of /proc/self/stat, after the command name's closing parenthesis). */
static long long process_start_ms(void) {
  char buf[1024];
  FILE *f = fopen("/proc/self/stat", "r");
  if (!f) return -1;
  size_t n = fread(buf, 1, sizeof buf - 1, f);
  fclose(f);
  buf[n] = 0;
  char *p = strrchr(buf, ')');
  if (!p) return -1;
  p += 2;
  for (int field = 3; field < 22 && p; ++field) {
    p = strchr(p, ' ');
    if (p) ++p;
  }
  if (!p) return -1;
  return strtoll(p, NULL, 10) * 1000 / sysconf(_SC_CLK_TCK);
}

static long long boottime_ms(void) {
  struct timespec ts;
  clock_gettime(CLOCK_BOOTTIME, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

static char marks[512];

static void mark(const char *name) {
  static long long origin = -2;
  if (origin == -2) origin = process_start_ms();
  size_t used = strlen(marks);
  snprintf(marks + used, sizeof marks - used, "%s%s em %lld ms", used ? "; " : "início: ", name,
           boottime_ms() - origin);
}

static int echo_calls = 0;

static gboolean on_echo(WebKitUserContentManager *ucm, JSCValue *message, WebKitScriptMessageReply *reply,
                        gpointer data) {
  (void)ucm;
  (void)data;
  webkit_script_message_reply_return_value(reply, message);
  return TRUE;
}

static const char *kLoop =
    "  const h = window.webkit.messageHandlers.eco;"
    "  for (let i = 0; i < 200; i++) await h.postMessage({cmd: 'x', args: {x: 'olá'}});"
    "  const t = [];"
    "  for (let i = 0; i < %d / 20; i++) { const a = performance.now();"
    "    for (let j = 0; j < 20; j++) await h.postMessage({cmd: 'x', args: {x: 'olá'}});"
    "    t.push((performance.now() - a) / 20); }"
    "  t.sort((a, b) => a - b);"
    "  return [t[Math.floor(t.length / 2)] * 1000, t[Math.min(t.length - 1, Math.floor(t.length * 0.99))] * 1000];";

static void on_loop_done(GObject *view, GAsyncResult *res, gpointer data) {
  (void)data;
  GError *err = NULL;
  JSCValue *v = webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), res, &err);
  if (!v) {
    printf("eco: falhou: %s\n", err ? err->message : "?");
  } else {
    JSCValue *med = jsc_value_object_get_property_at_index(v, 0);
    JSCValue *p99 = jsc_value_object_get_property_at_index(v, 1);
    printf("eco WebKitGTK puro: mediana %.0f µs, p99 %.0f µs (%d chamadas)\n", jsc_value_to_double(med),
           jsc_value_to_double(p99), echo_calls);
    g_object_unref(med);
    g_object_unref(p99);
    g_object_unref(v);
  }
  fflush(stdout);
  gtk_main_quit();
}

static void on_load(WebKitWebView *view, WebKitLoadEvent ev, gpointer data) {
  (void)data;
  if (ev != WEBKIT_LOAD_FINISHED) return;
  if (echo_calls > 0) {
    char script[1024];
    snprintf(script, sizeof script, kLoop, echo_calls);
    webkit_web_view_call_async_javascript_function(view, script, -1, NULL, NULL, NULL, NULL, on_loop_done, NULL);
    return;
  }
  mark("página carregada");
  printf("%s\ncarregada\n", marks);
  fflush(stdout);
}

int main(int argc, char **argv) {
  mark("programa");
  gtk_init(&argc, &argv);
  mark("GTK e WebKit");
  if (argc >= 3 && strcmp(argv[1], "echo") == 0) echo_calls = atoi(argv[2]);
  GtkWidget *win = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  gtk_window_set_default_size(GTK_WINDOW(win), 1280, 800);
  WebKitUserContentManager *ucm = webkit_user_content_manager_new();
  if (echo_calls > 0) {
    g_signal_connect(ucm, "script-message-with-reply-received::eco", G_CALLBACK(on_echo), NULL);
    webkit_user_content_manager_register_script_message_handler_with_reply(ucm, "eco", NULL);
  }
  GtkWidget *view = webkit_web_view_new_with_user_content_manager(ucm);
  g_signal_connect(view, "load-changed", G_CALLBACK(on_load), NULL);
  g_signal_connect(win, "destroy", G_CALLBACK(gtk_main_quit), NULL);
  gtk_container_add(GTK_CONTAINER(win), view);
  webkit_web_view_load_html(WEBKIT_WEB_VIEW(view), "<!doctype html><html><body></body></html>", "about:blank");
  gtk_widget_show_all(win);
  mark("janela criada");
  gtk_main();
  return 0;
}
